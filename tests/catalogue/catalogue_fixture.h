// A temporary package folder for the catalogue readers: holds a link to the
// parser library under its soname, and whatever files a test writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
        core::OpenLog((folder_ + "test.log").c_str());
        context_ = core::CreatePatchContext();
        ASSERT_TRUE(context_);
        core::SetContextDefaults(*context_);
        context_->packageFolder = folder_;
    }
    void TearDown() override {
        core::CloseLog();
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
    std::unique_ptr<core::PatchContext> context_;
};

// Reports every file opened or read in one folder (events as given), through
// inotify.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& folder, uint32_t events = IN_OPEN | IN_ACCESS)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) {
            inotify_add_watch(fd_, folder.c_str(), events);
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::vector<std::string> Opened() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                names.emplace_back(event->len ? event->name : "");
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd_;
};
