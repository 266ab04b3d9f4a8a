/*
 * Signs a package folder and checks signed ones. SignPackage reads the signer, builds the MANIFEST
 * text, signs it, checks the signature, then writes MANIFEST and MANIFEST.cms into the folder.
 * Reading the signer means loading the certificate file, requiring code-signing use and validity
 * at the current time, loading the key and matching it to that certificate. Every certificate in
 * the certificate file after the first goes into the chain, followed by any chain file.
 * VerifyCommand picks a keyring, loads it, verifies the folder against it and turns the outcome
 * into exit status 0, 1 or 2.
 */
#include "tools/pack/signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/openssl.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "tools/pack/files.h"
#include "tools/pack/text.h"
#include "trust/manifest.h"
#include "trust/signature.h"
#include "trust/verify.h"

namespace orvex_pack {

namespace {

using platform::openssl::Bio;
using platform::openssl::Certificate;

// On failure the returned Bio is null and *error holds the errno text. The OpenSSL error queue is
// cleared so this failure does not show up in a later error message.
Bio OpenFile(const std::string& path, std::string* error) {
    Bio bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) {
        *error = path + ": " + std::strerror(errno);
        ERR_clear_error();
    }
    return bio;
}

// Every PEM certificate of a file; at least one.
bool ReadCertificates(const std::string& path, STACK_OF(X509) * into, std::string* error) {
    const Bio in = OpenFile(path, error);
    if (!in) {
        return false;
    }
    int count = 0;
    for (;;) {
        Certificate certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            // A PEM "no start line" error after at least one certificate means the end of the
            // file, so the call returns true. With no certificate read yet, the same error means
            // the file had none. Any other error means a block that is not a certificate. Example:
            // with two certificates, the third read fails with no start line and count 2, so the
            // result is true.
            const unsigned long last = ERR_peek_last_error();
            const bool end = ERR_GET_LIB(last) == ERR_LIB_PEM &&
                             ERR_GET_REASON(last) == PEM_R_NO_START_LINE && count > 0;
            const std::string why = platform::openssl::LastError();
            if (!end) {
                *error = path + ": ";
                error
                    ->append(count == 0 ? "no PEM certificate" : "something that is no certificate")
                    .append(" (")
                    .append(why)
                    .append(")");
                return false;
            }
            return true;
        }
        // If the push fails, `certificate` still owns the certificate and frees it. Ownership is
        // released only after the stack has taken it, so the certificate always has exactly one
        // owner.
        if (sk_X509_push(into, certificate.get()) <= 0) {
            *error = "out of memory";
            return false;
        }
        static_cast<void>(certificate.release());  // the stack owns it now
        ++count;
    }
}

// Writes bytes to folder/name through a temporary file renamed over it.
bool WriteReplacing(const std::string& folder, const std::string& name, const std::string& bytes,
                    std::string* error) {
    // mkstemp fills in the XXXXXX. The hidden temporary sits in the target's own folder, so the
    // rename below replaces the target in one step.
    std::string temporary = JoinPath(folder, "." + name + ".part-XXXXXX");
    platform::UniqueFd fd(::mkstemp(temporary.data()));
    if (!fd.valid()) {
        *error = "cannot write into " + folder + ": " + std::strerror(errno);
        return false;
    }
    // fsync and Close both run even after a failed chmod or write, so the descriptor is always
    // closed. The bytes reach the disk before the rename makes them visible.
    bool ok = ::fchmod(fd.get(), 0644) == 0 && platform::WriteAll(fd.get(), bytes);
    ok = ::fsync(fd.get()) == 0 && ok;
    ok = fd.Close() && ok;
    const std::string target = JoinPath(folder, name);
    if (!ok || std::rename(temporary.c_str(), target.c_str()) != 0) {
        *error = "cannot write " + target + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The signer's certificate and key, and the certificates that travel with
// the signature.
struct Signer {
    // After ReadSigner, this list holds only the signer's certificate, at index 0.
    platform::openssl::OwnedCertificateList certificates;  // the signer's first
    platform::openssl::Key key;
    platform::openssl::OwnedCertificateList chain;
    // Valid only after ReadCertificates has filled the list, which it does with at least one
    // certificate.
    X509* certificate() const { return sk_X509_value(certificates.get(), 0); }
};

// The signer's certificate, if a program with a keyring would take it.
bool ReadSignerCertificate(const std::string& certPath, Signer& signer, std::string* error) {
    signer.certificates.reset(sk_X509_new_null());
    if (!signer.certificates || !ReadCertificates(certPath, signer.certificates.get(), error)) {
        return false;
    }
    X509* certificate = signer.certificate();
    std::string why;
    if (!trust::IsCodeSigningCertificate(certificate, &why)) {
        *error = certPath + " is not for code signing (" + why +
                 "): a program with a keyring would refuse the package";
        return false;
    }
    // X509_cmp_current_time returns 0 on an unreadable time. The comparisons `<= 0` and `>= 0`
    // therefore also refuse such a certificate, besides expired and not-yet-valid ones.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0 ||
        X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0) {
        *error = certPath +
                 " is not valid now: a program with a keyring would refuse the "
                 "package";
        return false;
    }
    return true;
}

bool ReadSigner(const SignOptions& options, Signer& signer, std::string* error) {
    if (!ReadSignerCertificate(options.certPath, signer, error)) {
        return false;
    }
    const Bio keyIn = OpenFile(options.keyPath, error);
    if (!keyIn) {
        return false;
    }
    // An encrypted key asks for its passphrase on the terminal.
    signer.key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    if (!signer.key) {
        *error = options.keyPath + ": no PEM private key (" + platform::openssl::LastError() + ")";
        return false;
    }
    // The key must be the private half of the certificate's public key. The queued OpenSSL error
    // is dropped because the message below replaces it.
    if (X509_check_private_key(signer.certificate(), signer.key.get()) != 1) {
        ERR_clear_error();
        *error = options.keyPath + " is not the key of " + options.certPath;
        return false;
    }
    // The rest of the certificate file, then the chain, travel in the signature.
    signer.chain.reset(sk_X509_new_null());
    if (!signer.chain) {
        *error = "out of memory";
        return false;
    }
    // Deleting index 1 over and over moves the extra certificates in file order. Example: a file
    // holding signer, A, B gives a chain of A, B, and the chain file's certificates are appended
    // after them.
    while (sk_X509_num(signer.certificates.get()) > 1) {
        sk_X509_push(signer.chain.get(), sk_X509_delete(signer.certificates.get(), 1));
    }
    return options.chainPath.empty() ||
           ReadCertificates(options.chainPath, signer.chain.get(), error);
}

// The detached CMS signature (DER) of manifest, checked as the program checks
// it; empty on failure.
std::string Sign(const std::string& manifest, const Signer& signer, std::string* error) {
    const Bio content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    // CMS_DETACHED keeps the manifest out of the signature. CMS_BINARY signs the bytes exactly as
    // they are, with no line-ending conversion. CMS_NOSMIMECAP leaves out the S/MIME capabilities
    // attribute. A failed memory BIO yields a null cms, which takes the error path below.
    const platform::openssl::Cms cms(content ? CMS_sign(signer.certificate(), signer.key.get(),
                                                        signer.chain.get(), content.get(),
                                                        CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP)
                                             : nullptr);
    const Bio der(BIO_new(BIO_s_mem()));
    char* data = nullptr;
    if (!cms || !der || i2d_CMS_bio(der.get(), cms.get()) != 1) {
        *error = "the signature could not be made (" + platform::openssl::LastError() + ")";
        return {};
    }
    // The data points into the BIO's memory, so it is copied into the string before `der` is
    // freed.
    const long length = BIO_get_mem_data(der.get(), &data);
    std::string signature(data, static_cast<size_t>(length));
    // The fresh signature goes through trust::VerifySignature before anything is written. A
    // signature that check refuses never reaches the folder.
    if (const auto check = trust::VerifySignature(manifest, signature, nullptr); !check) {
        *error = trust::Describe(check.error());
        return {};
    }
    return signature;
}

}  // namespace

