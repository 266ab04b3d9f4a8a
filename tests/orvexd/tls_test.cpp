// orvexd's TLS options: every bad combination or file ends it with code 2
// and a message naming the option and the file, before it listens.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/orvexd_fixture.h"
#include "tests/support/test_pki.h"

namespace {

// Each case gives orvexd one bad TLS argument list and the exact text expected after the "orvexd:
// " prefix on its standard error.
TEST(OrvexdTls, BadOptionsOrFilesEndTheServerWithCodeTwo) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    // A path under the PKI folder that the not-found cases name as absent, for both --tls-cert and
    // --tls-client-ca.
    const std::string missing = pki.dir() + "/missing.pem";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Cases are grouped by what goes wrong: unpaired options, then a path that is absent or a
    // folder, then files with the wrong PEM contents, then a key that does not match, then a bad
    // client CA, and last an option with no value.
    const Case cases[] = {
        {{"--tls-cert", pki.serverCert()}, "--tls-cert and --tls-key go together"},
        {{"--tls-key", pki.serverKey()}, "--tls-cert and --tls-key go together"},
        {{"--tls-client-ca", pki.caCert()}, "--tls-client-ca needs --tls-cert and --tls-key"},
        {{"--tls-cert", missing, "--tls-key", pki.serverKey()},
         "--tls-cert " + missing + ": not found"},
        {{"--tls-cert", pki.serverCert(), "--tls-key", pki.dir()},
         "--tls-key " + pki.dir() + ": not a regular file"},
        {{"--tls-cert", pki.serverKey(), "--tls-key", pki.serverKey()},
         "--tls-cert " + pki.serverKey() + ": no PEM certificate"},
        {{"--tls-cert", pki.serverCert(), "--tls-key", pki.serverCert()},
         "--tls-key " + pki.serverCert() + ": no unencrypted PEM private key"},
        // Never a passphrase prompt: orvexd runs unattended.
        {{"--tls-cert", pki.serverCert(), "--tls-key", pki.encryptedServerKey()},
         "--tls-key " + pki.encryptedServerKey() + ": no unencrypted PEM private key"},
        {{"--tls-cert", pki.serverCert(), "--tls-key", pki.wrongNameKey()},
         "--tls-key " + pki.wrongNameKey() + ": not the key of the --tls-cert certificate"},
        {{"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey(), "--tls-client-ca", missing},
         "--tls-client-ca " + missing + ": not found"},
        {{"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey(), "--tls-client-ca",
          pki.serverKey()},
         "--tls-client-ca " + pki.serverKey() + ": no PEM certificate"},
        {{"--tls-cert", pki.serverCert(), "--tls-key"}, "missing value after --tls-key"},
    };
    for (const Case& c : cases) {
        // Labels any failure below with the case's message, so one failing case among twelve can
        // be told apart.
        SCOPED_TRACE(c.message);
        std::string err;
        // With an empty JSON config, only the TLS arguments can make the run fail, and each must
        // end with exit code 2.
        EXPECT_EQ(OrvexdProcess::RunToExit("{}", &err, c.args), 2);
        // The prefix and the trailing newline are part of the search, so the message must match
        // whole up to the end of its line, not just occur inside a longer one.
        EXPECT_NE(err.find("orvexd: " + c.message + "\n"), std::string::npos) << err;
        // The key's contents never show in a message.
        EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos) << err;
    }
}

