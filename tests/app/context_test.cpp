/*
 * Checks the patch context's lifecycle: a new context comes with wizard and server parts, and
 * SetContextDefaults fills in the user, the timeout, both actions and the install flag. The
 * package folder is the running executable's own folder, and a context whose catalogue record is
 * also listed for download must be destroyed in a single pass.
 */
#include "core/context.h"
#include "core/server_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

using core::CreatePatchContext;
using core::DestroyPatchContext;
using core::GetPackageFolder;
using core::PatchRecord;
using core::ProductEntry;
using core::ServerAction;
using core::SetContextDefaults;

TEST(Context, DefaultsBeforeTheCommandLine) {
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->wizard);
    ASSERT_TRUE(context->server);
    SetContextDefaults(*context);
    EXPECT_EQ(context->server->userName, "admin");
    EXPECT_EQ(context->server->connectTimeoutMinutes, 5);
    EXPECT_EQ(context->restartAction, ServerAction::NoAction);
    EXPECT_EQ(context->defaultAction, ServerAction::NoAction);
    EXPECT_EQ(context->localSilentInstall, 0);
}

TEST(Context, PackageFolderIsTheProgramsFolder) {
    char self[4096] = {};
    // readlink never writes a terminating NUL, so the zeroed buffer and the size less one keep the
    // path a C string.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string path = self;
    EXPECT_EQ(GetPackageFolder(), path.substr(0, path.rfind('/') + 1));
    EXPECT_EQ(GetPackageFolder().back(), '/');
}

TEST(Context, DestroyFreesSharedRecordsOnce) {
    DestroyPatchContext(nullptr);
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    context->catalogue.push_back(std::make_unique<PatchRecord>());
    // The download list borrows the record the catalogue owns, so one record is reachable through
    // both.
    context->downloadList.push_back(context->catalogue.back().get());
    context->descriptorProducts.push_back(ProductEntry{"A", {"P1"}});
    DestroyPatchContext(std::move(context));  // ASan reports a double free
}
