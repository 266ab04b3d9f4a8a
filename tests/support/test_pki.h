// Certificates for TLS tests, made at test time with the openssl command
// into a temporary folder (removed with the object):
//
//   TestPki pki;                          // a failure is reported to GoogleTest
//   ASSERT_TRUE(pki.ok());
//   OrvexdProcess server(profile, {"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()});
//
// caCert() signs the server certificate (subjectAltName IP:127.0.0.1 and
// DNS:localhost), a certificate for "elsewhere.example" only, and a client
// certificate; otherCaCert() is an unrelated CA that signed nothing we use.
// Keys are P-256, unencrypted but for encryptedServerKey().
#pragma once

#include <string>

class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    std::string caCert() const { return dir_ + "/ca.pem"; }
    std::string otherCaCert() const { return dir_ + "/other-ca.pem"; }
    std::string serverCert() const { return dir_ + "/server.pem"; }
    std::string serverKey() const { return dir_ + "/server.key"; }
    // The server key, encrypted with a passphrase.
    std::string encryptedServerKey() const { return dir_ + "/server-encrypted.key"; }
    std::string wrongNameCert() const { return dir_ + "/elsewhere.pem"; }
    std::string wrongNameKey() const { return dir_ + "/elsewhere.key"; }
    std::string clientCert() const { return dir_ + "/client.pem"; }
    std::string clientKey() const { return dir_ + "/client.key"; }

private:
    bool ok_ = false;
    std::string dir_;
};
