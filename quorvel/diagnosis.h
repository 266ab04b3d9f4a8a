// Why a connect failed. gRPC folds every transport failure into one status
// with free text; a person needs to know whether nobody listens, the name is
// unknown or the certificate does not verify, and a caller whether trying
// again can help. So after a failed connect the library looks for itself:
// a name look-up, a TCP connect and, where it matters, a TLS handshake of its
// own, bounded by the connect's deadline. Nothing of the protocol is sent.
#pragma once

#include <string>

#include "quorvel/host.h"

namespace quorvel {

struct ConnectCause {
    int cause = 0;  // QUORVEL_CAUSE_*
    std::string text;
};

// The calling thread's latest connect outcome (cleared by each connect).
void SetLastCause(ConnectCause cause);
const ConnectCause& LastCause();

// Whether a PEM text holds a certificate, or a private key, OpenSSL can read:
// a file with the right markers around broken bytes is no CA at all.
bool PemHoldsCertificate(const std::string& pem);
bool PemHoldsPrivateKey(const std::string& pem);

// rpcStatus: the library status the connect call failed with.
ConnectCause Diagnose(const HostAddress& address, int rpcStatus, int timeoutMs);

}  // namespace quorvel
