// The real program in a temporary package folder, run from another directory.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/package_fixture.h"

namespace {

using orvex_test::PackageFixture;
using orvex_test::ProgramRun;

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

void ExpectCleanEnd(const ProgramRun& run) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0) << run.err;
}

TEST(EndToEnd, BrokenCatalogueInSilentRunIsAConfigurationError) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    // The second patch has no section, hence no PatchFile: the package is refused.
    package.WriteFile("patches.ini", "[Patches]\nPatch1=A\nPatch2=B\n[A]\nPatchFile=a.bin\n");
    const ProgramRun run = package.Run({"-noui", "-u", "admin"}, 30, kNoDisplay);
    ExpectCleanEnd(run);
    EXPECT_EQ(run.exitCode, 1);
    const std::string list = package.folder() + "patches.ini";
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

TEST(EndToEnd, UserOptionAloneIsRejectedWithoutWindow) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    package.WriteFile("patches.ini", kGoodList);
    const ProgramRun run = package.Run({"-u"}, 30, kNoDisplay);
    ExpectCleanEnd(run);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.log,
              "ParseCommandLine : Commande line -u \r\n"
              "command line error -u\r\n");
    EXPECT_NE(run.err.find("usage: orvex-patch"), std::string::npos);
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line of usage";
}

TEST(EndToEnd, PasswordNeverReachesTheLog) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    const ProgramRun run =
        package.Run({"-noui", "-u", "admin", "-w", "Sup3rSecret", "-t", "0"}, 30, kNoDisplay);
    ExpectCleanEnd(run);
    EXPECT_EQ(run.exitCode, 1);  // no patches.ini at all
    EXPECT_EQ(run.log.rfind("ParseCommandLine : Commande line -noui -u admin -w ******** -t 0 \r\n"
                            "ParseCommandLine : Time out given by user 0 minute\r\n",
                            0),
              0u)
        << run.log;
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
    EXPECT_NE(run.exitCode, 1) << run.log;
    EXPECT_NE(run.log.find("CreatePatchInfo: for " + package.folder() +
                           "patches/1-ABC.bin, ini filename " + package.folder() +
                           "patches.ini \r\nSetting silent mode (remote)..\r\n"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(run.out, "Family Product ID  : FAM-1\nPrereq ID  : 1-OLD\n");
}

TEST(EndToEnd, MalformedDescriptorIsReportedAndIgnored) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    package.WriteFile("patches.ini", kGoodList);
    package.WriteFile("config.xml", "<config><product ID='FAM-1'><prerequisite ID='X'/></oops>");
    const ProgramRun run = package.Run({"-noui", "-u", "admin", "-t", "0"}, 40, kNoDisplay);
    ExpectCleanEnd(run);
    EXPECT_NE(run.exitCode, 1) << run.log;
    EXPECT_NE(run.err.find("config.xml is not well-formed"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");  // nothing read from the broken document
    EXPECT_NE(run.log.find("Setting silent mode (remote)..\r\n"), std::string::npos);
}

}  // namespace
