// Certificates for TLS tests and signed packages, made at test time with the openssl command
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

// Code-signing certificates for signed packages, made the same way:
//
//   SigningPki pki;
//   ASSERT_TRUE(pki.ok());
//   orvex-pack sign PKG --key pki.releaseKey() --cert pki.releaseCert() --chain pki.releaseCa()
//   orvex-patch ... -keyring pki.rootCert()
//
// A root CA with two intermediate CAs, the release branch and the
// development branch, each with its code-signing certificate; under the
// release CA also an expired signer and one for e-mail only (no code
// signing); and an untrusted CA with a code-signing certificate of its own.
// Every signer's key is in NAME.key beside NAME.pem.
class SigningPki {
public:
    SigningPki();
    ~SigningPki();
    SigningPki(const SigningPki&) = delete;
    SigningPki& operator=(const SigningPki&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }
    std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

    std::string rootCert() const { return Cert("root"); }
    std::string releaseCa() const { return Cert("release-ca"); }
    std::string developmentCa() const { return Cert("development-ca"); }
    std::string untrustedCa() const { return Cert("untrusted-ca"); }
    std::string releaseCert() const { return Cert("release"); }
    std::string releaseKey() const { return Key("release"); }
    // Signers: "release", "development", "expired", "mail-only", "untrusted".
    // A keyring of the untrusted CA and the root, one after the other.
    std::string rotationKeyring() const { return dir_ + "/rotation.pem"; }

private:
    bool ok_ = false;
    std::string dir_;
};
