// The report writer on its own: the exit's meaning from the patches'
// outcomes, texts that are not UTF-8, and the atomic write.
#include "transfer/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server_session.h"
#include "tests/transfer/temp_folder.h"

using core::CreatePatchContext;
using core::PatchContext;
using core::PatchRecord;
using core::Status;
using transfer::DeliveryStep;
using transfer::PatchOutcome;
using transfer::RunReport;
using transfer::RunStage;

namespace {

using nlohmann::json;

// A context whose catalogue holds one record per id.
std::unique_ptr<PatchContext> Catalogue(const std::vector<std::string>& ids) {
    // Feeds RunReport a catalogue, per-patch outcomes, optional install checks and an exit code,
    // then reads back exitMeaning() and the JSON from ToJson(). The meaning is derived from what
    // was recorded: integrity, read, missing-file and not-installed cases each have their own.
    // Texts that are not valid UTF-8 must still serialise. Write must leave either the whole new
    // file or nothing new. Catalogue gives every record a file under the package folder, so the
    // report can list it relative to that folder.
    auto context = CreatePatchContext();
    context->packageFolder = "/pkg/";
    for (const std::string& id : ids) {
        // The report strips packageFolder "/pkg/", so P0 is listed as "patches/P0.bin", as checked
        // below.
        auto record = std::make_unique<PatchRecord>();
        record->patchId = id;
        record->patchFilePath = "/pkg/patches/" + id + ".bin";
        context->catalogue.push_back(std::move(record));
    }
    return context;
}

PatchOutcome Failed(DeliveryStep step, Status status, bool integrity = false) {
    PatchOutcome outcome;
    outcome.step = step;
    outcome.status = status;
    outcome.integrityFailed = integrity;
    return outcome;
}

TEST(RunReport, ExitMeaningFollowsTheLastFailure) {
    const PatchOutcome good;
    const PatchOutcome unreadable = Failed(DeliveryStep::ReadFailed, Status::ReadFailure);
    const PatchOutcome mismatch = Failed(DeliveryStep::ReadFailed, Status::ReadFailure, true);
    const PatchOutcome noFile = Failed(DeliveryStep::FileFailed, Status::Failure);
    struct Case {
        const char* name;
        std::vector<PatchOutcome> outcomes;
        std::vector<int> installed;  // per patch: -1 not checked, 0 absent, 1 there
        int code;
        const char* meaning;
    };
    // Between integrity and read failures, whichever comes last names the meaning: "read" ends on
    // unreadable, "integrity last" ends on mismatch. A missing file counts even when a good patch
    // follows. A patch checked absent gives "not-installed", but a later missing file turns it
    // into "failed".
    const std::vector<Case> cases = {
        {"delivered", {good, good}, {}, 0, "delivered"},
        {"integrity", {good, mismatch}, {}, 11, "integrity"},
        {"read", {mismatch, unreadable}, {}, 11, "read-failure"},
        {"integrity last", {unreadable, mismatch}, {}, 11, "integrity"},
        {"file", {noFile, good}, {}, 1, "failed"},
        {"not installed", {good, good}, {1, 0}, 1, "not-installed"},
        {"not installed, then a missing file", {good, noFile}, {0, -1}, 1, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            ids.push_back("P" + std::to_string(i));
        }
        auto context = Catalogue(ids);
        RunReport report("1.2.3");
        report.RecordCatalogue(*context);
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            report.OnPatchDone(*context->catalogue[i], c.outcomes[i]);
            // Rows with no entry or with -1 skip the install check, so only patches given 0 or 1
            // are reported as checked.
            if (i < c.installed.size() && c.installed[i] >= 0) {
                const bool there = c.installed[i] == 1;
                report.OnInstallChecked(*context->catalogue[i], there,
                                        there ? Status::Success : Status::Failure);
            }
        }
        report.RecordExit(RunStage::Delivery, c.code);
        EXPECT_EQ(report.exitMeaning(), c.meaning);
        const json parsed = json::parse(report.ToJson());
        EXPECT_EQ(parsed["exit"]["meaning"], c.meaning);
        EXPECT_EQ(parsed["patches"].size(), c.outcomes.size());
        EXPECT_EQ(parsed["patches"][0]["file"], "patches/P0.bin");
    }
}

TEST(RunReport, TextsThatAreNotUtf8StillMakeAReport) {
    // The id ends in a lone lead byte and the product text holds two bytes never valid in UTF-8.
    // The JSON must carry one three-byte replacement sequence per bad byte, as the expectations
    // show.
    auto context = Catalogue({"1-CAF\xe9"});
    context->server->productNameText = "FAMILY\xff\xfe";
    RunReport report("1.2.3");
    report.RecordCatalogue(*context);
    report.RecordServer(*context->server);
    report.RecordExit(RunStage::Check, 1);
    const std::string text = report.ToJson();
    ASSERT_FALSE(text.empty());
    const json parsed = json::parse(text);
    EXPECT_EQ(parsed["patches"][0]["id"], "1-CAF\xef\xbf\xbd");
    EXPECT_EQ(parsed["server"]["product_text"], "FAMILY\xef\xbf\xbd\xef\xbf\xbd");
    // The server's name is never set in this test and comes out as JSON null, not an empty string.
    EXPECT_EQ(parsed["server"]["name"], nullptr);
}

TEST(RunReport, WriteReplacesWholeOrFailsWithoutLeftovers) {
    TempFolder folder;
    RunReport report("1.2.3");
    report.RecordExit(RunStage::CommandLine, 1);
    // The target already holds longer text, so a write that did not replace it whole would leave
    // old bytes after the JSON and fail to parse.
    const std::string path = folder.Write("report.json", "old, and longer than nothing");
    std::string error;
    ASSERT_TRUE(report.Write(path, error)) << error;
    EXPECT_EQ(json::parse(ReadBytes(path))["exit"]["meaning"], "usage");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path(""))) {
        names.push_back(entry.path().filename().string());
    }
    // Only report.json remains, so writing leaves no other file beside the target.
    EXPECT_EQ(names, std::vector<std::string>{"report.json"});

    const std::string nowhere = folder.path("no-such-folder/report.json");
    // Writing into a folder that does not exist fails, names the path in the error, and does not
    // create that folder.
    EXPECT_FALSE(report.Write(nowhere, error));
    EXPECT_NE(error.find(nowhere), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder.path("no-such-folder")));
}

}  // namespace
