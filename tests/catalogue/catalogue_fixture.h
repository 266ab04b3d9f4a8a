// A temporary package folder for the catalogue readers: holds a link to the
// parser library under its soname, and whatever files a test writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/log.h"

class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvex-catalogue-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern + "/";
        // A link, not a copy: the library is then the one already loaded.
        ASSERT_EQ(symlink(ORVEX_XERCES_PATH, (folder_ + ORVEX_XERCES_SONAME).c_str()), 0);
        OpenLog((folder_ + "test.log").c_str());
        context_ = CreatePatchContext();
        ASSERT_TRUE(context_);
        SetContextDefaults(*context_);
        context_->packageFolder = folder_;
    }
    void TearDown() override {
        CloseLog();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(folder_ + name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string LogText() const {
        std::ifstream in(folder_ + "test.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string folder_;
    std::unique_ptr<PatchContext> context_;
};
