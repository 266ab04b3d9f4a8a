// The real program in a temporary package folder, run from another directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/package_fixture.h"

namespace {

using orvex_test::PackageFixture;
using orvex_test::ProgramRun;

// The list's id is lower case and its section upper case, yet the package is accepted: the section
// lookup ignores case, and the backslash path comes out as patches/1-ABC.bin in the log.
constexpr const char* kGoodList =
    "[Patches]\r\n"
    "Patch1=1-abc\r\n"
    "\r\n"
    "[1-ABC]\r\n"
    "PatchFile=patches\\1-ABC.bin\r\n"
    "ShortDescription=Sample\r\n";

// Never a window: these runs must not reach the wizard.
const std::vector<std::string> kNoDisplay = {
    "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=offscreen"};

// A run counts as ended cleanly when it finished within its time limit and no signal killed it;
// standard error is shown when that fails.
void ExpectCleanEnd(const ProgramRun& run) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0) << run.err;
}

TEST(EndToEnd, BrokenCatalogueInSilentRunIsAConfigurationError) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    // The second patch has no section, hence no PatchFile: the package is refused.
    package.WriteFile("patches.ini", "[Patches]\nPatch1=A\nPatch2=B\n[A]\nPatchFile=a.bin\n");
    // The 30 is the run's time limit in seconds, and kNoDisplay is added to the child's
    // environment.
    const ProgramRun run = package.Run({"-noui", "-u", "admin"}, 30, kNoDisplay);
    ExpectCleanEnd(run);
    // Exit code 1 is the configuration error: the good-package test below requires a different
    // code once the catalogue is read.
    EXPECT_EQ(run.exitCode, 1);
    const std::string list = package.folder() + "patches.ini";
    // The log stops right after the last patch that did have a section; the error text is written
    // without a closing CR LF.
    EXPECT_EQ(run.log,
              "ParseCommandLine : Commande line -noui -u admin \r\n"
              "ReadPatchInfo:INI file path " +
                  list +
                  "\r\n"
                  "CreatePatchInfo: for " +
                  package.folder() + "a.bin, ini filename " + list +
                  " \r\n"
                  "Configuration File Error.");
}

// A refused command line: the log says what the program always said, standard
// error says why in one line, then the usage line.
TEST(EndToEnd, RefusedCommandLineIsNamedWithoutWindow) {
    // Each case pairs a command line with the exact log it must leave and the reason printed on
    // standard error.
    const struct {
        std::vector<std::string> args;
        std::string log;
        std::string why;
    } cases[] = {
        {{"-u"},
         "ParseCommandLine : Commande line -u \r\ncommand line error -u\r\n",
         "-u needs a value"},
        {{"-noui", "-u", "admin", "--dryrun"},
         "ParseCommandLine : Commande line -noui -u admin --dryrun \r\ncommand line error "
         "-noui\r\n",
         "unknown option --dryrun"},
        {{"-dryrun", "-h", "srv"},
         "ParseCommandLine : Commande line -dryrun -h srv \r\ncommand line error -dryrun\r\n",
         "-dryrun belongs to a silent run (-noui or -localsilentinstall)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PackageFixture package;
        ASSERT_TRUE(package.ok());
        package.WriteFile("patches.ini", kGoodList);
        const ProgramRun run = package.Run(c.args, 30, kNoDisplay);
        ExpectCleanEnd(run);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.log, c.log);
        // Standard error must begin with the program name and the reason, with the usage line
        // straight after it.
        EXPECT_EQ(run.err.rfind("orvex-patch: " + c.why + "\nusage: orvex-patch ", 0), 0u)
            << run.err;
        // Exactly two line feeds means one line for the reason and one for the usage.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    }
}

TEST(EndToEnd, PasswordNeverReachesTheLog) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    // No patches.ini is written, so the run ends at the configuration step, after the command line
    // has already been echoed.
    const ProgramRun run =
        package.Run({"-noui", "-u", "admin", "-w", "Sup3rSecret", "-t", "0"}, 30, kNoDisplay);
    ExpectCleanEnd(run);
    EXPECT_EQ(run.exitCode, 1);  // no patches.ini at all
    // The echo replaces the 11-character password with eight stars, so the mask does not reveal
    // its length.
    EXPECT_EQ(run.log.rfind("ParseCommandLine : Commande line -noui -u admin -w ******** -t 0 \r\n"
                            "ParseCommandLine : Time out given by user 0 minute\r\n",
                            0),
              0u)
        << run.log;
    // The password may appear in none of the three outputs, not only in the log.
    for (const std::string* text : {&run.log, &run.out, &run.err}) {
        EXPECT_EQ(text->find("Sup3rSecret"), std::string::npos);
    }
}