// A self-signed P-256 certificate valid from `fromDays` to `toDays` (days
// from now), and its key: dir/NAME.pem and dir/NAME.key.
bool WriteCertificate(const std::string& dir, const std::string& name, long fromDays, long toDays) {
    // EVP_EC_gen spelt out: the macro casts the curve's const away.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256")), EVP_PKEY_free);
    // Both objects free themselves through their deleters on every return path, including the
    // early false returns.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
        return false;
    }
    constexpr long kDay = 24 * 60 * 60;
    // Version field 2 is X.509 v3, because the field counts from zero.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Offsets are in seconds from now: for the expired case, -30 and -1 days put notBefore 30 days
    // back and notAfter one day back.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * kDay);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * kDay);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, so it is self-signed.
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return false;
    }
    FILE* pem = std::fopen((dir + "/" + name + ".pem").c_str(), "w");
    FILE* keyFile = std::fopen((dir + "/" + name + ".key").c_str(), "w");
    // Evaluation stops at the first failure, so nothing is written if either fopen failed; the key
    // is written with no cipher, so it has no passphrase.
    const bool written =
        pem != nullptr && keyFile != nullptr && PEM_write_X509(pem, cert.get()) == 1 &&
        PEM_write_PrivateKey(keyFile, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Either file is closed if it was opened, whatever the outcome of the writes.
    for (FILE* f : {pem, keyFile}) {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    return written;
}

// A certificate clients will refuse is served all the same, but orvexd says
// so at its start; a valid one starts without a word about it.
TEST(OrvexdTls, CertificateOutsideItsValidityIsSaidAtStart) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    struct Case {
        const char* name;
        long fromDays, toDays;
        // Only the start of the warning is fixed, because a date follows it.
        const char* said;  // none: nothing
    };
    const Case cases[] = {
        {"valid", -1, 30, nullptr},
        {"expired", -30, -1, "the certificate expired on "},
        {"future", 2, 30, "the certificate is not valid before "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own NAME.pem and NAME.key, so the three cases never share files.
        ASSERT_TRUE(WriteCertificate(pki.dir(), c.name, c.fromDays, c.toDays));
        const std::string cert = pki.dir() + "/" + c.name + ".pem";
        OrvexdProcess server("{}",
                             {"--tls-cert", cert, "--tls-key", pki.dir() + "/" + c.name + ".key"});
        // Even the expired and not-yet-valid certificates must leave the server running, not stop
        // it.
        ASSERT_TRUE(server.running());
        const std::string err = server.stderrText();
        if (c.said == nullptr) {
            // The valid case fails on any warning at all, not only on one about the certificate.
            EXPECT_EQ(err.find("warning"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("orvexd: warning: --tls-cert " + cert + ": " + c.said),
                      std::string::npos)
                << err;
        }
    }
}

// Resident size of a process in KiB; 0 when it cannot be read.
long ResidentKiB(pid_t pid) {
    // Reads the kernel's per-process status file; if it cannot be opened, getline fails at once
    // and the function returns 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; strtol skips the spaces and stops at " kB", so
            // "VmRSS:   52340 kB" gives 52340.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// Many TLS connections at once, each ending after its handshake, leave the
// server's heap large; once no download runs, the server gives it back.
TEST(OrvexdTls, MemoryOfManyHandshakesGoesBackWhenIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps the heap itself";
#endif
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    OrvexdProcess server("{}", {"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()});
    ASSERT_TRUE(server.running());
    const int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));
    const long before = ResidentKiB(server.pid());
    ASSERT_GT(before, 0);

    constexpr int kConnections = 1500;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Each held connection uses one descriptor, so the soft limit is raised to 1600 when lower,
    // but never above the hard limit.
    if (limit.rlim_cur < kConnections + 100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kConnections + 100);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    ASSERT_TRUE(context);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    // Every handshake offers the same ALPN list, so every connection follows the same server path.
    SSL_CTX_set_alpn_protos(context.get(), kAlpn, sizeof kAlpn);
    struct Connection {
        int fd = -1;
        SSL* tls = nullptr;
    };
    std::vector<Connection> held;
    held.reserve(kConnections);
    int handshakes = 0;
    // Connections are opened one after another and all kept open, so the server holds every one of
    // them at the same time; a failed socket or connect ends the loop early.
    for (int n = 0; n < kConnections; ++n) {
        Connection c;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
            break;
        }
        c.tls = SSL_new(context.get());
        SSL_set_fd(c.tls, c.fd);
        // The socket is blocking, so SSL_connect returns only once the handshake has finished or
        // failed; failed handshakes are still held but not counted.
        handshakes += SSL_connect(c.tls) == 1 ? 1 : 0;
        held.push_back(c);
    }
    // Measured while all connections are still open, so this is the high point; it is used only in
    // the printed report.
    const long peak = ResidentKiB(server.pid());
    for (const Connection& c : held) {
        SSL_free(c.tls);
        ::close(c.fd);
    }
    // Requires at least 1000 handshakes, so a low descriptor limit or refused connects cannot pass
    // with only a few.
    EXPECT_GE(handshakes, 1000);

    // Given back within a few seconds of idling; before, it stayed at the peak.
    long after = 0;
    // Polls up to 150 times at 100 ms, about 15 seconds, and stops once residence is within 40 MiB
    // of the idle figure.
    for (int wait = 0; wait < 150; ++wait) {
        after = ResidentKiB(server.pid());
        if (after < before + 40 * 1024) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("resident KiB: idle %ld, with %d handshakes %ld, after %ld\n", before, handshakes,
                peak, after);
    EXPECT_LT(after, before + 40 * 1024);
    // The server must also still be running after the client side closed all its connections at
    // once.
    EXPECT_TRUE(server.running());
}

}  // namespace
