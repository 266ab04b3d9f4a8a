// quorvel over tls:// against a real orvexd serving TLS on 127.0.0.1: the
// server is verified before anything is sent, and neither the password nor
// the session token cross the wire in clear.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/quorvel.h"
#include "quorvel/registry.h"
#include "tests/support/orvexd_fixture.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_pki.h"

// c-ares 1.18 leaks the canonical name of a "localhost" look-up (10 bytes),
// which the host-name case makes; not ours to mend.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
    return "leak:libcares.so\n";
}

namespace {

constexpr char kPassword[] = "Wire-Secret-7f3c91";
constexpr char kProfile[] = R"({
  "users": [{"name": "admin", "password": "Wire-Secret-7f3c91", "groups": ["Administrators"]}],
  "logicalPrinters": [{"name": "A1_print"}],
  "processing": [{"status": "done printing", "seconds": 0}]
})";

// A refused connection must fail at once, not after retrying for long.
constexpr auto kFailureBound = std::chrono::seconds(15);

// Sets (or, with nullopt, removes) the variables the library reads at each
// connect. setenv is not safe while other threads may read the environment,
// and gRPC's threads outlive a connection: so each test sets them once, before
// its first connection, and CTest runs every test in a process of its own.
void SetEnvironment(const std::optional<std::string>& caFile,
                    const std::optional<std::string>& clientCert,
                    const std::optional<std::string>& clientKey) {
    for (const auto& [name, value] :
         {std::pair{"ORVEX_CA_FILE", &caFile}, std::pair{"ORVEX_CLIENT_CERT", &clientCert},
          std::pair{"ORVEX_CLIENT_KEY", &clientKey}}) {
        if (*value) {
            setenv(name, (*value)->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
}

struct Conn {
    QuorvelConnection c = nullptr;
    ~Conn() {
        if (c) {
            INIT_disconnect(c, 0);
        }
    }
};

int Logon(const std::string& host, Conn* out) {
    return INIT_connect(host.c_str(), "admin", kPassword, "", "", "trpc", -1, -1, -1, -1, 0,
                        &out->c, 0);
}

std::string PortOf(const OrvexdProcess& server) {
    return server.address().substr(server.address().rfind(':') + 1);
}

enum class Serving { Plain, Tls, WrongName, ClientCa };

std::vector<std::string> ServerArgs(const TestPki& pki, Serving serving) {
    switch (serving) {
        case Serving::Plain:
            return {};
        case Serving::Tls:
            return {"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()};
        case Serving::WrongName:
            return {"--tls-cert", pki.wrongNameCert(), "--tls-key", pki.wrongNameKey()};
        case Serving::ClientCa:
            return {"--tls-cert",    pki.serverCert(),  "--tls-key",
                    pki.serverKey(), "--tls-client-ca", pki.caCert()};
    }
    return {};
}

// A download of a few blocks, committed: the stream works over the channel.
void DownloadSmallPatch(const Conn& c, const OrvexdProcess& server, const char* document) {
    const std::string data(200000, 'p');
    QuorvelSession d;
    ASSERT_EQ(DL_openSession(c.c, "A1_print", document, "admin", &d, 0), 0);
    ASSERT_EQ(DL_writeBuffer(&d, data.data(), static_cast<int>(data.size()), 0), 0);
    ASSERT_EQ(DL_closeSession(&d, 0), 0);
    bool found = false;
    for (const auto& line : server.journalCalls("DL_closeSession")) {
        if (line.value("document", "") == document) {
            found = true;
            EXPECT_EQ(line.value("bytes", 0u), data.size());
        }
    }
    EXPECT_TRUE(found);
}

// Each test ends the library, and with it the poller thread that held the
// TLS state.
class QuorvelTls : public ::testing::Test {
protected:
    void TearDown() override { quorvel_unload(); }
};

struct WorkingCase {
    const char* name;
    Serving serving;
    const char* host;
    bool clientCertificate;
};

class QuorvelTlsWorking : public QuorvelTls, public ::testing::WithParamInterface<WorkingCase> {};

TEST_P(QuorvelTlsWorking, LogsOnAndDownloadsWhenTheServerIsVerified) {
    const WorkingCase& c = GetParam();
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    OrvexdProcess server(kProfile, ServerArgs(pki, c.serving));
    ASSERT_TRUE(server.running());
    if (c.clientCertificate) {
        SetEnvironment(pki.caCert(), pki.clientCert(), pki.clientKey());
    } else {
        SetEnvironment(pki.caCert(), std::nullopt, std::nullopt);
    }
    Conn conn;
    ASSERT_EQ(Logon(c.host + PortOf(server), &conn), 0);
    DownloadSmallPatch(conn, server, "1-TLS");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuorvelTlsWorking,
    ::testing::Values(WorkingCase{"IpAddress", Serving::Tls, "tls://127.0.0.1:", false},
                      WorkingCase{"HostNameUpperCaseScheme", Serving::Tls,
                                  "  TLS://localhost:", false},
                      WorkingCase{"ClientCertificateRequiredAndGiven", Serving::ClientCa,
                                  "tls://127.0.0.1:", true}),
    [](const ::testing::TestParamInfo<WorkingCase>& info) { return info.param.name; });

// The files a refused case hands the library.
enum class File { None, Ca, OtherCa, Missing, Folder, Empty, NotPem, Broken, ClientKey };

std::optional<std::string> PathOf(const TestPki& pki, File file) {
    switch (file) {
        case File::None:
            return std::nullopt;
        case File::Ca:
            return pki.caCert();
        case File::OtherCa:
            return pki.otherCaCert();
        case File::Missing:
            return pki.dir() + "/missing.pem";
        case File::Folder:
            return pki.dir();
        case File::Empty:
            std::ofstream(pki.dir() + "/empty.pem") << "";
            return pki.dir() + "/empty.pem";
        case File::NotPem:
            std::ofstream(pki.dir() + "/not-pem.txt") << "hello\n";
            return pki.dir() + "/not-pem.txt";
        case File::Broken:
            std::ofstream(pki.dir() + "/broken.pem")
                << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                   "-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n"
                   "bm90IGEga2V5\n-----END PRIVATE KEY-----\n";
            return pki.dir() + "/broken.pem";
        case File::ClientKey:
            return pki.clientKey();
    }
    return std::nullopt;
}

struct RefusedCase {
    const char* name;
    Serving serving;
    const char* scheme;
    File caFile;
    File clientCert;
    File clientKey;
    int cause;         // quorvel_lastConnectCause
    const char* says;  // in its text
};

// The calling thread's latest connect cause and its text.
std::pair<int, std::string> LastCause() {
    int cause = -1;
    char* text = nullptr;
    EXPECT_EQ(quorvel_lastConnectCause(&cause, &text), QUORVEL_OK);
    std::string said = text != nullptr ? text : "";
    quorvel_free(text);
    return {cause, said};
}

class QuorvelTlsRefused : public QuorvelTls, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(QuorvelTlsRefused, FailsAsUnreachableBeforeAnyLogon) {
    const RefusedCase& c = GetParam();
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    OrvexdProcess server(kProfile, ServerArgs(pki, c.serving));
    ASSERT_TRUE(server.running());
    SetEnvironment(PathOf(pki, c.caFile), PathOf(pki, c.clientCert), PathOf(pki, c.clientKey));
    const auto start = std::chrono::steady_clock::now();
    Conn conn;
    EXPECT_EQ(Logon(c.scheme + server.address(), &conn), QUORVEL_UNREACHABLE);
    EXPECT_EQ(conn.c, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFailureBound);
    const auto [cause, text] = LastCause();
    EXPECT_EQ(cause, c.cause) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // No logon reached the server: the password was never taken in.
    EXPECT_TRUE(server.journalCalls("INIT_connect").empty())
        << server.journalCalls("INIT_connect").front().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuorvelTlsRefused,
    ::testing::Values(
        RefusedCase{"ServerSignedByAnotherCa", Serving::Tls, "tls://", File::OtherCa, File::None,
                    File::None, QUORVEL_CAUSE_TLS_VERIFY,
                    "does not verify: unable to get local issuer certificate"},
        RefusedCase{"TestCaIsNotInTheSystemStore", Serving::Tls, "tls://", File::None, File::None,
                    File::None, QUORVEL_CAUSE_TLS_VERIFY, "(system trust store)"},
        RefusedCase{"CertificateForAnotherName", Serving::WrongName, "tls://", File::Ca, File::None,
                    File::None, QUORVEL_CAUSE_TLS_HOST_NAME, "does not name 127.0.0.1"},
        RefusedCase{"PlainClientTlsServer", Serving::Tls, "", File::Ca, File::None, File::None,
                    QUORVEL_CAUSE_PLAIN_ON_TLS, "speaks TLS: give the host as tls://"},
        RefusedCase{"TlsClientPlainServer", Serving::Plain, "tls://", File::Ca, File::None,
                    File::None, QUORVEL_CAUSE_TLS_ON_PLAIN, "speaks plain, not TLS"},
        RefusedCase{"NoClientCertificate", Serving::ClientCa, "tls://", File::Ca, File::None,
                    File::None, QUORVEL_CAUSE_TLS, "refused the handshake"},
        RefusedCase{"ClientKeyWithoutCertificate", Serving::ClientCa, "tls://", File::Ca,
                    File::None, File::ClientKey, QUORVEL_CAUSE_TLS_FILES,
                    "set both ORVEX_CLIENT_CERT and ORVEX_CLIENT_KEY"},
        RefusedCase{"CaFileMissing", Serving::Tls, "tls://", File::Missing, File::None, File::None,
                    QUORVEL_CAUSE_TLS_FILES, "missing.pem: not found"},
        RefusedCase{"CaFileIsAFolder", Serving::Tls, "tls://", File::Folder, File::None, File::None,
                    QUORVEL_CAUSE_TLS_FILES, ": not a regular file"},
        RefusedCase{"CaFileEmpty", Serving::Tls, "tls://", File::Empty, File::None, File::None,
                    QUORVEL_CAUSE_TLS_FILES, "empty.pem: no readable PEM certificate"},
        RefusedCase{"CaFileNotPem", Serving::Tls, "tls://", File::NotPem, File::None, File::None,
                    QUORVEL_CAUSE_TLS_FILES, "not-pem.txt: no readable PEM certificate"},
        RefusedCase{"CaFileWithABrokenCertificate", Serving::Tls, "tls://", File::Broken,
                    File::None, File::None, QUORVEL_CAUSE_TLS_FILES, "ORVEX_CA_FILE"},
        RefusedCase{"ClientCertificateFileMissing", Serving::ClientCa, "tls://", File::Ca,
                    File::Missing, File::ClientKey, QUORVEL_CAUSE_TLS_FILES, "ORVEX_CLIENT_CERT"},
        RefusedCase{"BrokenClientCertificateAndKey", Serving::ClientCa, "tls://", File::Ca,
                    File::Broken, File::Broken, QUORVEL_CAUSE_TLS_FILES,
                    "broken.pem: no readable PEM certificate"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

std::string Hexdump(const std::string& bytes, size_t limit) {
    std::string text;
    char line[128];
    for (size_t at = 0; at < std::min(bytes.size(), limit); at += 16) {
        int n = std::snprintf(line, sizeof line, "%08zx ", at);
        std::string ascii;
        for (size_t i = at; i < at + 16; ++i) {
            if (i < bytes.size()) {
                const auto byte = static_cast<unsigned char>(bytes[i]);
                n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", byte);
                ascii += (byte >= 0x20 && byte < 0x7f) ? static_cast<char>(byte) : '.';
            } else {
                n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "   ");
            }
        }
        text += std::string(line) + "  |" + ascii + "|\n";
    }
    return text;
}

// What a listener between client and server sees of a logon and one call.
// The plain run proves the relay sees the wire: there both secrets show.
// With ORVEX_CAPTURE_DIR set, the recordings and a hexdump are left there.
TEST_F(QuorvelTls, WireCarriesNeitherPasswordNorTokenInClear) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    SetEnvironment(pki.caCert(), std::nullopt, std::nullopt);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        OrvexdProcess server(kProfile, ServerArgs(pki, tls ? Serving::Tls : Serving::Plain));
        ASSERT_TRUE(server.running());
        TcpRelay relay(std::stoi(PortOf(server)));
        ASSERT_TRUE(relay.ok());
        std::string token;
        {
            Conn conn;
            const std::string host =
                std::string(tls ? "tls://" : "") + "127.0.0.1:" + std::to_string(relay.port());
            ASSERT_EQ(Logon(host, &conn), 0);
            std::shared_ptr<quorvel::Connection> connection;
            ASSERT_EQ(quorvel::Registry::Instance().FindConnection(conn.c, &connection), 0);
            token = connection->token();
            // A call that carries the token to the server.
            QuorvelSession j;
            ASSERT_EQ(JOBM_openSession(conn.c, &j, 0), 0);
            EXPECT_EQ(JOBM_closeSession(&j, 0), 0);
        }
        ASSERT_GE(token.size(), 16u);
        const std::string sent = relay.clientBytes();
        const std::string answered = relay.serverBytes();
        ASSERT_FALSE(sent.empty());
        ASSERT_FALSE(answered.empty());
        if (const char* dir = std::getenv("ORVEX_CAPTURE_DIR")) {
            const std::string base = std::string(dir) + (tls ? "/tls" : "/plain");
            std::ofstream(base + "-client.bin", std::ios::binary) << sent;
            std::ofstream(base + "-server.bin", std::ios::binary) << answered;
            std::ofstream(base + ".txt") << "client to server, first bytes:\n"
                                         << Hexdump(sent, 256) << "server to client, first bytes:\n"
                                         << Hexdump(answered, 256);
        }
        if (tls) {
            // A TLS handshake record opens each direction.
            EXPECT_EQ(sent.substr(0, 2), std::string("\x16\x03", 2));
            EXPECT_EQ(answered.substr(0, 2), std::string("\x16\x03", 2));
            EXPECT_EQ(sent.find(kPassword), std::string::npos);
            EXPECT_EQ(sent.find(token), std::string::npos);
            EXPECT_EQ(answered.find(token), std::string::npos);
        } else {
            EXPECT_NE(sent.find(kPassword), std::string::npos);
            EXPECT_NE(sent.find(token), std::string::npos);
            EXPECT_NE(answered.find(token), std::string::npos);
        }
    }
}

// A port that nobody listens on: bound, then closed again.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The causes that have nothing to do with TLS, each from a real peer (or
// none): the text names the host, and a connect that works clears the cause.
TEST_F(QuorvelTls, EveryOtherConnectFailureSaysWhy) {
    SetEnvironment(std::nullopt, std::nullopt, std::nullopt);
    // A listener that never accepts: the kernel completes the handshake,
    // nobody ever answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silentHost = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string closedHost = "127.0.0.1:" + std::to_string(FreePort());
    const struct {
        std::string host;
        int status;
        int cause;
        std::string says;
    } cases[] = {
        {closedHost, QUORVEL_UNREACHABLE, QUORVEL_CAUSE_REFUSED,
         "connection refused by " + closedHost},
        {"no-such-host.invalid:9130", QUORVEL_UNREACHABLE, QUORVEL_CAUSE_NAME_NOT_FOUND,
         "the name no-such-host.invalid "},
        {silentHost, QUORVEL_UNREACHABLE, QUORVEL_CAUSE_TIMED_OUT, "no answer from " + silentHost},
        {"tls://tls://x", QUORVEL_INVALID_ARGUMENT, QUORVEL_CAUSE_INVALID_HOST, "HOST[:PORT]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto start = std::chrono::steady_clock::now();
        QuorvelConnection conn = nullptr;
        EXPECT_EQ(OXRM_connect2(c.host.c_str(), "a", "a", "key", /*timeout=*/1, 1, &conn, 0),
                  c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kFailureBound);
        const auto [cause, text] = LastCause();
        EXPECT_EQ(cause, c.cause) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    ::close(silent);

    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Conn conn;
    ASSERT_EQ(Logon(server.address(), &conn), QUORVEL_OK);
    EXPECT_EQ(LastCause(), std::make_pair(QUORVEL_CAUSE_NONE, std::string()));
}

}  // namespace
