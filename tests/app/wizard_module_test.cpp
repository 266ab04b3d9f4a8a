// The wizard is a module the program loads from its own folder for a wizard
// run only: a silent run needs no Qt at all, and a wizard without its module
// (or without a display) says so in one line and ends with exit code 1.
#include <gtest/gtest.h>

#if defined(ORVEXD_BINARY) && defined(ORVEX_WIZARD_MODULE_BINARY)

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/orvexd_fixture.h"
#include "tests/support/package_fixture.h"

namespace {

namespace fs = std::filesystem;
using orvex_test::PackageFixture;
using orvex_test::ProgramRun;

constexpr const char* kModule = "orvex-patch-wizard.so";
const std::string kHideQt = std::string("LD_AUDIT=") + HIDE_QT_AUDIT;
const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};

constexpr const char* kProfile = R"({
  "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
  "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]}],
  "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
  "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
  "files": {"/not-scsi0/persist/patchInfo": "", "/not-scsi0/persist/product.name": "FAMILY-X1"},
  "logicalPrinters": [{"name": "B_print"}],
  "processing": [{"status": "done printing", "seconds": 0}]
})";

constexpr const char* kOnePatch =
    "[Patches]\r\nPatch1=9-SMALL\r\n[9-SMALL]\r\nProductID=FAMILY-X1\r\nOXRSystem=2.0-15\r\n"
    "PatchFile=patches\\small.bin\r\nShortDescription=small\r\nEncryptionOn=0\r\n"
    "PCFileName1=\"X100\"\r\n";

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    ::pclose(pipe);
    return out;
}

size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

std::vector<std::string> With(std::vector<std::string> environment, const std::string& more) {
    environment.push_back(more);
    return environment;
}

TEST(WizardModule, TheProgramLinksNoQtAndTheModuleDoes) {
    const std::string program = Output("readelf -d " ORVEX_PATCH_BINARY " 2>&1");
    ASSERT_NE(program.find("(NEEDED)"), std::string::npos) << program;
    EXPECT_EQ(program.find("libQt"), std::string::npos) << program;
    const std::string module = Output("readelf -d " ORVEX_WIZARD_MODULE_BINARY " 2>&1");
    EXPECT_NE(module.find("libQt6Widgets"), std::string::npos) << module;
    // Nothing steers where the module's own libraries come from.
    EXPECT_EQ(module.find("RPATH"), std::string::npos) << module;
    EXPECT_EQ(module.find("RUNPATH"), std::string::npos) << module;
}

// A silent delivery on a machine without Qt: the loader is not allowed to
// find any Qt library, and the patch still arrives. The same hiding keeps the
// wizard from loading (it loads without it: the "no display" case below),
// which shows that Qt really is out of reach.
TEST(WizardModule, SilentDeliveryRunsWithQtHiddenFromTheLoader) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    package.WriteFile("patches.ini", kOnePatch);
    package.WriteFile("patches/small.bin", std::string(10 * 1024, 'x'));

    const ProgramRun silent = package.Run(
        {"-noui", "-h", server.address(), "-u", "admin", "-w", "secret"}, 60, {kHideQt});
    EXPECT_EQ(silent.exitCode, 0) << silent.err << silent.log;
    EXPECT_EQ(server.journalCalls("DL_closeSession").size(), 1u);

    const ProgramRun wizard = package.Run({}, 60, With(kNoDisplay, kHideQt));
    EXPECT_EQ(wizard.exitCode, 1);
    EXPECT_EQ(Lines(wizard.err), 1u) << wizard.err;
    EXPECT_EQ(wizard.err.rfind("orvex-patch: cannot load the wizard: ", 0), 0u) << wizard.err;
    EXPECT_NE(wizard.log.find("Show user interface\r\nLoadWizardModule: cannot load the wizard: "),
              std::string::npos)
        << wizard.log;
}

// Whatever keeps the wizard from showing, the run ends with one line on
// standard error, exit code 1, and nothing hangs.
TEST(WizardModule, WithoutModuleOrDisplayTheWizardSaysSoInOneLine) {
    struct Case {
        const char* name;
        std::function<void(const PackageFixture&)> arrange;
        std::string err;  // the line standard error begins with
    };
    const std::vector<Case> cases = {
        {"no display", [](const PackageFixture&) {},
         "orvex-patch: no display for the wizard (use -noui for a silent run)\n"},
        {"no module", [](const PackageFixture& p) { p.RemoveFile(kModule); },
         "orvex-patch: cannot load the wizard: "},
        {"a fifo where the module belongs",
         [](const PackageFixture& p) {
             p.RemoveFile(kModule);
             ASSERT_EQ(::mkfifo((p.folder() + kModule).c_str(), 0600), 0);
         },
         "orvex-patch: cannot load the wizard: "},
        {"not a library", [](const PackageFixture& p) { p.WriteFile(kModule, "MZ not ELF\n"); },
         "orvex-patch: cannot load the wizard: "},
        {"the module of another build",
         [](const PackageFixture& p) { p.CopyFile(PLANTED_MODULE, kModule); },
         "orvex-patch: cannot load the wizard: "},
    };
    for (const Case& c : cases) {
        PackageFixture package;
        ASSERT_TRUE(package.ok());
        package.WriteFile("patches.ini", kOnePatch);
        package.WriteFile("patches/small.bin", "x");
        c.arrange(package);
        const ProgramRun run = package.Run({}, 60, kNoDisplay);
        EXPECT_FALSE(run.timedOut) << c.name;
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(Lines(run.err), 1u) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find("use -noui for a silent run"), std::string::npos) << c.name;
    }
}

// The module comes only from the folder of the program file itself: a copy
// planted in the working directory, on the loader's search path, or beside a
// link to the program is never loaded.
TEST(WizardModule, APlantedModuleIsNeverLoaded) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    package.WriteFile("patches.ini", kOnePatch);
    package.WriteFile("patches/small.bin", "x");
    package.RemoveFile(kModule);
    const std::string marker = package.workDir() + "planted-code-ran";
    const std::string planted = package.workDir() + "planted/";
    fs::create_directories(planted);
    fs::copy_file(PLANTED_MODULE, planted + kModule);
    fs::copy_file(PLANTED_MODULE, package.workDir() + kModule);
    const std::vector<std::string> environment =
        With(With(kNoDisplay, "ORVEX_PLANTED_MARKER=" + marker), "LD_LIBRARY_PATH=" + planted);

    ProgramRun run = package.Run({}, 60, environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.log.find("LoadWizardModule: cannot load the wizard: " + package.folder() +
                           kModule + ": No such file or directory\r\n"),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(fs::exists(marker));

    // Run through a link placed beside a planted module: the program file's
    // own folder is the real one.
    const std::string real = package.workDir() + "real/";
    fs::create_directories(real);
    fs::copy_file(package.programPath(), real + "orvex-patch");
    fs::remove(package.programPath());
    fs::create_symlink(real + "orvex-patch", package.programPath());
    fs::copy_file(PLANTED_MODULE, package.folder() + kModule);
    run = package.Run({}, 60, environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.log.find("LoadWizardModule: cannot load the wizard: " + real + kModule +
                           ": No such file or directory\r\n"),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace

#endif
