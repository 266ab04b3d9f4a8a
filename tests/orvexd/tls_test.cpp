// orvexd's TLS options: every bad combination or file ends it with code 2
// and a message naming the option and the file, before it listens.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/orvexd_fixture.h"
#include "tests/support/test_pki.h"

namespace {

TEST(OrvexdTls, BadOptionsOrFilesEndTheServerWithCodeTwo) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    const std::string missing = pki.dir() + "/missing.pem";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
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
        SCOPED_TRACE(c.message);
        std::string err;
        EXPECT_EQ(OrvexdProcess::RunToExit("{}", &err, c.args), 2);
        EXPECT_NE(err.find("orvexd: " + c.message + "\n"), std::string::npos) << err;
        // The key's contents never show in a message.
        EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos) << err;
    }
}

// A self-signed P-256 certificate valid from `fromDays` to `toDays` (days
// from now), and its key: dir/NAME.pem and dir/NAME.key.
bool WriteCertificate(const std::string& dir, const std::string& name, long fromDays, long toDays) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
        return false;
    }
    constexpr long kDay = 24 * 60 * 60;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * kDay);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * kDay);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return false;
    }
    FILE* pem = std::fopen((dir + "/" + name + ".pem").c_str(), "w");
    FILE* keyFile = std::fopen((dir + "/" + name + ".key").c_str(), "w");
    const bool written =
        pem != nullptr && keyFile != nullptr && PEM_write_X509(pem, cert.get()) == 1 &&
        PEM_write_PrivateKey(keyFile, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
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
        const char* said;  // none: nothing
    };
    const Case cases[] = {
        {"valid", -1, 30, nullptr},
        {"expired", -30, -1, "the certificate expired on "},
        {"future", 2, 30, "the certificate is not valid before "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteCertificate(pki.dir(), c.name, c.fromDays, c.toDays));
        const std::string cert = pki.dir() + "/" + c.name + ".pem";
        OrvexdProcess server("{}",
                             {"--tls-cert", cert, "--tls-key", pki.dir() + "/" + c.name + ".key"});
        ASSERT_TRUE(server.running());
        const std::string err = server.stderrText();
        if (c.said == nullptr) {
            EXPECT_EQ(err.find("warning"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("orvexd: warning: --tls-cert " + cert + ": " + c.said),
                      std::string::npos)
                << err;
        }
    }
}

}  // namespace
