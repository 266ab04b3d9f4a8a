/*
 * Tests the command-line reader: table rows feed a line to ParseCommandLine or an argument list to
 * ParseArguments on a context prepared by SetContextDefaults, then compare the verdict and the
 * fields it sets. A ScopedLog captures the log in a temporary file, so other tables compare the
 * logged line, with passwords masked, and the first token the parser hands back. Further tests lay
 * out argv in memory to check that passwords are overwritten in place, and fork a child to read
 * the process's dumpable flag after parsing.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/server_session.h"
#include "tests/support/package_fixture.h"

using app::CommandLineVerdict;
using app::JoinArguments;
using app::ParseArguments;
using app::ParseCommandLine;
using app::RunOptions;
using core::CloseLog;
using core::CreatePatchContext;
using core::OpenLog;
using core::RunMode;
using core::ServerAction;
using core::SetContextDefaults;

namespace {

// The tables below name the verdicts, modes and actions bare.
using enum CommandLineVerdict;
using enum RunMode;
using enum ServerAction;

// Sends the log to a temporary file for the life of the object.
class ScopedLog {
public:
    ScopedLog() {
        char name[] = "/tmp/orvex-cmdline-log-XXXXXX";
        // mkstemp creates the file and fills in the X's; the descriptor is closed at once because
        // OpenLog opens the log by path.
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        path_ = name;
        OpenLog(path_.c_str());
    }
    ~ScopedLog() {
        // Closes the log before its file is removed.
        CloseLog();
        unlink(path_.c_str());
    }
    std::string text() const { return orvex_test::ReadWholeFile(path_); }

private:
    std::string path_;
};

// Compared field by field against the context after parsing; local is checked against both
// localSilentInstall and the session's localConnection.
struct Expected {
    CommandLineVerdict verdict;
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

// "Empty" shows the defaults each row starts from: Wizard, user "admin", timeout 5, no action. The
// timeout rows show how a value is read: leading digits count ("2min" gives 2), no digits or a
// negative give 0, and 9 or an overflowing number keep 5. An unknown token refuses the line and
// turns a silent run back into Wizard, yet later options are still read. A value is taken even
// when it looks like an option, and quotes group nothing.
const Case kCases[] = {
    {"Empty", "", {Acceptable, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"UserAlone", "-u", {Refused, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"SilentTimeoutAbove",
     "-noui -h srv -u bob -t 9",
     {Acceptable, Silent, "srv", "bob", "", 5, NoAction, 0}},
    {"TimeoutNegative", "-noui -t -3", {Acceptable, Silent, "", "admin", "", 0, NoAction, 0}},
    {"TimeoutNoDigits", "-noui -t abc", {Acceptable, Silent, "", "admin", "", 0, NoAction, 0}},
    {"TimeoutDigitsThenText", "-t 2min", {Acceptable, Wizard, "", "admin", "", 2, NoAction, 0}},
    {"TimeoutHuge",
     "-t 99999999999999999999",
     {Acceptable, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"LocalOverridesHost",
     "-localsilentinstall -h far.example",
     {Acceptable, Silent, "127.0.0.1", "admin", "", 5, NoAction, 1}},
    {"OptionsAreCaseSensitive", "-NOUI", {Refused, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"ValueMayLookLikeOption", "-u -h", {Acceptable, Wizard, "", "-h", "", 5, NoAction, 0}},
    {"Separators",
     "-noui,-u\tbob\n-w,,pw  -reboot",
     {Acceptable, Silent, "", "bob", "pw", 5, Reboot, 0}},
    {"LaterWins", "-restart -reboot -u a -u b", {Acceptable, Wizard, "", "b", "", 5, Reboot, 0}},
    {"RebootThenRestart", "-reboot -restart", {Acceptable, Wizard, "", "admin", "", 5, Restart, 0}},
    {"UnknownTokenWalkGoesOn",
     "junk -u bob -t 3",
     {Refused, Wizard, "", "bob", "", 3, NoAction, 0}},
    {"UnknownTokenNotSilent", "-noui junk", {Refused, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"ValueMissingAtEnd", "-noui -w", {Refused, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"QuotesMeanNothing", "-u \"a b\"", {Refused, Wizard, "", "\"a", "", 5, NoAction, 0}},
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsOptions) {
    const Case& c = GetParam();
    // Created first so the parser's log lines have somewhere to go.
    ScopedLog log;
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    // Defaults must be in place, since fields the line leaves alone are compared with them.
    SetContextDefaults(*context);
    RunOptions options;
    // A copy, because ParseCommandLine rewrites the line it is given.
    std::string line = c.line;
    EXPECT_EQ(ParseCommandLine(*context, options, line), c.want.verdict);
    EXPECT_EQ(context->runMode, c.want.mode);
    EXPECT_EQ(context->server->hostName, c.want.host);
    EXPECT_EQ(context->server->userName, c.want.user);
    EXPECT_EQ(context->server->password, c.want.password);
    EXPECT_EQ(context->server->connectTimeoutMinutes, c.want.timeout);
    EXPECT_EQ(context->restartAction, c.want.action);
    EXPECT_EQ(context->localSilentInstall, c.want.local);
    EXPECT_EQ(context->server->localConnection, c.want.local);
}

// Names each instance after its row, so row names must be valid test-name characters.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LogCase {
    const char* line;
    const char* log;
    const char* firstToken;
};

// The logged line is the prefix, the line with each password token replaced by eight asterisks, a
// trailing space and CRLF; a timeout adds a second line. In ",, -noui" the separators give no
// token, so the first token is "-noui".
const LogCase kLogCases[] = {
    {"", "ParseCommandLine : Commande line  \r\n", ""},
    {"-noui -u bob -w s3cret -t 1",
     "ParseCommandLine : Commande line -noui -u bob -w ******** -t 1 \r\n"
     "ParseCommandLine : Time out given by user 1 minute\r\n",
     "-noui"},
    // Separators are kept; the password of "-w" goes even when it looks like an option.
    {"-w,-noui\t-w  x", "ParseCommandLine : Commande line -w,********\t-w  ******** \r\n", "-w"},
    // "-w" as the value of "-u" is a user name, but what follows it was meant
    // as a password all the same.
    {"-u -w open", "ParseCommandLine : Commande line -u -w ******** \r\n", "-u"},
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
    RunOptions options;
    std::string line = c.line;
    ParseCommandLine(*context, options, line);
    EXPECT_EQ(log.text(), c.log);
    // After parsing, the line holds only its first token.
    EXPECT_EQ(line, c.firstToken);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineLogTest, ::testing::ValuesIn(kLogCases));

TEST(CommandLine, JoinsArgumentsWithSingleSpaces) {
    char a0[] = "orvex-patch", a1[] = "-u", a2[] = "x y", a3[] = "";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    // argv[0] is left out and the empty last argument adds nothing, so the result ends in a single
    // space; with argc 1 the result is empty.
    EXPECT_EQ(JoinArguments(4, argv), "-u x y ");
    EXPECT_EQ(JoinArguments(1, argv), "");
}

// The program's argv: every argument is already a whole, and may be empty.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    Expected want;
};

// An argument that is empty or blank right after -w is the password, so the option after it is not
// taken as the value. After any other option, an empty or blank argument is skipped: "-t" then
// takes "-reboot", which reads as timeout 0, and no reboot is set. Separators inside one argument
// split it into tokens, so "a b" gives user "a" and the unknown token "b".
const ArgsCase kArgsCases[] = {
    {"None", {}, {Acceptable, Wizard, "", "admin", "", 5, NoAction, 0}},
    {"EmptyPasswordThenOption",
     {"-w", "", "-restart"},
     {Acceptable, Wizard, "", "admin", "", 5, Restart, 0}},
    {"EmptyPasswordKeepsScriptSilent",
     {"-w", "", "-noui"},
     {Acceptable, Silent, "", "admin", "", 5, NoAction, 0}},
    {"BlankPasswordIsEmpty",
     {"-w", " ,", "-noui"},
     {Acceptable, Silent, "", "admin", "", 5, NoAction, 0}},
    {"EmptyUserInSilentRun", {"-noui", "-u", ""}, {Refused, Silent, "", "", "", 5, NoAction, 0}},
    {"EmptyHost", {"-h", "", "-u", "bob"}, {Acceptable, Wizard, "", "bob", "", 5, NoAction, 0}},
    // Any other empty or blank argument gives no token, as no run of
    // separators does: -t takes the next token for its value.
    {"EmptyTimeoutTakesTheNextToken",
     {"-t", "", "-reboot"},
     {Acceptable, Wizard, "", "admin", "", 0, NoAction, 0}},
    {"EmptyArgumentGivesNoToken",
     {"", "-u", "bob"},
     {Acceptable, Wizard, "", "bob", "", 5, NoAction, 0}},
    {"BlankArgumentsGiveNoToken",
     {"-noui", " ", "-h", "srv", "\t,\n", "-u", "bob", ""},
     {Acceptable, Silent, "srv", "bob", "", 5, NoAction, 0}},
    {"SplitInsideAnArgument",
     {"-noui,-u\tbob\n-w", "pw", "-h", "srv,-reboot"},
     {Acceptable, Silent, "srv", "bob", "pw", 5, Reboot, 0}},
    {"SpaceInsideAnArgumentSplits", {"-u", "a b"}, {Refused, Wizard, "", "a", "", 5, NoAction, 0}},
    {"ValueMissingAtEnd",
     {"-noui", "-u", "bob", "-w"},
     {Refused, Wizard, "", "bob", "", 5, NoAction, 0}},
};

class CommandArgumentsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CommandArgumentsTest, EmptyArgumentIsATokenOfItsOwn) {
    const ArgsCase& c = GetParam();
    ScopedLog log;
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    SetContextDefaults(*context);
    RunOptions options;
    // Receives the first token, as the line does in ParseCommandLine.
    std::string firstToken;
    EXPECT_EQ(ParseArguments(*context, options, c.args, firstToken), c.want.verdict);
    EXPECT_EQ(context->runMode, c.want.mode);
    EXPECT_EQ(context->server->hostName, c.want.host);
    EXPECT_EQ(context->server->userName, c.want.user);
    EXPECT_EQ(context->server->password, c.want.password);
    EXPECT_EQ(context->server->connectTimeoutMinutes, c.want.timeout);
    EXPECT_EQ(context->restartAction, c.want.action);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandArgumentsTest, ::testing::ValuesIn(kArgsCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MaskCase {
    const char* name;
    std::vector<std::string> args;
    const char* log;
    const char* firstToken;
};

// Masking works on whole tokens equal to a given password, wherever they stand: "42" is hidden as
// a timeout too, and "a" as a host. A password glued to its option, or given after "-W", is hidden
// as well. An empty password hides nothing, and the first token comes back masked when it equals a
// password.
const MaskCase kMaskCases[] = {
    {"WholeArgumentIsThePassword",
     {"-w", "Pass,Word1"},
     "ParseCommandLine : Commande line -w ******** \r\n",
     "-w"},
    {"AfterWTakenAsUserName",
     {"-u", "-w", "Secret3"},
     "ParseCommandLine : Commande line -u -w ******** \r\n",
     "-u"},
    // Only whole tokens: a password inside another value is not masked there
    // (masking it would garble the value and give the password's length away).
    {"PasswordInsideOtherValuesStays",
     {"-noui", "-u", "admin", "-w", "s3cret", "-h", "s3cret.example", "-report",
      "run/s3cret-run.json"},
     "ParseCommandLine : Commande line -noui -u admin -w ******** -h s3cret.example -report "
     "run/s3cret-run.json \r\n",
     "-noui"},
    {"PasswordAsAWordOfAFileName",
     {"-w", "pw7", "-log", "logs/x pw7"},
     "ParseCommandLine : Commande line -w ******** -log logs/x ******** \r\n",
     "-w"},
    {"OneLetterPassword",
     {"-u", "admin", "-w", "a", "-h", "a"},
     "ParseCommandLine : Commande line -u admin -w ******** -h ******** \r\n",
     "-u"},
    {"DigitPassword",
     {"-w", "1", "-h", "10.1.1.1:9130"},
     "ParseCommandLine : Commande line -w ******** -h 10.1.1.1:9130 \r\n",
     "-w"},
    // Mistyped: the password is glued on, or its option is in capitals.
    {"GluedToTheOption",
     {"-noui", "-wSecret4", "-u", "admin"},
     "ParseCommandLine : Commande line -noui ******** -u admin \r\n",
     "-noui"},
    {"OptionInCapitals",
     {"-noui", "-W", "Upper5", "-u", "admin"},
     "ParseCommandLine : Commande line -noui -W ******** -u admin \r\n",
     "-noui"},
    {"CapitalsGluedFirst",
     {"-WUpper6", "-noui"},
     "ParseCommandLine : Commande line ******** -noui \r\n",
     "********"},
    {"EveryPasswordGiven",
     {"-w", "first1", "-w", "second2"},
     "ParseCommandLine : Commande line -w ******** -w ******** \r\n",
     "-w"},
    {"PasswordAsTimeout",
     {"-t", "42", "-w", "42"},
     "ParseCommandLine : Commande line -t ******** -w ******** \r\n"
     "ParseCommandLine : Time out given by user ******** minute\r\n",
     "-t"},
    {"FirstTokenMasked",
     {"Secret9", "-w", "Secret9"},
     "ParseCommandLine : Commande line ******** -w ******** \r\n",
     "********"},
    {"EmptyPasswordHidesNothing",
     {"-w", "", "-restart"},
     "ParseCommandLine : Commande line -w  -restart \r\n",
     "-w"},
    {"InsideOneArgumentOnlyTheToken",
     {"-u,bob,-w,pw9", "-noui"},
     "ParseCommandLine : Commande line -u,bob,-w,******** -noui \r\n",
     "-u"},
};

class CommandLineMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(CommandLineMaskTest, PasswordNeverLogged) {
    const MaskCase& c = GetParam();
    ScopedLog log;
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    SetContextDefaults(*context);
    RunOptions options;
    std::string firstToken;
    // The verdict is not checked here; only the log and the first token are.
    ParseArguments(*context, options, c.args, firstToken);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(firstToken, c.firstToken);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineMaskTest, ::testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel lays the arguments out one after another: they are closed up
// with each password shown as one character, and the rest of that memory
// cleared, so the command line shows the same whatever the password.
TEST(CommandLine, PasswordsAreOverwrittenInArgv) {
    const std::vector<std::string> args = {"orvex-patch", "-noui",      "-u", "admin",
                                           "-w",          "Pass,Word1", "-t", "1,-w,pw2"};
    // One block with each argument ended by a zero byte, as the kernel lays argv out.
    std::string area;
    for (const std::string& a : args) {
        area += a + '\0';
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // at steps past each argument and its terminator to the start of the next.
    for (size_t i = 0, at = 0; i < args.size(); at += args[i++].size() + 1) {
        argv.push_back(area.data() + at);
    }
    argv.push_back(nullptr);
    ScopedLog log;
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    SetContextDefaults(*context);
    RunOptions options;
    std::string firstToken;
    EXPECT_EQ(
        ParseArguments(*context, options, static_cast<int>(args.size()), argv.data(), firstToken),
        Refused);  // "Word1" is no option
    // The "-w,pw2" inside the last argument comes later and wins.
    EXPECT_EQ(context->server->password, "pw2");
    const char kShown[] =
        "orvex-patch\0-noui\0-u\0admin\0-w\0*\0-t\0"
        "1,-w,*";
    // sizeof counts the literal's own terminator, which ends the last argument.
    const std::string shown(kShown, sizeof kShown);  // with the last terminator
    // After the closed-up arguments the block is zero to its original size.
    EXPECT_EQ(area, shown + std::string(area.size() - shown.size(), '\0'));
    const std::vector<std::string> expected = {"orvex-patch", "-noui", "-u", "admin",
                                               "-w",          "*",     "-t", "1,-w,*"};
    for (size_t i = 0; i < expected.size(); ++i) {
        // The argv pointers must follow the moved arguments, so the parser rewrites them as well
        // as the bytes.
        EXPECT_STREQ(argv[i], expected[i].c_str()) << i;
    }
}

// Arguments in memory of their own: each is rewritten in place.
TEST(CommandLine, PasswordsAreOverwrittenInSeparateArguments) {
    std::vector<std::string> args = {"orvex-patch", "-w", "Secret12", "-u", "-w", "x,y"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ScopedLog log;
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    SetContextDefaults(*context);
    RunOptions options;
    std::string firstToken;
    ParseArguments(*context, options, static_cast<int>(args.size()), argv.data(), firstToken);
    // Each password argument becomes "*" with the rest of its own bytes zeroed and its length
    // kept: "Secret12" gives "*" and seven zeros.
    EXPECT_EQ(args[2], std::string("*\0\0\0\0\0\0\0", 8));
    // The whole argument is blanked, although it holds the separator that splits it.
    EXPECT_EQ(args[5], std::string("*\0\0", 3));
    // "-w" taken as the user name of "-u" is not a password and stays.
    EXPECT_STREQ(argv[4], "-w");
}

// In a child process, so that this test process keeps its own setting.
int DumpableAfterParsing(const std::vector<std::string>& args) {
    const pid_t child = fork();
    // The child first sets the flag to 1, so what it reports is the parser's doing; _exit skips
    // the exit handlers copied from the parent.
    if (child == 0) {
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        auto context = CreatePatchContext();
        SetContextDefaults(*context);
        RunOptions options;
        std::string firstToken;
        ParseArguments(*context, options, args, firstToken);
        _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The child's flag comes back as its exit code, and -1 means it did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandLine, ProcessHoldingAPasswordCannotBeDumped) {
    // A given password, or a wizard run that will ask for one, turns dumping off; a local silent
    // install with no password leaves it on.
    EXPECT_EQ(DumpableAfterParsing({"-noui", "-u", "admin", "-w", "pw"}), 0);
    EXPECT_EQ(DumpableAfterParsing({"-u", "admin"}), 0) << "the wizard asks for one";
    EXPECT_EQ(DumpableAfterParsing({"-localsilentinstall"}), 1) << "no password at all";
}

}  // namespace
