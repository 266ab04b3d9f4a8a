/*
 * Runs the connection functions against an address where nothing listens. Each test installs
 * PauseMarkingClock through ScopedClock, so retries wait on a fake clock, and opens a LogCapture,
 * so the exact order of log lines and pause markers can be compared. Both must exist before the
 * call under test, since only lines written while the capture is open are read back. One test
 * forks and checks the process's dumpable flag in the child.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "platform/clock.h"
#include "server/connection.h"
#include "tests/server/log_capture.h"

using core::Code;
using core::CreatePatchContext;
using core::RunMode;
using core::ServerSession;
using core::WriteLog;
using server::CloseServerConnection;
using server::ConnectToServer;
using server::DoServerConnection;
using server::ForgetPassword;

namespace {

using Lines = std::vector<std::string>;

// Marks each pause in the log so that the order of lines and pauses shows.
class PauseMarkingClock : public platform::FakeClock {
public:
    // The marker is logged after the base sleep, so it lands between the lines written before and
    // after that pause. The sleepCount and sleptMs that the tests read come from FakeClock.
    void SleepMs(int64_t ms) override {
        FakeClock::SleepMs(ms);
        WriteLog("-- pause %lld\n", static_cast<long long>(ms));
    }
};

// Nothing listens on port 1 of the loopback address.
ServerSession Unreachable(int timeoutMinutes, bool local) {
    ServerSession session;
    session.hostName = "127.0.0.1:1";
    session.userName = "admin";
    session.connectTimeoutMinutes = timeoutMinutes;
    // Both roads use the same host. The flag only picks the local road, whose log lines read
    // "OXRM_connect" instead of "OXRM_connect2".
    session.localConnection = local ? 1 : 0;
    return session;
}

// Code 4 comes with no pause and an empty log, so host and user are checked before any attempt and
// before the first log line.
TEST(ConnectToServer, MissingHostOrUserIsRefusedBeforeAnyCall) {
    PauseMarkingClock clock;
    platform::ScopedClock use(clock);
    LogCapture log;
    ServerSession noHost = Unreachable(5, false);
    noHost.hostName.clear();
    ServerSession noUser = Unreachable(5, true);
    noUser.userName.clear();
    EXPECT_EQ(Code(ConnectToServer(noHost, RunMode::Silent)), 4);
    EXPECT_EQ(Code(ConnectToServer(noUser, RunMode::Silent)), 4);
    EXPECT_EQ(clock.sleepCount(), 0);
    EXPECT_TRUE(log.lines().empty());
}

// Five minutes is 300000 ms, which is 30 pauses of 10000 ms. The log gives the limit in seconds,
// then one pause and one count line per attempt, then the 300 sec total. The result is 2 and no
// connection is kept.
TEST(ConnectToServer, SilentRetriesEveryTenSecondsForFiveMinutes) {
    PauseMarkingClock clock;
    platform::ScopedClock use(clock);
    LogCapture log;
    ServerSession session = Unreachable(5, false);
    EXPECT_EQ(Code(ConnectToServer(session, RunMode::Silent)), 2);
    EXPECT_EQ(clock.sleepCount(), 30);
    EXPECT_EQ(clock.sleptMs(), 300000);
    EXPECT_EQ(session.connection, nullptr);

    Lines expected = {"ConnectToServer: trying OXRM_connect2 ...Max Timeout = 300"};
    for (int attempt = 1; attempt <= 30; ++attempt) {
        expected.push_back("-- pause 10000");
        expected.push_back("ConnectToServer: trying OXRM_connect2 ..." + std::to_string(attempt) +
                           " times");
    }
    expected.push_back("ConnectToServer: Total Time elapsed 300 sec");
    EXPECT_EQ(log.lines(), expected);
}

// A zero limit still costs one 10 s pause. The non-local road pauses before logging its count; the
// local road logs its count and then pauses.
TEST(ConnectToServer, ZeroMinutesMeansOneAttemptAndTheLocalRoadLogsBeforePausing) {
    struct Road {
        bool local;
        Lines lines;
    } roads[] = {
        {false,
         {"ConnectToServer: trying OXRM_connect2 ...Max Timeout = 0", "-- pause 10000",
          "ConnectToServer: trying OXRM_connect2 ...1 times",
          "ConnectToServer: Total Time elapsed 10 sec"}},
        {true,
         {"ConnectToServer: trying OXRM_connect ... Max Timeout = 0",
          "ConnectToServer: trying OXRM_connect ... 1 times", "-- pause 10000",
          "ConnectToServer: Total Time elapsed 10 sec"}},
    };
    // A fresh clock and capture for each road keep the first road's counts and lines out of the
    // second.
    for (const Road& road : roads) {
        PauseMarkingClock clock;
        platform::ScopedClock use(clock);
        LogCapture log;
        ServerSession session = Unreachable(0, road.local);
        EXPECT_EQ(Code(ConnectToServer(session, RunMode::Silent)), 2);
        EXPECT_EQ(clock.sleepCount(), 1);
        EXPECT_EQ(log.lines(), road.lines) << "local road: " << road.local;
    }
}

// Wizard mode tries once on each road despite the five-minute limit, so neither call pauses or
// writes a log line.
TEST(ConnectToServer, WizardTriesOnceWithoutPause) {
    PauseMarkingClock clock;
    platform::ScopedClock use(clock);
    LogCapture log;
    for (bool local : {false, true}) {
        ServerSession session = Unreachable(5, local);
        EXPECT_EQ(Code(ConnectToServer(session, RunMode::Wizard)), 2);
    }
    EXPECT_EQ(clock.sleepCount(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(DoServerConnection, FailedConnectIsLoggedAndLeavesNoConnection) {
    PauseMarkingClock clock;
    platform::ScopedClock use(clock);
    auto context = CreatePatchContext();
    *context->server = Unreachable(0, false);
    context->runMode = RunMode::Wizard;
    // The capture starts after the context is built, so it holds only DoServerConnection's lines:
    // the connect result, the disconnect error, then the final code.
    LogCapture log;
    EXPECT_EQ(Code(DoServerConnection(*context)), 2);
    const Lines expected = {"DoServerConnection: ConnectToServer 2",
                            "DoServerConnection: Error Disconnecting", "DoServerConnection: 2"};
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(context->server->connection, nullptr);
}

TEST(CloseServerConnection, NoSessionOrNoConnectionIsANoOp) {
    CloseServerConnection(nullptr);
    ServerSession session;
    CloseServerConnection(&session);
    EXPECT_EQ(session.connection, nullptr);
}

// In a child process, so that this test process keeps its own setting. No
// host: DoServerConnection stops before any library call.
int DumpableAfterLogon(const std::string& password) {
    // The child sets the flag to 1 first, so a 0 can only come from DoServerConnection. On the
    // expected code 4 it exits with the flag. Any other code exits as 100 plus the code, which no
    // flag value matches. The parent returns -1 when the child did not exit normally.
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        auto context = CreatePatchContext();
        context->server->userName = "admin";
        context->server->password = password;
        const int code = Code(DoServerConnection(*context));
        _exit(code == 4 ? prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : 100 + code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DoServerConnection, ProcessHoldingAPasswordCannotBeDumped) {
    // A password in the session clears the flag; an empty one leaves it at 1.
    EXPECT_EQ(DumpableAfterLogon("typed in the wizard"), 0);
    EXPECT_EQ(DumpableAfterLogon(""), 1);
}

TEST(ForgetPassword, LeavesTheSessionWithoutPassword) {
    // Empty, short and 300-character passwords all end as an empty string.
    for (const std::string& password : {std::string(), std::string("pw"), std::string(300, 's')}) {
        ServerSession session;
        session.password = password;
        ForgetPassword(session);
        EXPECT_EQ(session.password, "");
    }
}

}  // namespace