TEST(EndToEnd, MissingParserLibraryRefusesThePackage) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    package.WriteFile("patches.ini", kGoodList);
    package.RemoveFile(ORVEX_XERCES_SONAME);
    const ProgramRun run = package.Run({"-noui"}, 30, kNoDisplay);
    ExpectCleanEnd(run);
    EXPECT_EQ(run.exitCode, 1);
    // ORVEX_XERCES_SONAME comes from the build; the message goes to standard output and names the
    // full path the library was expected at.
    EXPECT_EQ(run.out, "CreatePatchInfo : Unable to load the xerces library : " + package.folder() +
                           ORVEX_XERCES_SONAME + "\n");
    EXPECT_NE(run.log.find("Configuration File Error."), std::string::npos);
}

TEST(EndToEnd, GoodPackageInSilentRunGoesOnToTheConnection) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    package.WriteFile("patches.ini", kGoodList);
    package.WriteFile("config.xml",
                      "<config><product ID='FAM-1'><prerequisites type='array'>"
                      "<prerequisite ID='1-OLD'/></prerequisites></product></config>");
    // No host: the connection step refuses at once instead of retrying.
    const ProgramRun run = package.Run({"-noui", "-u", "admin", "-t", "0"}, 40, kNoDisplay);
    ExpectCleanEnd(run);
    EXPECT_NE(run.exitCode, 0);
    // Anything but 0 and 1: the run got past the configuration step and failed later, at the
    // connection.
    EXPECT_NE(run.exitCode, 1) << run.log;
    EXPECT_NE(run.log.find("CreatePatchInfo: for " + package.folder() +
                           "patches/1-ABC.bin, ini filename " + package.folder() +
                           "patches.ini \r\nSetting silent mode (remote)..\r\n"),
              std::string::npos)
        << run.log;
    // Standard output lists the family product and its prerequisite read from config.xml.
    EXPECT_EQ(run.out, "Family Product ID  : FAM-1\nPrereq ID  : 1-OLD\n");
}

// The line the log holds just before "Configuration File Error.".
std::string LineBeforeConfigurationError(const std::string& log) {
    // The helper expects the log to end with CR LF and then the error text, and returns the whole
    // line before that pair.
    const std::string error = "Configuration File Error.";
    if (log.size() < error.size() + 2 ||
        log.compare(log.size() - error.size(), error.size(), error)) {
        return "<log does not end with the configuration error>";
    }
    // end points at the CR LF just before the error; for a log ending "x\r\nline\r\nConfiguration
    // File Error." the search from end less one finds the CR LF after "x" and returns "line".
    const size_t end = log.size() - error.size() - 2;
    // With no earlier CR LF, the line starts at the very beginning of the log.
    const size_t start = log.rfind("\r\n", end - 1);
    return log.substr(start == std::string::npos ? 0 : start + 2,
                      end - (start == std::string::npos ? 0 : start + 2));
}

