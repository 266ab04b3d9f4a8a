/*
 * Drives UpdateDownloadList and IsPatchInstalled from a table of cases. Each case gives a
 * catalogue of patches, the server's facts, the descriptor's product families and the verdict
 * lists the call must leave in the context. MakeContext turns one Case into a fresh PatchContext.
 * The parameterized test runs the call once and compares the return code, the ids sent for
 * download in order, and the incompatible, already-installed and missing-prerequisite lists. Two
 * further tests capture the log lines the call writes, and the last checks how IsPatchInstalled
 * compares ids and handles an absent context or server.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/download_list.h"
#include "core/context.h"
#include "core/server_session.h"
#include "tests/server/log_capture.h"

namespace {

using compat::IsPatchInstalled;
using compat::UpdateDownloadList;
using core::Code;
using core::CreatePatchContext;
using core::MissingPrerequisiteEntry;
using core::PatchContext;
using core::PatchRecord;
using core::ProductEntry;

using Ids = std::vector<std::string>;

// One catalogue entry: pcFileNames and svValues are the server facts the patch accepts, compared
// whole and ignoring case with the server's pcFileName and systemName, and an empty list imposes
// nothing; dependencies are patch ids that must be installed.
struct Patch {
    std::string id;
    Ids pcFileNames;
    Ids svValues;
    Ids dependencies;
};

// An empty pcFileName, systemName or productNameText holds no patch to that fact, as
// UnknownServerFactsImposeNothing shows.
struct Server {
    std::string pcFileName;
    std::string systemName;
    std::string productNameText;
    Ids installed;
};

// result is the code UpdateDownloadList must return, 1 in these cases when any patch is
// incompatible or lacks prerequisites; missing holds one id list per missing-prerequisite entry,
// in recorded order.
struct Case {
    const char* name;
    std::vector<Patch> patches;
    Server server;
    std::vector<ProductEntry> products;
    int result;
    Ids sent;
    Ids incompatible;
    Ids alreadyInstalled;
    std::vector<Ids> missing;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Records join the catalogue in table order, since the expected lists follow that order; each gets
// a file path of its id plus .bin.
std::unique_ptr<PatchContext> MakeContext(const Case& c) {
    auto context = CreatePatchContext();
    for (const Patch& p : c.patches) {
        auto record = std::make_unique<PatchRecord>();
        record->patchId = p.id;
        record->patchFilePath = p.id + ".bin";
        record->pcFileNames = p.pcFileNames;
        record->svValues = p.svValues;
        record->dependencies = p.dependencies;
        context->catalogue.push_back(std::move(record));
    }
    context->server->pcFileName = c.server.pcFileName;
    context->server->systemName = c.server.systemName;
    context->server->productNameText = c.server.productNameText;
    context->server->installedPatches = c.server.installed;
    context->descriptorProducts = c.products;
    return context;
}

// In IncompatibleSkipsEveryOtherTest 1-P is installed and lacks 1-MISSING, yet is recorded only as
// incompatible. In RepeatedDependencyCountsOnce X and x count as one missing id, installed z
// satisfies Z, and the entry lists X and Y. In ProductsOfEveryApplyingFamilyAreRecorded FAMILY-X1
// and FAMILY-X2 both occur in the product name text and each adds 5-NEW, installed 9-OLD meets
// 9-OLDER, and FAMILY-X3 adds nothing.
const Case kCases[] = {
    {"IncompatibleSkipsEveryOtherTest",
     {{"1-P", {"A", "B"}, {}, {"1-MISSING"}}, {"2-Q", {"A", "B"}, {}, {}}},
     {"c", "", "", {"1-P"}},
     {},
     1,
     {},
     {"1-P", "2-Q"},
     {},
     {}},
    {"RequirementsCompareWholeIgnoringCase",
     {{"1-P", {"A", "B"}, {"sys-7"}, {}}, {"2-Q", {"AB"}, {}, {}}, {"3-R", {}, {"OTHER"}, {}}},
     {"b", "SYS-7", "", {}},
     {},
     1,
     {"1-P"},
     {"2-Q", "3-R"},
     {},
     {}},
    {"UnknownServerFactsImposeNothing",
     {{"1-P", {"A"}, {"S"}, {}}, {"2-Q", {}, {}, {}}},
     {"", "", "", {}},
     {},
     0,
     {"1-P", "2-Q"},
     {},
     {},
     {}},
    {"AlreadyInstalledIsStillSent",
     {{"1-P", {}, {}, {"0-base"}}},
     {"", "", "", {"1-p", "0-BASE"}},
     {},
     0,
     {"1-P"},
     {},
     {"1-P"},
     {}},
    {"RepeatedDependencyCountsOnce",
     {{"1-P", {}, {}, {"X", "x", "Y", "Z"}}},
     {"", "", "", {"z"}},
     {},
     1,
     {},
     {},
     {},
     {{"X", "Y"}}},
    {"DependencyNeedsTheWholeId",
     {{"1-P", {}, {}, {"1-ABC"}}},
     {"", "", "", {"1-AB"}},
     {},
     1,
     {},
     {},
     {},
     {{"1-ABC"}}},
    {"ProductPrerequisiteMatchesInstalledSubstring",
     {{"1-P", {}, {}, {"NEVER-INSTALLED"}}},
     {"", "", "model FAMILY-X1 rev 2", {"1-AB"}},
     {{"FAMILY-X1", {"1-ABC"}}},
     0,
     {"1-P"},
     {},
     {},
     {}},
    {"ProductsOfEveryApplyingFamilyAreRecorded",
     {{"1-P", {}, {}, {}}, {"2-Q", {}, {}, {}}},
     {"", "", "FAMILY-X1 FAMILY-X2", {"9-OLD"}},
     {{"FAMILY-X1", {"5-NEW", "9-OLDER"}}, {"FAMILY-X2", {"5-NEW"}}, {"FAMILY-X3", {"7-X"}}},
     1,
     {},
     {},
     {},
     {{"5-NEW", "5-NEW"}, {"5-NEW", "5-NEW"}}},
    {"ProductNameIsCaseSensitive",
     {{"1-P", {}, {}, {}}},
     {"", "", "FAMILY-X1", {}},
     {{"family-x1", {"5-NEW"}}},
     0,
     {"1-P"},
     {},
     {},
     {}},
    {"NoApplyingProduct",
     {{"1-P", {}, {}, {"Q"}}},
     {"", "", "FAMILY-X1", {}},
     {{"FAMILY-Y", {"5-NEW"}}, {"FAMILY-X1", {}}},
     0,
     {"1-P"},
     {},
     {},
     {}},
    // A product without ID matches every server (the empty text is in every
    // product.name): its prerequisites hold on every server.
    {"ProductWithoutIdAppliesEverywhere",
     {{"1-P", {}, {}, {}}, {"2-Q", {}, {}, {}}},
     {"", "", "FAMILY-X1", {"0-BASE"}},
     {{"FAMILY-X1", {}}, {"", {"MISSING-Q", "0-BASE"}}},
     1,
     {},
     {},
     {},
     {{"MISSING-Q"}, {"MISSING-Q"}}},
    {"ProductWithoutIdOnServerWithoutProductName",
     {{"1-P", {}, {}, {}}},
     {"", "", "", {}},
     {{"", {"6-NEW"}}},
     1,
     {},
     {},
     {},
     {{"6-NEW"}}},
    {"ProductWithoutIdSatisfied",
     {{"1-P", {}, {}, {}}},
     {"", "", "anything", {"6-NEW"}},
     {{"FAMILY-Y", {"5-NEW"}}, {"", {"6-NEW"}}},
     0,
     {"1-P"},
     {},
     {},
     {}},
    {"EmptyCatalogue", {}, {"A", "S", "", {}}, {}, 0, {}, {}, {}, {}},
};

class UpdateDownloadListTable : public testing::TestWithParam<Case> {};

// Flattening the download list and the missing entries into id lists lets one equality check cover
// both content and order.
TEST_P(UpdateDownloadListTable, SortsEveryPatch) {
    const Case& c = GetParam();
    auto context = MakeContext(c);
    EXPECT_EQ(Code(UpdateDownloadList(*context)), c.result);
    Ids sent;
    for (const PatchRecord* record : context->downloadList) {
        sent.push_back(record->patchId);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(context->incompatiblePatches, c.incompatible);
    EXPECT_EQ(context->alreadyInstalled, c.alreadyInstalled);
    std::vector<Ids> missing;
    for (const MissingPrerequisiteEntry& entry : context->missingPrerequisites) {
        missing.push_back(entry.missingIds);
    }
    EXPECT_EQ(missing, c.missing);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateDownloadListTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// 1-OLD is installed as 1-old, so it is logged as already installed and then, with 0-BASE found
// installed, as new compatible; 2-BAD fails on pcFileName X100 and gets no dependency lines; 3-NEW
// lacks 4-X, so the call returns 1. Only the code and the log are checked here.
TEST(UpdateDownloadList, LogsEachVerdictInCatalogueOrder) {
    const Case c{
        "Mixed",
        {{"1-OLD", {}, {}, {"0-BASE"}}, {"2-BAD", {"OTHER"}, {}, {}}, {"3-NEW", {}, {}, {"4-X"}}},
        {"X100", "", "", {"1-old", "0-BASE"}},
        {},
        1,
        {},
        {},
        {},
        {}};
    auto context = MakeContext(c);
    LogCapture log;
    EXPECT_EQ(Code(UpdateDownloadList(*context)), 1);
    // The arrow lines bracket the call; each dependency line comes before the verdict it leads to,
    // except Already Installed, which is logged first.
    const Ids expected = {
        "UpdateDownloadList: <---",
        "UpdateDownloadList: Already Installed Patch 1-OLD",
        "DoDependencyCheck : already installed depends patch 0-BASE ",
        "UpdateDownloadList: New Compatible Patch 1-OLD",
        "UpdateDownloadList: Incompatible Patch 2-BAD",
        "DoDependencyCheck : for patch 3-NEW missing prereq id 4-X.",
        "DoDependencyCheck : dependancy ErrList set bRet FALSE",
        "UpdateDownloadList: Missing Prerequisites for patch 3-NEW",
        "UpdateDownloadList: --->",
    };
    EXPECT_EQ(log.lines(), expected);
}

// With FAMILY-X1 applying, the line right after the opening arrow names the family prerequisite
// 5-NEW the server lacks; only that line is checked.
TEST(UpdateDownloadList, ProductModeLogsTheFamilyLine) {
    const Case c{"Family",
                 {{"1-P", {}, {}, {}}},
                 {"", "", "FAMILY-X1", {}},
                 {{"FAMILY-X1", {"5-NEW"}}},
                 1,
                 {},
                 {},
                 {},
                 {}};
    auto context = MakeContext(c);
    LogCapture log;
    static_cast<void>(UpdateDownloadList(*context));
    const Ids lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "DoDependencyCheck : for family patch 1-P missing prereq patch id 5-NEW.");
}

// The match must cover the whole id apart from case, so 1-AB and 1-ABCD both miss 1-ABC, and case
// folding covers the 8-bit letters too; a null context or one whose server was reset gives false.
TEST(IsPatchInstalled, WholeIdIgnoringCaseAndNoContextIsFalse) {
    auto context = CreatePatchContext();
    context->server->installedPatches = {"1-ABC"};
    EXPECT_TRUE(IsPatchInstalled("1-abc", context.get()));
    EXPECT_FALSE(IsPatchInstalled("1-AB", context.get()));
    EXPECT_FALSE(IsPatchInstalled("1-ABCD", context.get()));
    // 8-bit letters as Windows-1252 has them: é and É.
    context->server->installedPatches = {"2-CAF\xC9"};
    EXPECT_TRUE(IsPatchInstalled("2-caf\xE9", context.get()));
    EXPECT_FALSE(IsPatchInstalled("2-cafe", context.get()));
    EXPECT_FALSE(IsPatchInstalled("1-ABC", nullptr));
    context->server.reset();
    EXPECT_FALSE(IsPatchInstalled("1-ABC", context.get()));
}

}  // namespace
