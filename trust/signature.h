// MANIFEST.cms: a detached CMS signature (RFC 5652, DER) of MANIFEST, with
// the signer's certificate and any intermediate CA certificates in it. A
// keyring is a PEM file of CA certificates; the signer must chain to one of
// them (an intermediate CA is anchor enough), be valid now and carry the
// code-signing extended key usage.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/openssl.h"
#include "trust/problem.h"

namespace trust {

struct Signer {
    std::string subject;  // RFC 2253: "CN=Orvex Release Signing,O=Orvex"
    std::string issuer;
};

class Keyring {
public:
    // Every certificate of the PEM file at path; each must be a CA.
    static tl::expected<Keyring, Failure> Load(const std::string& path);

    X509_STORE* store() const { return store_.get(); }
    const std::string& path() const { return path_; }

private:
    platform::openssl::Store store_;
    std::string path_;
};

// Checks that signature signs manifest's bytes exactly. With a keyring also
// the signer: its chain, its validity now and its usage. Without one (lint)
// only the signature itself.
tl::expected<Signer, Failure> VerifySignature(std::string_view manifest, std::string_view signature,
                                              const Keyring* keyring);

// Whether a certificate may sign packages: false with the reason when not.
bool IsCodeSigningCertificate(X509* certificate, std::string* why);

// RFC 2253 text of a certificate's subject or issuer.
std::string SubjectOf(X509* certificate);
std::string IssuerOf(X509* certificate);

}  // namespace trust