// Each opening prerequisites tag is 28 characters, the same as the config and product prefix, and
// these two elements take the first two levels. With depth 20000, the 63rd tag is the 65th level
// and ends at column 28 × 64 = 1792, so the parser stops at column 1793.
std::string Nested(int depth) {
    std::string xml = "<config><product ID='FAM-1'>";
    for (int i = 0; i < depth; ++i) {
        xml += "<prerequisites type=\"array\">";
    }
    xml += "<prerequisite ID='1-OLD'/>";
    for (int i = 0; i < depth; ++i) {
        xml += "</prerequisites>";
    }
    return xml + "</product></config>";
}

// Each of nine entity levels holds ten references to the level below, so the single reference to
// lol9 in the attribute would expand to 10^9 copies of "lol".
std::string Laughs() {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
    std::string previous = "lol";
    for (int level = 1; level <= 9; ++level) {
        std::string value;
        for (int i = 0; i < 10; ++i) {
            value.append("&").append(previous).append(";");
        }
        previous = "lol" + std::to_string(level);
        xml.append(" <!ENTITY ").append(previous).append(" \"").append(value).append("\">\n");
    }
    return xml + "]>\n<lolz><product ID=\"&lol9;\"/></lolz>\n";
}

// Package files that cannot be read as files, or descriptors that are not
// sound, refuse the package: never a crash, a hang or a half-read catalogue.
TEST(EndToEnd, BrokenPackageFileIsAConfigurationError) {
    struct Case {
        const char* name;
        std::function<void(const PackageFixture&)> prepare;
        std::string lineBefore;  // prefix; "@" stands for the package folder
    };
    // A named pipe at the given path: opening it for reading would block, which the program must
    // avoid by refusing anything that is not a regular file.
    auto mkfifoAt = [](const PackageFixture& p, const char* name) {
        ASSERT_EQ(mkfifo((p.folder() + name).c_str(), 0600), 0) << name;
    };
    auto folderAt = [](const PackageFixture& p, const char* name) {
        ASSERT_TRUE(std::filesystem::create_directory(p.folder() + name)) << name;
    };
    // Pairs a good patch list with the given descriptor text, so that only the descriptor can be
    // at fault.
    auto withDescriptor = [](const std::string& xml) {
        return [xml](const PackageFixture& p) {
            p.WriteFile("patches.ini", kGoodList);
            p.WriteFile("config.xml", xml);
        };
    };
    // Each case prepares one broken package, then names the start of the last line the log must
    // hold before the configuration error; only that prefix is compared, so variable columns and
    // reasons stay open.
    std::vector<Case> cases = {
        {"list is a folder", [&](const PackageFixture& p) { folderAt(p, "patches.ini"); },
         "ReadPatchInfo: @patches.ini cannot be read: not a regular file"},
        {"list is a fifo", [&](const PackageFixture& p) { mkfifoAt(p, "patches.ini"); },
         "ReadPatchInfo: @patches.ini cannot be read: not a regular file"},
        {"descriptor is a folder",
         [&](const PackageFixture& p) {
             p.WriteFile("patches.ini", kGoodList);
             folderAt(p, "config.xml");
         },
         "CreatePatchInfo : @config.xml cannot be read: not a regular file"},
        {"descriptor is a fifo",
         [&](const PackageFixture& p) {
             p.WriteFile("patches.ini", kGoodList);
             mkfifoAt(p, "config.xml");
         },
         "CreatePatchInfo : @config.xml cannot be read: not a regular file"},
        {"parser library is a fifo",
         [&](const PackageFixture& p) {
             // The parser library is replaced by a pipe under the same name; the run must fail
             // before any CreatePatchInfo line is logged.
             p.WriteFile("patches.ini", kGoodList);
             p.RemoveFile(ORVEX_XERCES_SONAME);
             mkfifoAt(p, ORVEX_XERCES_SONAME);
         },
         "ReadPatchInfo:INI file path @patches.ini"},
        {"descriptor not well-formed",
         withDescriptor("<config><product ID='FAM-1'><prerequisite ID='X'/></oops>"),
         "CreatePatchInfo : @config.xml is not well-formed: line 1, column "},
        {"descriptor of 100,000 nested containers", withDescriptor(Nested(100000)),
         "CreatePatchInfo : @config.xml cannot be read: too large"},
        {"descriptor nested too deep", withDescriptor(Nested(20000)),
         "CreatePatchInfo : @config.xml is not well-formed: line 1, column 1793: elements nested "
         "deeper than 64 levels"},
        {"descriptor expanding entities", withDescriptor(Laughs()),
         "CreatePatchInfo : @config.xml is not well-formed: line 14, column "},
        {"descriptor with an external entity",
         withDescriptor("<!DOCTYPE config [<!ENTITY ext SYSTEM \"patches.ini\">]>\n"
                        "<config><product ID='FAM-1'/>&ext;</config>"),
         "CreatePatchInfo : @config.xml is not well-formed: line 2, column "},
    };
    // Mode 0 would not stop root from reading the list, so this case is only added for other
    // users.
    if (geteuid() != 0) {  // root reads everything
        cases.push_back({"list is unreadable",
                         [](const PackageFixture& p) {
                             p.WriteFile("patches.ini", kGoodList);
                             chmod((p.folder() + "patches.ini").c_str(), 0);
                         },
                         "ReadPatchInfo: @patches.ini cannot be read: unreadable"});
    }
    for (const Case& c : cases) {
        PackageFixture package;
        ASSERT_TRUE(package.ok());
        c.prepare(package);
        const ProgramRun run = package.Run({"-noui", "-u", "admin", "-t", "0"}, 30, kNoDisplay);
        ExpectCleanEnd(run);
        EXPECT_EQ(run.exitCode, 1) << c.name << "\n" << run.log;
        std::string want = c.lineBefore;
        // Every "@" in the expected prefix is replaced with the package folder, which ends in a
        // slash.
        for (size_t at; (at = want.find('@')) != std::string::npos;) {
            want.replace(at, 1, package.folder());
        }
        const std::string before = LineBeforeConfigurationError(run.log);
        EXPECT_EQ(before.substr(0, want.size()), want) << c.name << "\n" << run.log;
        // No family product is printed, so no half-read descriptor reached standard output.
        EXPECT_EQ(run.out.find("Family Product ID"), std::string::npos) << c.name;
    }
}

