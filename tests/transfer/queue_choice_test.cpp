// Queue choice by name ending, and the silent transfer's answers that need no
// server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "tests/server/log_capture.h"
#include "transfer/download_session.h"
#include "transfer/queue_choice.h"
#include "transfer/silent_download.h"

using core::Code;
using core::CreatePatchContext;
using core::QueueKind;
using core::ServerAction;
using core::ServerSession;
using transfer::DoDownload;
using transfer::EndsWithKeyword;
using transfer::FindQueueCandidates;
using transfer::QueueCandidates;
using transfer::QuorvelDownloadOpenSessionEx;
using transfer::SilentSwitches;

namespace {

// Checks, with no server, how queue names are matched to kinds and what the transfer entry points
// return when there is nothing to do. EndsWithKeyword is the matching rule. FindQueueCandidates
// applies it to every logical printer name and logs each step. QuorvelDownloadOpenSessionEx and
// DoDownload are checked for their status code and log lines. LogCapture gathers the log lines
// that the tests compare exactly.
TEST(EndsWithKeyword, NameMustEndWithKeywordAndBeTwoLonger) {
    struct Case {
        const char* name;
        const char* keyword;
        bool expected;
    };
    // A name matches when it ends with the keyword in any case and has at least two characters
    // before it. So "xyprint" matches while "xprint" and "print" do not; "printer" and a trailing
    // space break the ending, and a null on either side gives false.
    const Case cases[] = {
        {"Server_print", "print", true},
        {"LAB_HOLD", "hold", true},
        {"xyprint", "print", true},
        {"S_PaTcH", "patch", true},
        {"print", "print", false},
        {"xprint", "print", false},
        {"printer", "print", false},
        {"S_print ", "print", false},
        {nullptr, "print", false},
        {"S_print", nullptr, false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(none)") + " / " +
                     (c.keyword ? c.keyword : "(none)"));
        EXPECT_EQ(EndsWithKeyword(c.name, c.keyword), c.expected);
    }
}

TEST(QueueChoice, LastNameOfEachKindWins) {
    struct Case {
        std::vector<std::string> printers;
        QueueCandidates expected;
    };
    // Expected fields are in the order patch, direct, print, hold. A later name of a kind replaces
    // an earlier one, so A_print then B_print leaves B_print, and "xdirect" has too few leading
    // characters to count.
    const std::vector<Case> cases = {
        {{"S_print", "S_hold"}, {"", "", "S_print", "S_hold"}},
        {{"S_direct", "S_print", "S_patch"}, {"S_patch", "S_direct", "S_print", ""}},
        {{"A_print", "B_print"}, {"", "", "B_print", ""}},
        {{"print", "hold", "xdirect"}, {"", "", "", ""}},
        {{"S_PATCH", "lab_Hold"}, {"S_PATCH", "", "", "lab_Hold"}},
        {{}, {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.printers));
        LogCapture log;
        const QueueCandidates found = FindQueueCandidates(c.printers);
        EXPECT_EQ(found.patch, c.expected.patch);
        EXPECT_EQ(found.direct, c.expected.direct);
        EXPECT_EQ(found.print, c.expected.print);
        EXPECT_EQ(found.hold, c.expected.hold);
    }
}

TEST(QueueChoice, LogsEveryNameAndItsMatch) {
    LogCapture log;
    FindQueueCandidates({"S_PATCH", "A_direct", "A_print", "A_hold", "other"});
    // Each name logs an "iter #n" line with its zero-based index, then the lines its match
    // produces. The comparison is exact, so any change of wording or order fails here.
    const std::vector<std::string> expected = {
        "QuorvelDownloadOpenSessionEx: iter #0 value is S_PATCH",
        "QuorvelDownloadOpenSessionEx: Available Q matches patch, value is S_PATCH",
        "QuorvelDownloadOpenSessionEx: Strange!! seems like there is no available Q.",
        "QuorvelDownloadOpenSessionEx: iter #1 value is A_direct",
        "QuorvelDownloadOpenSessionEx: Available Q matches direct, value is A_direct",
        "QuorvelDownloadOpenSessionEx: iter #2 value is A_print",
        "QuorvelDownloadOpenSessionEx: Available Q matches print, value is A_print",
        "QuorvelDownloadOpenSessionEx: iter #3 value is A_hold",
        "QuorvelDownloadOpenSessionEx: Available Q matches hold value is A_hold",
        "QuorvelDownloadOpenSessionEx: iter #4 value is other",
        "QuorvelDownloadOpenSessionEx: Strange!! seems like there is no available Q.",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(QueueChoice, NoQueueMeansNoAttemptAndStatusOne) {
    ServerSession session;
    // Neither name has two characters before a keyword, so no queue is found. The call returns 1,
    // resets the kind from Print to None and logs a download to 0.
    session.logicalPrinters = {"print", "spare"};
    session.downloadQueueKind = QueueKind::Print;
    LogCapture log;
    EXPECT_EQ(Code(QuorvelDownloadOpenSessionEx(session, "1-ABC")), 1);
    EXPECT_EQ(session.downloadQueueKind, QueueKind::None);
    EXPECT_EQ(log.lines().back(), "QuorvelDownloadOpenSessionEx: downloaded to 0");
}

TEST(SilentDownload, NothingToSendIsAFailureWithoutRestart) {
    {
        LogCapture log;
        // A null context stops at once with status 1, logging the entry marker and the
        // invalid-data line but no exit marker.
        EXPECT_EQ(Code(DoDownload(nullptr, SilentSwitches{})), 1);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"DoDownload: <---", "pData is not valid.."}));
    }
    auto context = CreatePatchContext();
    // Even with a restart requested, default switches send nothing, giving status 1 with only the
    // entry and exit markers logged.
    context->restartAction = ServerAction::Restart;
    LogCapture log;
    EXPECT_EQ(Code(DoDownload(context.get(), SilentSwitches{})), 1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DoDownload: <---", "DoDownload: --->"}));
}

}  // namespace
