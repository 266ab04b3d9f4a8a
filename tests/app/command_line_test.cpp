#include "app/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "tests/support/package_fixture.h"

namespace {

// Sends the log to a temporary file for the life of the object.
class ScopedLog {
public:
    ScopedLog() {
        char name[] = "/tmp/orvex-cmdline-log-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        path_ = name;
        OpenLog(path_.c_str());
    }
    ~ScopedLog() {
        CloseLog();
        unlink(path_.c_str());
    }
    std::string text() const { return orvex_test::ReadWholeFile(path_); }

private:
    std::string path_;
};

struct Expected {
    int accepted;
    RunMode mode;
    std::string host;
    std::string user;
    std::string password;
    int32_t timeout;
    ServerAction action;
    int32_t local;
};

struct Case {
    const char* name;
    const char* line;
    Expected want;
};

const Case kCases[] = {
    {"Empty", "", {1, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"UserAlone", "-u", {0, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"SilentTimeoutAbove",
     "-noui -h srv -u bob -t 9",
     {1, Silent, "srv", "bob", "", 5, NoAction, 0}},
    {"TimeoutNegative", "-noui -t -3", {1, Silent, "", "admin", "", 0, NoAction, 0}},
    {"TimeoutNoDigits", "-noui -t abc", {1, Silent, "", "admin", "", 0, NoAction, 0}},
    {"TimeoutDigitsThenText", "-t 2min", {1, Wizard, "", "admin", "", 2, NoAction, 0}},
    {"TimeoutHuge", "-t 99999999999999999999", {1, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"LocalOverridesHost",
     "-localsilentinstall -h far.example",
     {1, Silent, "127.0.0.1", "admin", "", 5, NoAction, 1}},
    {"OptionsAreCaseSensitive", "-NOUI", {0, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"ValueMayLookLikeOption", "-u -h", {1, Wizard, "", "-h", "", 5, NoAction, 0}},
    {"Separators", "-noui,-u\tbob\n-w,,pw  -reboot", {1, Silent, "", "bob", "pw", 5, Reboot, 0}},
    {"LaterWins", "-restart -reboot -u a -u b", {1, Wizard, "", "b", "", 5, Reboot, 0}},
    {"RebootThenRestart", "-reboot -restart", {1, Wizard, "", "admin", "", 5, Restart, 0}},
    {"UnknownTokenWalkGoesOn", "junk -u bob -t 3", {0, Wizard, "", "bob", "", 3, NoAction, 0}},
    {"UnknownTokenNotSilent", "-noui junk", {0, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"ValueMissingAtEnd", "-noui -w", {0, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"QuotesMeanNothing", "-u \"a b\"", {0, Wizard, "", "\"a", "", 5, NoAction, 0}},
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsOptions) {
    const Case& c = GetParam();
    ScopedLog log;
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    SetContextDefaults(*context);
    std::string line = c.line;
    EXPECT_EQ(ParseCommandLine(*context, line), c.want.accepted);
    EXPECT_EQ(context->runMode, c.want.mode);
    EXPECT_EQ(context->server->hostName, c.want.host);
    EXPECT_EQ(context->server->userName, c.want.user);
    EXPECT_EQ(context->server->password, c.want.password);
    EXPECT_EQ(context->server->connectTimeoutMinutes, c.want.timeout);
    EXPECT_EQ(context->restartAction, c.want.action);
    EXPECT_EQ(context->localSilentInstall, c.want.local);
    EXPECT_EQ(context->server->localConnection, c.want.local);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LogCase {
    const char* line;
    const char* log;
    const char* firstToken;
};

const LogCase kLogCases[] = {
    {"", "ParseCommandLine : Commande line  \r\n", ""},
    {"-noui -u bob -w s3cret -t 1",
     "ParseCommandLine : Commande line -noui -u bob -w ******** -t 1 \r\n"
     "ParseCommandLine : Time out given by user 1 minute\r\n",
     "-noui"},
    // Separators are kept; the password of "-w" goes even when it looks like an option.
    {"-w,-noui\t-w  x", "ParseCommandLine : Commande line -w,********\t-w  ******** \r\n", "-w"},
    // "-w" as the value of "-u" is a user name: nothing after it is a password.
    {"-u -w open", "ParseCommandLine : Commande line -u -w open \r\n", "-u"},
    {"bad -t 7",
     "ParseCommandLine : Commande line bad -t 7 \r\n"
     "ParseCommandLine : Time out given by user 7 minute\r\n",
     "bad"},
    {",, -noui", "ParseCommandLine : Commande line ,, -noui \r\n", "-noui"},
};

class CommandLineLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(CommandLineLogTest, LogsMaskedLineAndKeepsFirstToken) {
    const LogCase& c = GetParam();
    ScopedLog log;
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    SetContextDefaults(*context);
    std::string line = c.line;
    ParseCommandLine(*context, line);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(line, c.firstToken);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineLogTest, ::testing::ValuesIn(kLogCases));

TEST(CommandLine, JoinsArgumentsWithSingleSpaces) {
    char a0[] = "orvex-patch", a1[] = "-u", a2[] = "x y", a3[] = "";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    EXPECT_EQ(JoinArguments(4, argv), "-u x y ");
    EXPECT_EQ(JoinArguments(1, argv), "");
}

}  // namespace
