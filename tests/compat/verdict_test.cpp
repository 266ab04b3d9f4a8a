// Each record carries the check's verdict on it, beside the context's lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/download_list.h"
#include "core/context.h"
#include "core/server_session.h"

namespace {

using compat::UpdateDownloadList;
using core::Code;
using core::CreatePatchContext;
using core::PatchRecord;
using core::PatchVerdict;

using Ids = std::vector<std::string>;

// 3-LACK lists 4-X and 5-Y in dependency order, leaving out 0-base, which installed 0-BASE
// satisfies ignoring case.
TEST(PatchVerdict, EveryRecordKeepsItsOwnVerdictAndMissingIds) {
    struct Patch {
        std::string id;
        Ids pcFileNames;
        Ids dependencies;
        PatchVerdict verdict;
        Ids missing;
    };
    const std::vector<Patch> patches = {
        {"1-NEW", {}, {"0-BASE"}, PatchVerdict::Compatible, {}},
        {"1-OLD", {}, {}, PatchVerdict::AlreadyInstalled, {}},
        {"2-BAD", {"OTHER"}, {"9-X"}, PatchVerdict::Incompatible, {}},
        {"3-LACK",
         {},
         {"4-X", "0-base", "5-Y"},
         PatchVerdict::MissingPrerequisites,
         {"4-X", "5-Y"}},
        // Installed, yet lacking a prerequisite: not sent, so not "already installed".
        {"1-old", {}, {"6-Z"}, PatchVerdict::MissingPrerequisites, {"6-Z"}},
    };
    auto context = CreatePatchContext();
    for (const Patch& p : patches) {
        auto record = std::make_unique<PatchRecord>();
        record->patchId = p.id;
        record->pcFileNames = p.pcFileNames;
        record->dependencies = p.dependencies;
        context->catalogue.push_back(std::move(record));
    }
    // pcFileName X100 makes 2-BAD, which accepts only OTHER, incompatible, so its dependency 9-X
    // is never recorded as missing.
    context->server->pcFileName = "X100";
    context->server->installedPatches = {"1-OLD", "0-BASE"};

    EXPECT_EQ(Code(UpdateDownloadList(*context)), 1);

    for (size_t i = 0; i < patches.size(); ++i) {
        SCOPED_TRACE(patches[i].id);
        EXPECT_EQ(context->catalogue[i]->verdict, patches[i].verdict);
        EXPECT_EQ(context->catalogue[i]->missingPrerequisites, patches[i].missing);
    }
    // alreadyInstalled takes each installed record in catalogue order and in its own spelling,
    // even 1-old, whose verdict is MissingPrerequisites.
    EXPECT_EQ(context->alreadyInstalled, (Ids{"1-OLD", "1-old"}));
}

}  // namespace
