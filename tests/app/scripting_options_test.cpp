// The options of scripted silent runs: -report, -dryrun, -verify, -log, -help,
// and whether -w was given (the password may then come from the environment).
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "core/log.h"
#include "core/server_session.h"
#include "tests/support/package_fixture.h"

using app::CommandLineVerdict;
using app::EarlyOptions;
using app::HelpText;
using app::ParseArguments;
using app::ParseCommandLine;
using app::RunOptions;
using app::ScanEarlyOptions;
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

struct Case {
    const char* name;
    const char* line;
    CommandLineVerdict verdict;
    RunMode mode;
    std::string report;
    std::string log;
    bool dryRun;
    bool verify;
    bool help;
    bool passwordGiven;
    std::string password;
};

const Case kCases[] = {
    {"All", "-noui -u bob -report r.json -dryrun -verify -log l.log", Acceptable, Silent, "r.json",
     "l.log", true, true, false, false, ""},
    {"Local", "-localsilentinstall -dryrun", Acceptable, Silent, "", "", true, false, false, false,
     ""},
    {"ReportValueMissing", "-noui -report", Refused, Wizard, "", "", false, false, false, false,
     ""},
    {"LogValueMissing", "-noui -log", Refused, Wizard, "", "", false, false, false, false, ""},
    // The value may look like an option, as every other value may.
    {"ReportNamedLikeOption", "-noui -report -w", Acceptable, Silent, "-w", "", false, false, false,
     false, ""},
    {"PasswordNamedLikeOption", "-noui -w -report", Acceptable, Silent, "", "", false, false, false,
     true, "-report"},
    {"PasswordGiven", "-noui -w pw", Acceptable, Silent, "", "", false, false, false, true, "pw"},
    {"UserNamedMinusW", "-noui -u -w", Acceptable, Silent, "", "", false, false, false, false, ""},
    // Only a silent run sends a report, dry-runs or verifies: the wizard would
    // otherwise deliver what a script meant only to check.
    {"DryRunNeedsSilent", "-dryrun -h srv", Refused, Wizard, "", "", true, false, false, false, ""},
    {"VerifyNeedsSilent", "-verify", Refused, Wizard, "", "", false, true, false, false, ""},
    {"ReportNeedsSilent", "-report r.json", Refused, Wizard, "r.json", "", false, false, false,
     false, ""},
    {"LogInWizard", "-log l.log", Acceptable, Wizard, "", "l.log", false, false, false, false, ""},
    {"Help", "-help", Acceptable, Wizard, "", "", false, false, true, false, ""},
    {"NewOptionsAreCaseSensitive", "-noui -DRYRUN", Refused, Wizard, "", "", false, false, false,
     false, ""},
    {"LaterLogWins", "-log a -log b", Acceptable, Wizard, "", "b", false, false, false, false, ""},
};

class ScriptingOptionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScriptingOptionsTest, ReadsOptions) {
    const Case& c = GetParam();
    auto context = CreatePatchContext();
    ASSERT_TRUE(context);
    SetContextDefaults(*context);
    RunOptions options;
    std::string line = c.line;
    EXPECT_EQ(ParseCommandLine(*context, options, line), c.verdict);
    EXPECT_EQ(context->runMode, c.mode);
    EXPECT_EQ(options.reportPath, c.report);
    EXPECT_EQ(options.logPath, c.log);
    EXPECT_EQ(options.dryRun, c.dryRun);
    EXPECT_EQ(options.verifyInstall, c.verify);
    EXPECT_EQ(options.helpRequested, c.help);
    EXPECT_EQ(options.passwordGiven, c.passwordGiven);
    EXPECT_EQ(context->server->password, c.password);
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptingOptionsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptingOptions, EarlyScanFindsLogAndHelpAsTheWalkWould) {
    struct Early {
        const char* line;
        bool help;
        std::string log;
    };
    const Early cases[] = {
        {"-noui -log a.log -u x", false, "a.log"},
        {"-u -log", false, ""},  // "-log" is the user name
        {"-log", false, ""},
        {"-log a -log b", false, "b"},
        {"-w -help", false, ""},  // a password, however it looks
        // A file named on a refused line may not be the one meant: the default log.
        {"junk -help -log c", true, ""},
        {"-noui -u '' -log d", false, ""},
    };
    for (const Early& c : cases) {
        SCOPED_TRACE(c.line);
        // One argument per word, as a shell would pass them.
        std::vector<std::string> words = {"orvex-patch"};
        std::istringstream in(c.line);
        for (std::string word; in >> word;) {
            words.push_back(word == "''" ? std::string() : word);
        }
        std::vector<char*> argv;
        argv.reserve(words.size());
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        const EarlyOptions early = ScanEarlyOptions(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(early.help, c.help);
        EXPECT_EQ(early.logPath, c.log);
    }
}

// The values of -report and -log are whole arguments: a file name may hold
// spaces and commas, and is never split into a name and an unknown option.
TEST(ScriptingOptions, FileNamesAreWholeArguments) {
    const struct {
        std::vector<std::string> args;
        CommandLineVerdict verdict;
        std::string report;
        std::string log;
    } cases[] = {
        {{"-noui", "-report", "out/keep 2.json", "-log", "logs/a, b\tc.log"},
         Acceptable,
         "out/keep 2.json",
         "logs/a, b\tc.log"},
        {{"-noui", "-report", " ", "-log", "-dryrun"}, Acceptable, " ", "-dryrun"},
        {{"-noui", "-report", ""}, Refused, "", ""},
        {{"-noui", "-log", ""}, Refused, "", ""},
        // Inside one argument the value is the next piece, as for any option.
        {{"-noui,-report,r.json x"}, Refused, "r.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto context = CreatePatchContext();
        ASSERT_TRUE(context);
        SetContextDefaults(*context);
        RunOptions options;
        std::string firstToken;
        EXPECT_EQ(ParseArguments(*context, options, c.args, firstToken), c.verdict);
        EXPECT_EQ(options.reportPath, c.report);
        EXPECT_EQ(options.logPath, c.log);
    }
}

TEST(ScriptingOptions, PasswordStaysMaskedBesideTheNewOptions) {
    char name[] = "/tmp/orvex-options-log-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    OpenLog(name);
    auto context = CreatePatchContext();
    SetContextDefaults(*context);
    RunOptions options;
    std::string line = "-noui -report r.json -w pw1 -log l.log -dryrun";
    EXPECT_EQ(ParseCommandLine(*context, options, line), Acceptable);
    CloseLog();
    EXPECT_EQ(orvex_test::ReadWholeFile(name),
              "ParseCommandLine : Commande line -noui -report r.json -w ******** -log l.log "
              "-dryrun \r\n");
    unlink(name);
}

TEST(ScriptingOptions, HelpNamesEveryOptionOnALineOfItsOwn) {
    const std::string help = HelpText("9.8.7");
    EXPECT_EQ(help.rfind("orvex-patch 9.8.7", 0), 0u) << help;
    for (const char* option : {"-noui", "-localsilentinstall", "-h", "-u", "-w", "-t", "-restart",
                               "-reboot", "-report", "-dryrun", "-verify", "-log", "-help"}) {
        EXPECT_NE(help.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    }
    for (const char* variable :
         {"ORVEX_PASSWORD", "ORVEX_CA_FILE", "ORVEX_CLIENT_CERT", "ORVEX_CLIENT_KEY"}) {
        EXPECT_NE(help.find(variable), std::string::npos) << variable;
    }
}

// The rule for -restart and -reboot is said the same way wherever it is
// documented: after a silent run in which every patch went through.
TEST(ScriptingOptions, RestartRuleIsSaidAlikeEverywhere) {
    const std::string source = ORVEX_SOURCE_DIR;
    const struct {
        std::string name;
        std::string text;
    } documents[] = {
        {"README.md", orvex_test::ReadWholeFile(source + "/README.md")},
        {"orvex-patch.1", orvex_test::ReadWholeFile(source + "/doc/man/orvex-patch.1.scd")},
        {"orvex-pack.1", orvex_test::ReadWholeFile(source + "/doc/man/orvex-pack.1.scd")},
        {"-help", HelpText("1.0.0")},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.name);
        ASSERT_FALSE(d.text.empty());
        std::string flat;  // line breaks and indentation as single spaces
        for (const char c : d.text) {
            if (c == '\n' || c == '\t' || (c == ' ' && !flat.empty() && flat.back() == ' ')) {
                if (flat.empty() || flat.back() != ' ') {
                    flat += ' ';
                }
            } else {
                flat += c;
            }
        }
        EXPECT_NE(flat.find("every patch went through"), std::string::npos);
        EXPECT_EQ(flat.find("after the last patch"), std::string::npos);
    }
}

}  // namespace