// Through a shell script: an empty password must not take the next option.
TEST(EndToEnd, EmptyArgumentIsAValueOfItsOwn) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    package.WriteFile("patches.ini", kGoodList);
    // The empty string is a separate argument in argv, which is what a shell produces for "" after
    // -w.
    const ProgramRun run =
        package.Run({"-w", "", "-noui", "-u", "admin", "-t", "0"}, 30, kNoDisplay);
    ExpectCleanEnd(run);
    // Code 4 shows that the run went past configuration and stopped for lack of a host, so -noui
    // was read as an option and not taken as the password.
    EXPECT_EQ(run.exitCode, 4) << "a silent run without host\n" << run.log;
    // The empty password leaves two spaces in the echo, with no mask characters.
    EXPECT_EQ(run.log.rfind("ParseCommandLine : Commande line -w  -noui -u admin -t 0 \r\n", 0), 0u)
        << run.log;
    EXPECT_NE(run.log.find("Setting silent mode (remote)..\r\n"), std::string::npos);
    EXPECT_EQ(run.log.find("Show user interface"), std::string::npos);
}

TEST(EndToEnd, PasswordNeverReachesTheLogHoweverItIsGiven) {
    // Passwords given in odd places: with a comma, after a -u that lacks its value, as a stray
    // word, glued to -w, or after -W.
    const std::vector<std::vector<std::string>> commandLines = {
        {"-noui", "-u", "admin", "-w", "Zq7Pass,Word1x", "-t", "0"},
        {"-noui", "-u", "-w", "Zq7Secret3x", "-t", "0"},
        {"Zq7Secret3x", "-noui", "-w", "Zq7Secret3x"},
        // Mistyped: glued to its option, or the option in capitals.
        {"-noui", "-wZq7Glued9x", "-u", "admin", "-t", "0"},
        {"-noui", "-W", "Zq7Upper5x", "-u", "admin", "-t", "0"},
    };
    for (const auto& args : commandLines) {
        PackageFixture package;
        ASSERT_TRUE(package.ok());
        package.WriteFile("patches.ini", kGoodList);
        const ProgramRun run = package.Run(args, 30, kNoDisplay);
        ExpectCleanEnd(run);
        for (const std::string* text : {&run.log, &run.out, &run.err}) {
            // Fragments are checked as well as whole passwords, so a value that was split, for
            // example at the comma, still may not appear in any piece.
            for (const char* part : {"Zq7", "Word1x", "Secret3x"}) {
                EXPECT_EQ(text->find(part), std::string::npos) << part << " in\n" << *text;
            }
        }
    }
}

