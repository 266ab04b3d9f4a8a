// Transport security of the listening port: the server's certificate and key
// and, optionally, the CA client certificates must be signed by. Read and
// checked at start, so that a bad file ends orvexd with a clear message
// instead of a port that fails every handshake.
#pragma once

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

namespace orvexd {

struct TlsFiles {
    std::string certPath;  // --tls-cert: PEM certificate chain, the server's first
    std::string keyPath;   // --tls-key: PEM private key of that certificate, unencrypted
    std::string
        clientCaPath;  // --tls-client-ca: PEM CA certificates; empty: no client certificates
};

// A PEM file larger than this is refused.
inline constexpr size_t kMaxTlsFileBytes = 1 << 20;

// Credentials serving TLS with these files. False with a message naming the
// option and the file ("--tls-key /x: not a regular file") when one cannot
// be read, holds no usable PEM, or the key does not match the certificate.
// A certificate outside its validity (expired, or not yet valid) is served
// all the same, but *warning (when given) says so, for standard error.
bool LoadTlsCredentials(const TlsFiles& files, std::shared_ptr<grpc::ServerCredentials>* out,
                        std::string* error, std::string* warning = nullptr);

}  // namespace orvexd
