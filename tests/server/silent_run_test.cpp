// Silent runs of the real program against a real orvexd: connection, logon,
// server gates and the compatibility check, seen through exit code and log.
#include <gtest/gtest.h>

#include <cstring>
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

// Every server here starts from the example profile in the source tree, read afresh on each call
// so a test can edit its own parsed copy.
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

// The text must be followed by CRLF, so it has to end a log line, though it may be the tail of a
// longer one.
bool LogHas(const ProgramRun& run, const std::string& line) {
    return run.log.find(line + "\r\n") != std::string::npos;
}

// Each row changes one thing in the logon or the package and names the exit code and log line that
// show where the run stopped. The sample server reports codebase 2.0-15, so a patch requiring
// OXRSystem 2.0-16 compares as -1 and the run exits 6, while PCFileName1=X999 does not match the
// server's X100 and the patch is refused as incompatible with 1.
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
        // A fresh package folder per row keeps one row's patches.ini from reaching the next; the
        // server is shared by all rows.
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
    // OXRSystem 2.0-15 equals the server's codebase, so the version gate passes and only
    // PCFileName1 can stop the run.
    WritePackage(package, "OXRSystem=2.0-15\r\nPCFileName1=X999\r\n");
    const ProgramRun run =
        package.Run({"-noui", "-h", server.address(), "-u", "admin", "-w", "secret"});
    EXPECT_EQ(run.exitCode, 1);
    // Every server query logs status 0 before the incompatible patch is reported, which ties exit
    // code 1 to the download list step rather than to the connection.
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
    // No download may be seen from either side: the client log holds no DoDownload text and the
    // server journal no DL_openSession.
    EXPECT_EQ(run.log.find("DoDownload"), std::string::npos);
    for (const nlohmann::json& call : server.journalLines()) {
        EXPECT_NE(call.value("call", ""), "DL_openSession");
    }
}

// Reads the whole journal, so with a server shared across loop iterations it also covers calls
// made in earlier iterations.
bool AnythingDownloaded(const OrvexdProcess& server) {
    for (const nlohmann::json& call : server.journalLines()) {
        if (call.value("call", "") == "DL_openSession") {
            return true;
        }
    }
    return false;
}

// A product without ID (or with ID="") matches every server: the empty text
// is in every product.name. It passes the product gate on its own, and its
// prerequisites apply, as on every server.
TEST(SilentRun, ProductWithoutIdMatchesEveryServer) {
    OrvexdProcess server(SampleProfile());
    ASSERT_TRUE(server.running());
    // An absent ID attribute and an empty one must behave alike, and both must still reach the
    // prerequisite check.
    for (const char* product : {"<product>", "<product ID=\"\">"}) {
        SCOPED_TRACE(product);
        PackageFixture package;
        ASSERT_TRUE(package.ok());
        WritePackage(package, "");
        package.WriteFile("config.xml", std::string("<config>") + product +
                                            "<prerequisite ID=\"MISSING-Q\"/></product></config>");
        const ProgramRun run = package.Run(
            {"-noui", "-h", server.address(), "-u", "admin", "-w", "secret", "-t", "0"});
        // Exit code 1 comes from the missing prerequisite MISSING-Q, not from the product gate,
        // which logs status 0.
        EXPECT_EQ(run.exitCode, 1) << run.log;
        EXPECT_TRUE(LogHas(run, "DoServerConnection: GetQuorvelServerProductID 0")) << run.log;
        EXPECT_TRUE(LogHas(run,
                           "DoDependencyCheck : for family patch 1-NEW100 missing prereq patch "
                           "id MISSING-Q."))
            << run.log;
        EXPECT_TRUE(LogHas(run, "UpdateDownloadList: Missing Prerequisites for patch 1-NEW100"));
        EXPECT_FALSE(AnythingDownloaded(server));
    }
}

// Texts from the server or the package never make lines of their own.
TEST(SilentRun, ServerAndPackageTextsCannotForgeLogLines) {
    // The profile is edited so that server-supplied texts carry CR and LF characters, which would
    // start new log lines if written raw.
    nlohmann::json profile = nlohmann::json::parse(SampleProfile());
    profile["logicalPrinters"].push_back({{"name", "X\nDoDownload: --->\nFORGED LINE"}});
    profile["attributes"]["PCFileName"] = "X100\r\nFORGED PC";
    profile["dictionary"]["XJ7_SYSTEM"]["OXRSYSVERNUM"] = "15\nFORGED VERSION";
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    WritePackage(package, "");
    package.WriteFile("config.xml",
                      "<config><product ID=\"FAMILY-X1\"><prerequisite ID=\"Q&#10;FORGED PREREQ\"/>"
                      "</product></config>");
    // The prerequisite ID uses the XML character reference &#10;, so after parsing it holds a line
    // feed too.
    const ProgramRun run =
        package.Run({"-noui", "-h", server.address(), "-u", "admin", "-w", "secret", "-t", "0"});
    EXPECT_EQ(run.exitCode, 1) << run.log;  // the prerequisite is missing
    // In these expected texts the doubled backslash is C++ for one backslash: the log must show
    // each break as a visible escape on the same line.
    for (const char* line : {
             "GetQuorvelServerLPInfo : LP # 4 : X\\nDoDownload: --->\\nFORGED LINE ",
             "GetPCFileName: ATTR_getDefault X100\\r\\nFORGED PC",
             "GetQuorvelServerCodebaseInfo : OXRM_dictRead - OXRSYSVERNUM 15\\nFORGED VERSION",
             "GetQuorvelServerCodebaseInfo : Server codebase 2.0-15\\nFORGED VERSION",
             // One line, split for width.
             // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
             "DoDependencyCheck : for family patch 1-NEW100 missing prereq patch id "
             "Q\\nFORGED PREREQ.",
         }) {
        EXPECT_TRUE(LogHas(run, line)) << line << "\n" << run.log;
    }
    // Checks the start of each CRLF-terminated line, at offset 0 and then just past each CRLF, for
    // a forged prefix.
    for (const char* forged : {"FORGED", "DoDownload: --->"}) {
        size_t start = 0;
        for (size_t end; (end = run.log.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            EXPECT_NE(run.log.compare(start, strlen(forged), forged), 0)
                << "a line starts with " << forged << "\n"
                << run.log;
        }
    }
    // Any CR must be followed by LF and any LF preceded by CR, so no lone break can split a log
    // line.
    for (size_t i = 0; i < run.log.size(); ++i) {
        const bool pairedCr =
            run.log[i] == '\r' && i + 1 < run.log.size() && run.log[i + 1] == '\n';
        const bool pairedLf = run.log[i] == '\n' && i > 0 && run.log[i - 1] == '\r';
        if (run.log[i] == '\r' || run.log[i] == '\n') {
            EXPECT_TRUE(pairedCr || pairedLf) << "a bare line break at " << i;
        }
    }
}

#else

// Without ORVEXD_BINARY these runs show up as a skip instead of disappearing from the results.
TEST(SilentRun, NeedsOrvexd) {
    GTEST_SKIP() << "orvexd is not part of this build";
}

#endif

}  // namespace