// The process's command line (ps, /proc/PID/cmdline) while the program runs.
std::string CommandLineWhileRunning(const std::vector<std::string>& arguments) {
    // A failed package leaves the run without a catalogue, so the reading of the command line
    // below also fails.
    PackageFixture package;
    EXPECT_TRUE(package.ok());
    package.WriteFile("patches.ini", kGoodList);
    const std::string program = package.programPath();
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The program is started directly with fork and execv rather than through the fixture, so that
    // it can be inspected while it runs.
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        if (chdir(package.workDir().c_str()) != 0) {
            _exit(127);
        }
        // The child leads its own process group, so that kill with the negated pid stops it
        // together with anything it started.
        setpgid(0, 0);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The run writes its log into the working directory; the test waits for the log line of the
    // first connection attempt.
    const std::string logPath = package.workDir() + "zirorodeverozo.log";
    std::string cmdline;
    // 200 polls of 50 ms give the program up to 10 s to reach the connection step.
    for (int i = 0; i < 200; ++i) {  // up to 10 s for the first connection attempt
        if (orvex_test::ReadWholeFile(logPath).find("ConnectToServer: trying") !=
            std::string::npos) {
            // /proc/PID/cmdline holds the arguments as they are now, each ended by a NUL, and
            // reflects any rewriting the program has done to its argv.
            cmdline = orvex_test::ReadWholeFile("/proc/" + std::to_string(child) + "/cmdline");
            break;
        }
        usleep(50 * 1000);
    }
    kill(-child, SIGKILL);
    // The second kill reaches the child even if its own process group had not yet been formed when
    // the group was signalled.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(cmdline.empty()) << "the run never reached the connection";
    // Drops the program path; what is left starts with the NUL that ends argv[0].
    return cmdline.substr(program.size());
}

// While the program runs, its command line holds no password and does not
// show its length: one mask character, whatever the password.
TEST(EndToEnd, PasswordIsWipedFromTheProcessCommandLine) {
    // Nothing listens on port 1: the run waits 10 s before its next try.
    const char kShown[] =
        "\0-noui\0-h\0"
        "127.0.0.1:1\0-u\0admin\0-w\0*\0-t\0"
        "0";
    for (const char* password : {"Zq7Secret", "Q", "Zq7-a-much-longer-password"}) {
        SCOPED_TRACE(password);
        const std::string cmdline = CommandLineWhileRunning(
            {"-noui", "-h", "127.0.0.1:1", "-u", "admin", "-w", password, "-t", "0"});
        // The three lengths show that the single star hides whether the password was short or
        // long.
        EXPECT_EQ(cmdline.find(password), std::string::npos);
        // The arguments closed up; what the password held is cleared at the end.
        EXPECT_EQ(cmdline.substr(0, sizeof kShown), std::string(kShown, sizeof kShown));
        // Beyond the shown arguments only NULs remain, so the bytes the password used to take up
        // are zeroed.
        EXPECT_EQ(cmdline.find_first_not_of('\0', sizeof kShown), std::string::npos) << cmdline;
    }
}

}  // namespace
