/*
 * Checks MANIFEST.cms against MANIFEST's bytes with OpenSSL and, given a keyring, checks the
 * signer's chain and usage. Keyring::Load turns a PEM file of CA certificates into an X509_STORE
 * in which a keyring CA may end a chain. VerifySignature parses the DER message, requires a single
 * detached signer and checks the signature over the exact bytes. Only after that does it build the
 * chain from the message's own certificates against that store. ChainFailure turns chain errors
 * into Problem values, and names and times become text through memory BIOs.
 */
#include "trust/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/openssl.h"
#include "platform/profile_reader.h"

namespace trust {

namespace {

constexpr size_t kMaxKeyringBytes = 4 * 1024 * 1024;

using platform::openssl::Bio;

// Signature and keyring failures concern no single package file, so file stays empty and Describe
// prints the detail without one.
Failure Fail(Problem problem, std::string detail) {
    return Failure{problem, std::string(), std::move(detail)};
}

// Prints the name as one RFC 2253 line into a memory BIO and copies the bytes out before the BIO
// is freed. It gives "?" when the BIO or the printing fails, and an empty string when the name
// prints as nothing.
std::string NameText(const X509_NAME* name) {
    const Bio out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return "?";
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string TimeText(const ASN1_TIME* time) {
    const Bio out(BIO_new(BIO_s_mem()));
    if (!out || time == nullptr || ASN1_TIME_print(out.get(), time) != 1) {
        return "?";
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Why the chain of leaf does not hold, as the failure the program reports.
Failure ChainFailure(X509_STORE_CTX* context, X509* leaf, const std::string& keyringPath) {
    // These are the error and the certificate at which verification stopped. whose names that
    // certificate only when it is not the leaf itself: an expired intermediate reads "signer CN=A
    // expired (its CA CN=B): valid until" with B's notAfter, while an expired leaf gives its own
    // date and no parenthesis.
    const int error = X509_STORE_CTX_get_error(context);
    X509* at = X509_STORE_CTX_get_current_cert(context);
    const std::string subject = SubjectOf(leaf);
    const std::string whose = at == nullptr || X509_cmp(at, leaf) == 0
                                  ? std::string()
                                  : " (its CA " + SubjectOf(at) + ")";
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return Fail(Problem::SignerExpired,
                        "signer " + subject + " expired" + whose + ": valid until " +
                            TimeText(at != nullptr ? X509_get0_notAfter(at) : nullptr));
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return Fail(Problem::SignerExpired,
                        "signer " + subject + " not yet valid" + whose + ": valid from " +
                            TimeText(at != nullptr ? X509_get0_notBefore(at) : nullptr));
        // Every way of failing to reach a keyring CA is told as the leaf's issuer not chaining to
        // the keyring, whichever certificate verification stopped at.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return Fail(Problem::SignerUntrusted,
                        "signer " + subject + " (issuer " + IssuerOf(leaf) +
                            ") does not chain to a CA of the keyring " + keyringPath);
        default:
            return Fail(Problem::SignerUntrusted, "signer " + subject + " not trusted" + whose +
                                                      ": " + X509_verify_cert_error_string(error));
    }
}

}  // namespace

std::string SubjectOf(X509* certificate) {
    return NameText(X509_get_subject_name(certificate));
}

std::string IssuerOf(X509* certificate) {
    return NameText(X509_get_issuer_name(certificate));
}

// X509_get_extension_flags supplies the cached extension bits. The checks run in order, so a
// certificate lacking both extended key usage and key usage reports the missing extended key
// usage. Key usage is checked only when present, so without it digital signatures are allowed.
bool IsCodeSigningCertificate(X509* certificate, std::string* why) {
    const uint32_t flags = X509_get_extension_flags(certificate);
    // Without the extension a certificate is good for anything; a package
    // signer must say so.
    if ((flags & EXFLAG_XKUSAGE) == 0) {
        *why = "no extended key usage; code signing is required";
        return false;
    }
    if ((X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) == 0) {
        *why = "its extended key usage does not include code signing";
        return false;
    }
    if ((flags & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) == 0) {
        *why = "its key usage does not include digital signatures";
        return false;
    }
    // A CA certificate is refused even with code signing among its usages, so no certificate of
    // the keyring can sign packages itself.
    if ((flags & EXFLAG_CA) != 0) {
        *why = "it is a CA certificate";
        return false;
    }
    return true;
}

// Reads the whole file, then takes PEM certificates from it one after another until the input
// ends. The first non-CA, unparsable certificate or store failure refuses the whole keyring, so
// none is returned in part.
tl::expected<Keyring, Failure> Keyring::Load(const std::string& path) {
    std::string bytes;
    const platform::FileReadStatus read = platform::ReadRegularFile(path, kMaxKeyringBytes, bytes);
    if (read != platform::FileReadStatus::Ok) {
        return tl::unexpected(
            Fail(Problem::KeyringUnreadable,
                 "keyring " + path + " cannot be read: " + platform::DescribeFileRead(read)));
    }
    Keyring keyring;
    keyring.path_ = path;
    keyring.store_.reset(X509_STORE_new());
    const Bio in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!keyring.store_ || !in) {
        return tl::unexpected(Fail(Problem::KeyringUnreadable, "out of memory"));
    }
    int count = 0;
    for (;;) {
        platform::openssl::Certificate certificate(
            PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            // The end of the file, or something that is no certificate.
            const unsigned long error = ERR_peek_last_error();
            // The queue's last error tells a clean end (no further BEGIN line) from bad input.
            // With count zero even a clean end is refused, so an empty file fails with "holds no
            // PEM certificate".
            const bool end = ERR_GET_LIB(error) == ERR_LIB_PEM &&
                             ERR_GET_REASON(error) == PEM_R_NO_START_LINE && count > 0;
            const std::string detail = platform::openssl::LastError();
            if (!end) {
                std::string text = "keyring " + path;
                text.append(count == 0 ? " holds no PEM certificate"
                                       : " holds something after certificate " +
                                             std::to_string(count) + " that is no certificate");
                text.append(" (").append(detail).append(")");
                return tl::unexpected(Fail(Problem::KeyringUnreadable, std::move(text)));
            }
            break;
        }
        ++count;
        // An end certificate in the keyring would be trusted for itself.
        if (X509_check_ca(certificate.get()) < 1) {
            return tl::unexpected(Fail(Problem::KeyringUnreadable,
                                       "keyring " + path + ": certificate " +
                                           std::to_string(count) + " (" +
                                           SubjectOf(certificate.get()) + ") is not a CA"));
        }
        if (X509_STORE_add_cert(keyring.store_.get(), certificate.get()) != 1) {
            return tl::unexpected(Fail(Problem::KeyringUnreadable,
                                       "keyring " + path + ": " + platform::openssl::LastError()));
        }
    }
    // A team's intermediate CA may be the anchor (a release keyring that
    // trusts only the release branch).
    X509_STORE_set_flags(keyring.store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // The flag is set once every certificate is in; path_ is kept for ChainFailure's messages.
    return keyring;
}

tl::expected<Signer, Failure> VerifySignature(std::string_view manifest, std::string_view signature,
                                              const Keyring* keyring) {
    // Empties this thread's OpenSSL error queue so the texts LastError gives below come from this
    // call, not from earlier ones.
    ERR_clear_error();
    const Bio in(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    const platform::openssl::Cms cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
    if (!cms) {
        platform::openssl::LastError();
        return tl::unexpected(
            Fail(Problem::SignatureInvalid, "MANIFEST.cms is not a DER CMS message"));
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return tl::unexpected(Fail(Problem::SignatureInvalid, "MANIFEST.cms is not signed data"));
    }
    // CMS_is_detached gives 1 only when the message holds no content; 0 and the error value -1
    // both refuse.
    if (CMS_is_detached(cms.get()) != 1) {
        return tl::unexpected(Fail(Problem::SignatureInvalid,
                                   "MANIFEST.cms carries content of its own; it must be a "
                                   "detached signature of MANIFEST"));
    }
    const int signers = sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get()));
    if (signers != 1) {
        return tl::unexpected(
            Fail(Problem::SignatureInvalid,
                 "MANIFEST.cms has " + std::to_string(signers) + " signers; one is expected"));
    }
    // Behind a buffer: CMS_verify copies a memory BIO it is given into one of
    // its own, which OpenSSL 3.0 leaks when the message names a digest it
    // cannot set up.
    Bio memory(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    const platform::openssl::BioChain content(BIO_new(BIO_f_buffer()));
    // When either BIO could not be made nothing is pushed, and the test below finds the chain
    // empty. memory then still owns its BIO and frees it.
    if (memory && content) {
        BIO_push(content.get(), memory.release());  // the chain owns it now
    }
    // The chain is checked below, with reasons of our own.
    if (!content || BIO_next(content.get()) == nullptr ||
        CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return tl::unexpected(Fail(
            Problem::SignatureInvalid,
            "MANIFEST.cms does not sign this MANIFEST (" + platform::openssl::LastError() + ")"));
    }
    // The list is ours, its certificates the message's.
    const platform::openssl::CertificateList found(CMS_get0_signers(cms.get()));
    X509* leaf = found && sk_X509_num(found.get()) == 1 ? sk_X509_value(found.get(), 0) : nullptr;
    if (leaf == nullptr) {
        return tl::unexpected(
            Fail(Problem::SignatureInvalid, "MANIFEST.cms holds no signer certificate"));
    }
    Signer signer{SubjectOf(leaf), IssuerOf(leaf)};
    if (keyring == nullptr) {
        return signer;
    }

    const platform::openssl::OwnedCertificateList chain(CMS_get1_certs(cms.get()));
    const platform::openssl::StoreContext context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), keyring->store(), leaf, chain.get()) != 1) {
        return tl::unexpected(Fail(Problem::SignerUntrusted, "out of memory"));
    }
    // Verification uses the store's partial-chain flag and the current time, so a signer valid
    // when the package was signed but expired now fails here.
    if (X509_verify_cert(context.get()) != 1) {
        return tl::unexpected(ChainFailure(context.get(), leaf, keyring->path()));
    }
    std::string why;
    // Usage is checked only once the chain holds, so an untrusted or expired signer is reported as
    // such even when it also lacks code signing.
    if (!IsCodeSigningCertificate(leaf, &why)) {
        return tl::unexpected(
            Fail(Problem::NotForCodeSigning,
                 "signer " + signer.subject + " is not for code signing: " + why));
    }
    return signer;
}

}  // namespace trust
