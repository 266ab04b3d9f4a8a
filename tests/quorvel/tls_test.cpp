// quorvel over tls:// against a real orvexd serving TLS on 127.0.0.1: the
// server is verified before anything is sent, and neither the password nor
// the session token cross the wire in clear.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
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

// Sets (or, with nullopt, removes) environment variables, restoring them at the end.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            Set(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            Set(name.c_str(), value);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void Set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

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

TEST_F(QuorvelTls, LogsOnAndDownloadsWhenTheServerIsVerified) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    struct Case {
        const char* name;
        Serving serving;
        const char* host;
        bool clientCertificate;
    };
    const Case cases[] = {
        {"IP address", Serving::Tls, "tls://127.0.0.1:", false},
        {"host name, upper-case scheme", Serving::Tls, "  TLS://localhost:", false},
        {"client certificate required and given", Serving::ClientCa, "tls://127.0.0.1:", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexdProcess server(kProfile, ServerArgs(pki, c.serving));
        ASSERT_TRUE(server.running());
        std::optional<std::string> cert, key;
        if (c.clientCertificate) {
            cert = pki.clientCert();
            key = pki.clientKey();
        }
        ScopedEnv env{{"ORVEX_CA_FILE", pki.caCert()},
                      {"ORVEX_CLIENT_CERT", cert},
                      {"ORVEX_CLIENT_KEY", key}};
        Conn conn;
        ASSERT_EQ(Logon(c.host + PortOf(server), &conn), 0);
        DownloadSmallPatch(conn, server, "1-TLS");
    }
}

TEST_F(QuorvelTls, UnverifiedOrMismatchedPeersFailAsUnreachable) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    std::map<Serving, std::unique_ptr<OrvexdProcess>> servers;
    for (Serving serving : {Serving::Plain, Serving::Tls, Serving::WrongName, Serving::ClientCa}) {
        servers[serving] = std::make_unique<OrvexdProcess>(kProfile, ServerArgs(pki, serving));
        ASSERT_TRUE(servers[serving]->running());
    }
    const std::string notPem = pki.dir() + "/not-pem.txt";
    std::ofstream(notPem) << "hello\n";
    const std::string empty = pki.dir() + "/empty.pem";
    std::ofstream(empty) << "";
    const std::string broken = pki.dir() + "/broken.pem";
    std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                             "-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n"
                             "bm90IGEga2V5\n-----END PRIVATE KEY-----\n";

    struct Case {
        const char* name;
        Serving serving;
        const char* scheme;
        std::optional<std::string> caFile;
        std::optional<std::string> clientCert;
        std::optional<std::string> clientKey;
    };
    const Case cases[] = {
        {"server signed by another CA", Serving::Tls, "tls://", pki.otherCaCert(), {}, {}},
        {"test CA is not in the system store", Serving::Tls, "tls://", std::nullopt, {}, {}},
        {"certificate for another name", Serving::WrongName, "tls://", pki.caCert(), {}, {}},
        {"plain client, TLS server", Serving::Tls, "", pki.caCert(), {}, {}},
        {"TLS client, plain server", Serving::Plain, "tls://", pki.caCert(), {}, {}},
        {"no client certificate", Serving::ClientCa, "tls://", pki.caCert(), {}, {}},
        {"client key without certificate",
         Serving::ClientCa,
         "tls://",
         pki.caCert(),
         {},
         pki.clientKey()},
        {"CA file missing", Serving::Tls, "tls://", pki.dir() + "/missing.pem", {}, {}},
        {"CA file is a folder", Serving::Tls, "tls://", pki.dir(), {}, {}},
        {"CA file empty", Serving::Tls, "tls://", empty, {}, {}},
        {"CA file not PEM", Serving::Tls, "tls://", notPem, {}, {}},
        {"CA file with a broken certificate", Serving::Tls, "tls://", broken, {}, {}},
        {"client certificate file missing", Serving::ClientCa, "tls://", pki.caCert(),
         pki.dir() + "/missing.pem", pki.clientKey()},
        {"broken client certificate and key", Serving::ClientCa, "tls://", pki.caCert(), broken,
         broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env{{"ORVEX_CA_FILE", c.caFile},
                      {"ORVEX_CLIENT_CERT", c.clientCert},
                      {"ORVEX_CLIENT_KEY", c.clientKey}};
        const std::string host = c.scheme + servers[c.serving]->address();
        const auto start = std::chrono::steady_clock::now();
        Conn conn;
        EXPECT_EQ(Logon(host, &conn), QUORVEL_UNREACHABLE);
        EXPECT_EQ(conn.c, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kFailureBound);
    }
    // No logon reached a server: the password was never taken in.
    for (const auto& [serving, server] : servers) {
        EXPECT_TRUE(server->journalCalls("INIT_connect").empty())
            << server->journalCalls("INIT_connect").front().dump();
    }
}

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
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        OrvexdProcess server(kProfile, ServerArgs(pki, tls ? Serving::Tls : Serving::Plain));
        ASSERT_TRUE(server.running());
        TcpRelay relay(std::stoi(PortOf(server)));
        ASSERT_TRUE(relay.ok());
        ScopedEnv env{{"ORVEX_CA_FILE", pki.caCert()},
                      {"ORVEX_CLIENT_CERT", std::nullopt},
                      {"ORVEX_CLIENT_KEY", std::nullopt}};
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

}  // namespace