bool SignPackage(const SignOptions& options, SignResult* result, std::string* error) {
    // Clears errors left by earlier OpenSSL calls so they do not end up in this call's messages.
    ERR_clear_error();
    Signer signer;
    if (!ReadSigner(options, signer, error)) {
        return false;
    }
    const auto manifest = trust::MakeManifest(options.folder);
    if (!manifest) {
        *error = trust::Describe(manifest.error());
        return false;
    }
    const std::string signature = Sign(*manifest, signer, error);
    if (signature.empty()) {
        return false;
    }

    // The signature goes last: a MANIFEST without it reads as unsigned, never
    // as signed by the previous signature.
    const std::string signaturePath = JoinPath(options.folder, trust::kSignatureName);
    // ENOENT is accepted because a first signing finds no signature. The old signature is removed
    // before MANIFEST is replaced, so a failure from here on leaves the package unsigned.
    if (::unlink(signaturePath.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot replace " + signaturePath + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteReplacing(options.folder, trust::kManifestName, *manifest, error) ||
        !WriteReplacing(options.folder, trust::kSignatureName, signature, error)) {
        return false;
    }
    result->subject = trust::SubjectOf(signer.certificate());
    // Counts one file per newline of the manifest.
    result->files = static_cast<size_t>(std::count(manifest->begin(), manifest->end(), '\n'));
    return true;
}

int VerifyCommand(const std::string& folder, const std::string& given) {
    // An empty path means no keyring was found: exit status 2, with the message on standard error.
    const std::string keyringPath = trust::ChooseKeyring(given);
    if (keyringPath.empty()) {
        std::fprintf(stderr,
                     "orvex-pack verify: no keyring: give --keyring FILE, set %s, or install %s\n",
                     trust::kKeyringVariable, trust::kSystemKeyring);
        return 2;
    }
    const auto keyring = trust::Keyring::Load(keyringPath);
    if (!keyring) {
        // A keyring that cannot be loaded counts as a refusal: status 1, reported on standard
        // output.
        std::printf("%s: refused: %s\n", folder.c_str(), trust::Describe(keyring.error()).c_str());
        return 1;
    }
    const auto verified = trust::VerifyPackage(folder, *keyring);
    if (!verified) {
        // The refusal may name the package's own files and texts.
        std::printf("%s: refused: %s\n", folder.c_str(),
                    Printable(trust::Describe(verified.error())).c_str());
        return 1;
    }
    // Subject and issuer come from the package's own certificate, so they go through Printable.
    std::printf("%s: verified: %zu files, signed by %s (issuer %s), keyring %s\n", folder.c_str(),
                verified->files.size(), Printable(verified->signer.subject).c_str(),
                Printable(verified->signer.issuer).c_str(), keyringPath.c_str());
    return 0;
}

}  // namespace orvex_pack
