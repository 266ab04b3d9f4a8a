// Connection, logon and server facts against a real orvexd.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "server/connection.h"
#include "server/server_facts.h"

#ifdef ORVEXD_BINARY
#include <nlohmann/json.hpp>

#include "tests/support/orvexd_fixture.h"
#include "tests/support/test_data.h"
#endif

using core::Code;
using core::CreatePatchContext;
using core::PatchContext;
using core::RunMode;
using core::ServerFacts;
using core::ServerSession;
using server::CloseServerConnection;
using server::ConnectToServer;
using server::DoServerConnection;

namespace {

#ifdef ORVEXD_BINARY

using nlohmann::json;
using Ids = std::vector<std::string>;

// The defaults give result 0 against an unmodified ServerFactsProfile, as the Administrator case
// shows. Cases change single fields through designated initializers.
struct Logon {
    std::string user = "admin";
    std::string password = "secret";
    std::string productId = "FAMILY-X1";
    std::string oxrSystem = "2.0-15";
    bool local = false;
};

// Builds a context from the logon and runs DoServerConnection once. The result goes to code, while
// the context is returned even on failure, so callers can check its connection and must still
// close it.
std::unique_ptr<PatchContext> Connect(const OrvexdProcess& server, const Logon& logon, int* code) {
    auto context = CreatePatchContext();
    context->runMode = RunMode::Wizard;  // one attempt: nothing here waits for a retry
    ServerSession& session = *context->server;
    session.hostName = server.address();
    session.userName = logon.user;
    session.password = logon.password;
    session.localConnection = logon.local ? 1 : 0;
    context->productId = logon.productId;
    context->oxrSystem = logon.oxrSystem;
    *code = Code(DoServerConnection(*context));
    return context;
}

// rfind with position 0 only tests whether the call name starts with prefix. Journal lines without
// a call yield an empty name, which matches only an empty prefix.
bool Called(const OrvexdProcess& server, const std::string& prefix) {
    for (const json& line : server.journalLines()) {
        if (line.value("call", "").rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A profile entry naming a call and the status given for it in the server's profile.
json Fault(const char* call, int status) {
    return json{{"call", call}, {"status", status}};
}

// profile edits a copy of ServerFactsProfile before the server starts, logon is passed to Connect,
// and code is the result DoServerConnection must give.
struct CodeCase {
    const char* name;
    std::function<void(json&)> profile;
    Logon logon;
    int code;
};

// The expected results are: 2 when connecting or opening the job session fails, 3 for a refused
// logon, 4 for no user, 5 for an empty product name, and 6 for another product or version. Facts
// that can't be read give 1, 8, 9 or 10, and a user other than the administrator gives 13. Version
// and user name are expected to compare case-sensitively. Without user authentication, admin needs
// no password, and the local road succeeds with an empty password.
const CodeCase kCodes[] = {
    {"Administrator", [](json&) {}, {}, 0},
    {"ConnectRefused", [](json& p) { p["faults"] = {Fault("OXRM_connect2", -1)}; }, {}, 2},
    {"JobSessionRefused", [](json& p) { p["faults"] = {Fault("JOBM_openSession", -1)}; }, {}, 2},
    {"WrongPassword", [](json&) {}, {.password = "wrong"}, 3},
    {"UnknownUser", [](json&) {}, {.user = "nobody"}, 3},
    {"NoUser", [](json&) {}, {.user = ""}, 4},
    {"EmptyProductName",
     [](json& p) { p["files"]["/not-scsi0/persist/product.name"] = ""; },
     {},
     5},
    {"OtherProduct", [](json&) {}, {.productId = "FAMILY-Y"}, 6},
    {"SystemVersionDiffersInCase",
     [](json& p) { p["dictionary"]["XJ7_SYSTEM"]["OXRSYSVER"] = "2.0a"; },
     {.oxrSystem = "2.0A-15"},
     6},
    {"AttributesUnavailable",
     [](json& p) { p["faults"] = {Fault("ATTR_openSession", -1)}; },
     {},
     1},
    {"PatchInfoUnreadable",
     [](json& p) {
         // The match narrows the fault to length requests for that one path, so other file reads
         // still go through.
         p["faults"] = {{{"call", "FT_getFileLength"},
                         {"match", {{"path", "/not-scsi0/persist/patchInfo"}}},
                         {"status", -1}}};
     },
     {},
     8},
    {"PatchInfoIsAFolder",  // a read error, not a server without patches
     [](json& p) {
         // patchInfo becomes a folder holding one file. The expected 8 means a folder is read as
         // an error, unlike a missing file, which gives 0 in
         // MissingInstalledPatchFileAndOpenGates.
         p["files"].erase("/not-scsi0/persist/patchInfo");
         p["files"]["/not-scsi0/persist/patchInfo/inside"] = "1-AAA\r\n";
     },
     {},
     8},
    {"PatchInfoTooLarge",
     [](json& p) {
         // One byte past 1 MiB, 1048577 bytes, which must be refused with 8.
         p["files"]["/not-scsi0/persist/patchInfo"] = std::string(1024 * 1024 + 1, 'A');
     },
     {},
     8},
    {"NoDeviceInfo", [](json& p) { p["faults"] = {Fault("DEV_getInfo", -1)}; }, {}, 9},
    {"OversizedDeviceName", [](json& p) { p["deviceName"] = std::string(5000, 'D'); }, {}, 9},
    {"NoLogicalPrinters", [](json& p) { p["faults"] = {Fault("LP_openSession", -1)}; }, {}, 10},
    {"NotAdministrator", [](json&) {}, {.user = "jane", .password = "pw"}, 13},
    {"NoUserAuthenticationAdmin",
     [](json& p) { p["userAuthentication"] = false; },
     {.password = ""},
     0},
    {"NoUserAuthenticationCapitalAdmin",
     [](json& p) { p["userAuthentication"] = false; },
     {.user = "Admin"},
     13},
    {"LocalRoadNeedsNoLogon", [](json&) {}, {.user = "jane", .password = "", .local = true}, 0},
};

class DoServerConnectionCodes : public testing::TestWithParam<CodeCase> {};

// Makes gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case starts its own server. A failed logon must leave no connection behind, and the close
// at the end runs either way.
TEST_P(DoServerConnectionCodes, ResultFromTheServer) {
    const CodeCase& c = GetParam();
    json profile = ServerFactsProfile();
    c.profile(profile);
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    int code = -1;
    auto context = Connect(server, c.logon, &code);
    EXPECT_EQ(code, c.code);
    if (code != 0) {
        EXPECT_EQ(context->server->connection, nullptr);
    }
    CloseServerConnection(context->server.get());
}

// The case names become test names, so they must stay unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(Profiles, DoServerConnectionCodes, testing::ValuesIn(kCodes),
                         [](const testing::TestParamInfo<CodeCase>& info) {
                             return std::string(info.param.name);
                         });

// Every fact the profile supplies must land in the session after a single successful logon on the
// non-local road.
TEST(ServerFacts, GatheredFromTheServer) {
    OrvexdProcess server(ServerFactsProfile().dump());
    ASSERT_TRUE(server.running());
    int code = -1;
    auto context = Connect(server, {}, &code);
    ASSERT_EQ(code, 0);
    const ServerSession& session = *context->server;
    EXPECT_EQ(session.serverName, "Orvex-A1");
    EXPECT_EQ(session.systemName, "OXR-SYS-7");
    EXPECT_EQ(session.deviceName, "PressLine 900");
    EXPECT_EQ(session.logicalPrinters, (Ids{"A1_print", "A1_hold", "A1_patch"}));
    EXPECT_EQ(session.pcFileName, "X100");
    // product.name lives only under "persist": the first two places are asked in vain.
    EXPECT_EQ(session.productNameText, "model FAMILY-X1 rev 2");
    EXPECT_EQ(session.installedPatches, (Ids{"1-ABC", "2-DEF"}));
    // The non-local road authenticates, so the journal must hold a call starting with AUTH_.
    EXPECT_TRUE(Called(server, "AUTH_"));
    CloseServerConnection(context->server.get());
    EXPECT_EQ(context->server->connection, nullptr);
}

// A second DoServerConnection on the same context must close the first connection exactly once,
// counted as INIT_disconnect before the final close. It must also replace the lists rather than
// append to them, so each still holds the profile's entries once.
TEST(DoServerConnection, LoggingOnAgainReplacesTheEarlierConnection) {
    OrvexdProcess server(ServerFactsProfile().dump());
    ASSERT_TRUE(server.running());
    int code = -1;
    auto context = Connect(server, {}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(Code(DoServerConnection(*context)), 0);
    const ServerSession& session = *context->server;
    EXPECT_EQ(session.logicalPrinters, (Ids{"A1_print", "A1_hold", "A1_patch"}));
    EXPECT_EQ(session.installedPatches, (Ids{"1-ABC", "2-DEF"}));
    int disconnects = 0;
    for (const json& line : server.journalLines()) {
        disconnects += line.value("call", "") == "INIT_disconnect" ? 1 : 0;
    }
    EXPECT_EQ(disconnects, 1);
    CloseServerConnection(context->server.get());
}

// A silent run logs on once: after that its password is gone from memory.
// The wizard keeps it, for it may log on again after Back.
TEST(DoServerConnection, OnlyTheSilentRunForgetsThePassword) {
    // Each case has its own context against the one server. kept is the password left in the
    // session afterwards: empty for both silent runs whatever their result, and unchanged for the
    // wizard.
    OrvexdProcess server(ServerFactsProfile().dump());
    ASSERT_TRUE(server.running());
    const struct {
        RunMode mode;
        const char* password;
        int code;
        const char* kept;
    } cases[] = {
        {RunMode::Silent, "secret", 0, ""},
        {RunMode::Silent, "wrong", 3, ""},
        {RunMode::Wizard, "secret", 0, "secret"},
        {RunMode::Wizard, "wrong", 3, "wrong"},
    };
    for (const auto& c : cases) {
        auto context = CreatePatchContext();
        context->runMode = c.mode;
        ServerSession& session = *context->server;
        session.hostName = server.address();
        session.userName = "admin";
        session.password = c.password;
        session.connectTimeoutMinutes = 0;
        context->productId = "FAMILY-X1";
        EXPECT_EQ(Code(DoServerConnection(*context)), c.code) << c.password;
        EXPECT_EQ(session.password, c.kept) << static_cast<int>(c.mode) << " " << c.password;
        CloseServerConnection(&session);
    }
}

// A PATCHFILENAME under "/scsi0" is read from the same path under "/not-scsi0", giving 9-MOVED.
// Other paths, including the upper-case "/SCSI0", fall back to the persist patchInfo. A quote at
// either end of PCFileName is dropped, while a lone quote stays as it is.
TEST(ServerFacts, PatchFileNameAndOddValues) {
    const struct {
        const char* patchFileName;
        const char* pcFileName;
        Ids installed;
        std::string pcExpected;
    } cases[] = {
        {"/scsi0/data/pi.txt", "\"", {"9-MOVED"}, "\""},
        {"/other/pi.txt", "\"X200", {"1-DEFAULT"}, "X200"},
        {"/SCSI0/data/pi.txt", "X300\"", {"1-DEFAULT"}, "X300"},
    };
    for (const auto& c : cases) {
        json profile = ServerFactsProfile();
        profile["attributes"]["PATCHFILENAME"] = c.patchFileName;
        profile["attributes"]["PCFileName"] = c.pcFileName;
        profile["files"]["/not-scsi0/persist/patchInfo"] = "1-DEFAULT\r\n";
        profile["files"]["/not-scsi0/data/pi.txt"] = "9-MOVED";
        OrvexdProcess server(profile.dump());
        ASSERT_TRUE(server.running());
        int code = -1;
        auto context = Connect(server, {}, &code);
        ASSERT_EQ(code, 0) << c.patchFileName;
        EXPECT_EQ(context->server->installedPatches, c.installed) << c.patchFileName;
        EXPECT_EQ(context->server->pcFileName, c.pcExpected) << c.pcFileName;
        CloseServerConnection(context->server.get());
    }
}

// With no patchInfo the installed list is empty, yet the logon still succeeds; the product name
// text is expected to be empty too.
TEST(ServerFacts, MissingInstalledPatchFileAndOpenGates) {
    json profile = ServerFactsProfile();
    profile["files"].erase("/not-scsi0/persist/patchInfo");
    profile["dictionary"] = json::object();
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    int code = -1;
    // No dictionary: the version gate is open; no package product: no product check.
    auto context = Connect(server, {.productId = "", .oxrSystem = "9.9-99"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(context->server->installedPatches.empty());
    EXPECT_TRUE(context->server->productNameText.empty());
    CloseServerConnection(context->server.get());
}

// descriptorProducts takes the place of productId in the product check: FAMILY-Y gives 6 even
// though productId FAMILY-X1 alone gives 0.
TEST(ServerFacts, DescriptorProductsOutrankTheProductId) {
    OrvexdProcess server(ServerFactsProfile().dump());
    ASSERT_TRUE(server.running());
    // An empty ID is in every product text.
    for (const auto& [family, expected] :
         {std::pair{"FAMILY-Y", 6}, std::pair{"FAMILY-X1", 0}, std::pair{"", 0}}) {
        auto context = CreatePatchContext();
        ServerSession& session = *context->server;
        session.hostName = server.address();
        session.userName = "admin";
        session.password = "secret";
        context->productId = "FAMILY-X1";
        context->descriptorProducts = {{family, {}}};
        EXPECT_EQ(Code(DoServerConnection(*context)), expected) << family;
        CloseServerConnection(context->server.get());
    }
}

// The local road must make no AUTH_ call, yet closing still calls INIT_disconnectFromServer.
TEST(ConnectToServer, LocalRoadMakesNoAuthenticationCall) {
    OrvexdProcess server(ServerFactsProfile().dump());
    ASSERT_TRUE(server.running());
    int code = -1;
    auto context = Connect(server, {.local = true}, &code);
    EXPECT_EQ(code, 0);
    CloseServerConnection(context->server.get());
    EXPECT_FALSE(Called(server, "AUTH_"));
    EXPECT_TRUE(Called(server, "INIT_disconnectFromServer"));
}

// A refused password gives 3 and must leave no connection. The journal's last call is
// INIT_disconnect, so the connection opened for the logon was closed again.
TEST(ConnectToServer, RefusedLogonClosesItsConnection) {
    OrvexdProcess server(ServerFactsProfile().dump());
    ASSERT_TRUE(server.running());
    ServerSession session;
    session.hostName = server.address();
    session.userName = "admin";
    session.password = "wrong";
    EXPECT_EQ(Code(ConnectToServer(session, RunMode::Wizard)), 3);
    EXPECT_EQ(session.connection, nullptr);
    const std::vector<json> journal = server.journalLines();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().value("call", ""), "INIT_disconnect");
}

#else

// Without ORVEXD_BINARY none of the server tests are built, and this test only reports the suite
// as skipped.
TEST(ServerBacked, NeedsOrvexd) {
    GTEST_SKIP() << "orvexd is not part of this build";
}

#endif

}  // namespace
