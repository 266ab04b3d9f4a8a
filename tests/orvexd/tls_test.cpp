// orvexd's TLS options: every bad combination or file ends it with code 2
// and a message naming the option and the file, before it listens.
#include <gtest/gtest.h>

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

}  // namespace
