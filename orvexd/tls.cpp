/*
 * Reads the PEM files named by TlsFiles, checks them and builds gRPC TLS server credentials from
 * them. Each file is read with a size limit, then the first certificate is parsed, the key is
 * decoded without asking for a passphrase and must match that certificate, and an optional client
 * CA file must hold a certificate too. A certificate outside its validity is only turned into a
 * warning. The key text is kept in Secret, and its copy in the gRPC options is wiped once the
 * credentials exist.
 */
#include "orvexd/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "platform/openssl.h"
#include "platform/profile_reader.h"

namespace orvexd {
namespace {

using BioPtr = platform::openssl::Bio;
using X509Ptr = platform::openssl::Certificate;
using KeyPtr = platform::openssl::Key;

// The key's contents are a secret: no copy of ours outlives its use.
class Secret {
public:
    Secret() = default;
    // Wipes the key text in place when it goes out of scope, on every return path of
    // LoadTlsCredentials.
    ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    std::string text;
};

bool ReadPem(const char* option, const std::string& path, std::string* text, std::string* error) {
    // A file larger than kMaxTlsFileBytes, or one that is not a regular file, is refused with the
    // reason DescribeFileRead gives.
    platform::FileReadStatus status = platform::ReadRegularFile(path, kMaxTlsFileBytes, *text);
    if (status != platform::FileReadStatus::Ok) {
        *error = std::string(option) + " " + path + ": " + platform::DescribeFileRead(status);
        return false;
    }
    return true;
}

BioPtr MemoryBio(const std::string& text) {
    // The BIO reads the string's own buffer, so text must outlive the BIO.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate of a PEM text, or null.
X509Ptr FirstCertificate(const std::string& text) {
    BioPtr bio = MemoryBio(text);
    if (!bio) {
        return nullptr;
    }
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Never a passphrase prompt on the terminal: an encrypted key is refused.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
    // Returning -1 makes an encrypted key fail to decode, so it is refused instead of waiting for
    // input.
    return -1;
}

bool Refuse(const char* option, const std::string& path, const char* why, std::string* error) {
    // Clears OpenSSL's error queue so that errors from a failed parse are not left behind for
    // later calls.
    ERR_clear_error();
    *error = std::string(option) + " " + path + ": " + why;
    return false;
}

std::string TimeText(const ASN1_TIME* time) {
    std::tm tm{};
    char text[32];
    if (ASN1_TIME_to_tm(time, &tm) != 1 ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
        return "an unreadable date";
    }
    return text;
}

// Empty while the certificate is valid now.
std::string ValidityProblem(X509* certificate) {
    // X509_cmp_current_time returns 0 on error and a negative value when the time is not later
    // than now, so an unreadable end date also counts as expired.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) {
        return "the certificate expired on " + TimeText(X509_get0_notAfter(certificate)) +
               "; clients that verify it refuse every connection";
    }
    // A positive result means the start date is still ahead; 0, an error, is also treated as not
    // yet valid.
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0) {
        return "the certificate is not valid before " + TimeText(X509_get0_notBefore(certificate)) +
               "; clients that verify it refuse every connection";
    }
    return std::string();
}

}  // namespace

bool LoadTlsCredentials(const TlsFiles& files, std::shared_ptr<grpc::ServerCredentials>* out,
                        std::string* error, std::string* warning) {
    std::string cert;
    Secret key;
    std::string clientCa;
    if (!ReadPem("--tls-cert", files.certPath, &cert, error) ||
        !ReadPem("--tls-key", files.keyPath, &key.text, error)) {
        return false;
    }
    // The client CA file is optional; it is read only when a path is given.
    if (!files.clientCaPath.empty() &&
        !ReadPem("--tls-client-ca", files.clientCaPath, &clientCa, error)) {
        return false;
    }

    X509Ptr certificate = FirstCertificate(cert);
    if (!certificate) {
        return Refuse("--tls-cert", files.certPath, "no PEM certificate", error);
    }
    BioPtr keyBio = MemoryBio(key.text);
    KeyPtr privateKey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr)
                             : nullptr);
    if (!privateKey) {
        return Refuse("--tls-key", files.keyPath, "no unencrypted PEM private key", error);
    }
    if (X509_check_private_key(certificate.get(), privateKey.get()) != 1) {
        return Refuse("--tls-key", files.keyPath, "not the key of the --tls-cert certificate",
                      error);
    }
    // The warning is always set when asked for, and is empty when the certificate is valid now.
    if (warning != nullptr) {
        const std::string problem = ValidityProblem(certificate.get());
        *warning =
            problem.empty() ? std::string() : "--tls-cert " + files.certPath + ": " + problem;
    }
    if (!files.clientCaPath.empty() && !FirstCertificate(clientCa)) {
        return Refuse("--tls-client-ca", files.clientCaPath, "no PEM certificate", error);
    }

    // With a client CA, every client must show a certificate that verifies against it; without
    // one, none is asked for.
    grpc::SslServerCredentialsOptions options(
        files.clientCaPath.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                   : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = clientCa;
    options.pem_key_cert_pairs.push_back({key.text, cert});
    *out = grpc::SslServerCredentials(options);
    // Wipes the key copy held in options once gRPC has built the credentials from it.
    for (auto& pair : options.pem_key_cert_pairs) {
        OPENSSL_cleanse(pair.private_key.data(), pair.private_key.size());
    }
    if (!*out) {
        *error = "cannot make TLS credentials of --tls-cert " + files.certPath;
        return false;
    }
    return true;
}

}  // namespace orvexd
