// Silent runs of the real program against a real orvexd: connection, logon,
// server gates and the compatibility check, seen through exit code and log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/package_fixture.h"

#ifdef ORVEXD_BINARY
#include <nlohmann/json.hpp>

#include "tests/support/orvexd_fixture.h"
#endif

namespace {

#ifdef ORVEXD_BINARY

using orvex_test::PackageFixture;
using orvex_test::ProgramRun;

std::string SampleProfile() {
    return orvex_test::ReadWholeFile(std::string(ORVEX_SOURCE_DIR) +
                                     "/examples/orvexd-profile.json");
}

// One patch; extraKeys go into its section.
void WritePackage(const PackageFixture& package, const std::string& extraKeys) {
    package.WriteFile("patches.ini",
                      "[Patches]\r\nPatch1=1-NEW100\r\n\r\n[1-NEW100]\r\n"
                      "PatchFile=patches/1-NEW100.bin\r\nProductID=FAMILY-X1\r\n"
                      "DefaultAction=NoAction\r\n" +
                          extraKeys);
    package.WriteFile("patches/1-NEW100.bin", "patch bytes\n");
}

bool LogHas(const ProgramRun& run, const std::string& line) {
    return run.log.find(line + "\r\n") != std::string::npos;
}

TEST(SilentRun, ServerAndPackageDecideTheExitCode) {
    OrvexdProcess server(SampleProfile());
    ASSERT_TRUE(server.running());
    const struct {
        const char* name;
        std::string user;
        std::string password;
        std::string extraKeys;
        int exitCode;
        std::string logLine;
    } cases[] = {
        {"wrong password", "admin", "wrong", "", 3, "DoServerConnection: ConnectToServer 3"},
        {"operator", "jane", "pw", "", 13, "DoServerConnection: ConnectToServer 13"},
        {"version", "admin", "secret", "OXRSystem=2.0-16\r\n", 6,
         "GetQuorvelServerCodebaseInfo : comapre returned -1"},
        {"incompatible", "admin", "secret", "PCFileName1=X999\r\n", 1,
         "UpdateDownloadList: Incompatible Patch 1-NEW100"},
    };
    for (const auto& c : cases) {
        PackageFixture package;
        ASSERT_TRUE(package.ok());
        WritePackage(package, c.extraKeys);
        const ProgramRun run = package.Run(
            {"-noui", "-h", server.address(), "-u", c.user, "-w", c.password, "-t", "0"});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.log;
        EXPECT_TRUE(LogHas(run, c.logLine)) << c.name << "\n" << run.log;
    }
}

TEST(SilentRun, IncompatiblePatchStopsBeforeAnyDownload) {
    OrvexdProcess server(SampleProfile());
    ASSERT_TRUE(server.running());
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    WritePackage(package, "OXRSystem=2.0-15\r\nPCFileName1=X999\r\n");
    const ProgramRun run =
        package.Run({"-noui", "-h", server.address(), "-u", "admin", "-w", "secret"});
    EXPECT_EQ(run.exitCode, 1);
    for (const char* line : {
             "DoServerConnection: ConnectToServer 0",
             "DoServerConnection: GetQuorvelServerInfo 0",
             "DoServerConnection: GetQuorvelServerLPInfo 0",
             "GetQuorvelServerLPInfo : LP # 3 : A1_patch ",
             "GetQuorvelServerCodebaseInfo : comapre returned 0",
             "DoServerConnection: GetQuorvelServerProductID 0",
             "GetPCFileName: ATTR_getDefault X100",
             "DoServerConnection: GetQuorvelServerPatchInfo 0",
             "DoServerConnection: 0",
             "UpdateDownloadList: Incompatible Patch 1-NEW100",
             "UpdateDownloadList return is not success..Erro : 1 ",
         }) {
        EXPECT_TRUE(LogHas(run, line)) << line << "\n" << run.log;
    }
    EXPECT_EQ(run.log.find("DoDownload"), std::string::npos);
    for (const nlohmann::json& call : server.journalLines()) {
        EXPECT_NE(call.value("call", ""), "DL_openSession");
    }
}

#else

TEST(SilentRun, NeedsOrvexd) {
    GTEST_SKIP() << "orvexd is not part of this build";
}

#endif

}  // namespace
