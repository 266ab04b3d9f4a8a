#include "quorvel/diagnosis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/openssl.h"
#include "platform/profile_reader.h"
#include "platform/unique_fd.h"
#include "quorvel/connection.h"
#include "quorvel/memory.h"
#include "quorvel/quorvel.h"

namespace quorvel {

namespace {

thread_local ConnectCause lastCause;
// The first certificate problem of the handshake running on this thread.
thread_local int firstVerifyError = X509_V_OK;
// The server asked for a client certificate that we did not have.
thread_local bool certificateAsked = false;

int NoClientCertificate(SSL* /*ssl*/, X509** /*cert*/, EVP_PKEY** /*key*/) {
    certificateAsked = true;
    return 0;
}

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string Where(const HostAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

std::string Seconds(int ms) {
    return std::to_string((ms + 999) / 1000) + " s";
}

// 0 when connected within timeoutMs, else the errno (ETIMEDOUT for the deadline).
int ConnectTcp(const addrinfo& target, int timeoutMs, platform::UniqueFd& socket) {
    socket.reset(::socket(target.ai_family, target.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          target.ai_protocol));
    if (socket.get() < 0) {
        return errno;
    }
    if (::connect(socket.get(), target.ai_addr, target.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            return errno;
        }
        pollfd waiting{socket.get(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            return ETIMEDOUT;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (ready < 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return errno;
        }
        if (error != 0) {
            return error;
        }
    }
    // The handshake below is a blocking one, bounded by socket time-outs.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return 0;
}

int RememberFirstError(int ok, X509_STORE_CTX* store) {
    if (ok == 0 && firstVerifyError == X509_V_OK) {
        firstVerifyError = X509_STORE_CTX_get_error(store);
    }
    return 1;  // the verdict is taken from firstVerifyError, not from the handshake
}

// The PEM file a variable names, as the connect read it; empty when unset.
std::string PemOf(const char* variable) {
    const char* path = std::getenv(variable);
    std::string text;
    if (path != nullptr && *path != '\0' &&
        platform::ReadRegularFile(path, kMaxTlsFileBytes, text) != platform::FileReadStatus::Ok) {
        text.clear();
    }
    return text;
}

bool TrustCaFile(SSL_CTX* ctx, const std::string& pem) {
    platform::openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    bool any = false;
    while (bio) {
        platform::openssl::Certificate cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            break;
        }
        any = X509_STORE_add_cert(store, cert.get()) == 1 || any;
    }
    ERR_clear_error();
    return any;
}

void OfferClientCertificate(SSL_CTX* ctx) {
    const std::string certPem = PemOf(kClientCertVariable);
    std::string keyPem = PemOf(kClientKeyVariable);
    if (certPem.empty() || keyPem.empty()) {
        return;
    }
    platform::openssl::Bio certBio(
        BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    platform::openssl::Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    if (certBio && keyBio) {
        platform::openssl::Certificate cert(
            PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        platform::openssl::Key key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        if (cert && key) {
            SSL_CTX_use_certificate(ctx, cert.get());
            SSL_CTX_use_PrivateKey(ctx, key.get());
        }
    }
    explicit_bzero(keyPem.data(), keyPem.size());
    ERR_clear_error();
}

// A socket time-out: a blocking socket's EAGAIN reads as "try again".
static_assert(EAGAIN == EWOULDBLOCK, "one errno for a time-out");
bool TimedOut(int sslError) {
    return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE ||
           (sslError == SSL_ERROR_SYSCALL && errno == EAGAIN);
}

enum class Tls { Established, Unverified, WrongName, NotTls, Refused, Failed, TimedOut };

struct TlsOutcome {
    Tls kind = Tls::Failed;
    std::string why;
};

// A TLS handshake as the library's channel would make it: the same trust,
// the same name, the same client certificate. Nothing is sent after it.
TlsOutcome Handshake(int fd, const HostAddress& address) {
    TlsOutcome outcome;
    ERR_clear_error();
    platform::openssl::SslContext ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        outcome.why = "no TLS context";
        return outcome;
    }
    const std::string caPem = PemOf(kCaFileVariable);
    if (caPem.empty()) {
        const char* roots = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
        if (roots == nullptr || SSL_CTX_load_verify_locations(ctx.get(), roots, nullptr) != 1) {
            SSL_CTX_set_default_verify_paths(ctx.get());
        }
    } else {
        TrustCaFile(ctx.get(), caPem);
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, RememberFirstError);
    OfferClientCertificate(ctx.get());
    SSL_CTX_set_client_cert_cb(ctx.get(), NoClientCertificate);
    platform::openssl::Ssl ssl(SSL_new(ctx.get()));
    if (!ssl) {
        outcome.why = "no TLS session";
        return outcome;
    }
    in6_addr ignored{};
    const bool isAddress = inet_pton(AF_INET, address.host.c_str(), &ignored) == 1 ||
                           inet_pton(AF_INET6, address.host.c_str(), &ignored) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (isAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), 0);
        // The macro's C cast, spelt out.
        SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(address.host.c_str()));
    }
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn);
    SSL_set_fd(ssl.get(), fd);

    firstVerifyError = X509_V_OK;
    certificateAsked = false;
    int done = SSL_connect(ssl.get());
    if (done == 1) {
        // A server that wants a client certificate says so after the
        // handshake (TLS 1.3): wait briefly for its alert, or its hang-up.
        char byte;
        const int got = SSL_read(ssl.get(), &byte, 1);
        const int readError = SSL_get_error(ssl.get(), got);
        const unsigned long error = ERR_peek_last_error();
        const bool waiting = got <= 0 && TimedOut(readError);
        if (got > 0 || waiting) {
            outcome.kind = Tls::Established;
        } else if (ERR_GET_REASON(error) >= SSL_AD_REASON_OFFSET) {
            outcome.kind = Tls::Refused;
            const char* text = ERR_reason_error_string(error);
            outcome.why = text != nullptr ? text : "alert";
        } else if (certificateAsked) {
            outcome.kind = Tls::Refused;
            outcome.why = "it requires a client certificate";
        } else {
            outcome.kind = Tls::Failed;
            outcome.why = "the server ended the connection after the handshake";
        }
        if (firstVerifyError == X509_V_OK) {
            ERR_clear_error();
            return outcome;
        }
    }
    if (firstVerifyError != X509_V_OK) {
        const bool wrongName = firstVerifyError == X509_V_ERR_HOSTNAME_MISMATCH ||
                               firstVerifyError == X509_V_ERR_IP_ADDRESS_MISMATCH;
        outcome.kind = wrongName ? Tls::WrongName : Tls::Unverified;
        outcome.why = X509_verify_cert_error_string(firstVerifyError);
        ERR_clear_error();
        return outcome;
    }
    const int sslError = SSL_get_error(ssl.get(), done);
    const unsigned long error = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(error);
    const uint64_t received = BIO_number_read(SSL_get_rbio(ssl.get()));
    if (TimedOut(sslError)) {
        outcome.kind = Tls::TimedOut;
    } else if (reason >= SSL_AD_REASON_OFFSET) {
        // An alert: the other side speaks TLS and turned us down.
        outcome.kind = Tls::Refused;
        const char* text = ERR_reason_error_string(error);
        outcome.why = text != nullptr ? text : "alert";
    } else if (received == 0 || reason == SSL_R_WRONG_VERSION_NUMBER ||
               reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
               reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // A TLS server answers a hello with a hello or an alert, never with
        // other bytes or by hanging up.
        outcome.kind = Tls::NotTls;
    } else {
        const char* text = ERR_reason_error_string(error);
        outcome.why = text != nullptr ? text : "handshake failed";
    }
    ERR_clear_error();
    return outcome;
}

ConnectCause TlsCause(const HostAddress& address, const TlsOutcome& tls, int rpcStatus,
                      int timeoutMs) {
    const std::string where = Where(address);
    switch (tls.kind) {
        case Tls::Unverified:
            return {QUORVEL_CAUSE_TLS_VERIFY,
                    "TLS: the certificate of " + where + " does not verify: " + tls.why +
                        (std::getenv(kCaFileVariable) != nullptr
                             ? std::string(" (CA file ") + std::getenv(kCaFileVariable) + ")"
                             : std::string(" (system trust store)"))};
        case Tls::WrongName:
            return {QUORVEL_CAUSE_TLS_HOST_NAME,
                    "TLS: the certificate of " + where + " does not name " + address.host};
        case Tls::NotTls:
            return {QUORVEL_CAUSE_TLS_ON_PLAIN, "TLS: the server at " + where +
                                                    " speaks plain, not TLS (drop tls:// or give "
                                                    "the server a certificate)"};
        case Tls::Refused: {
            const bool haveCert = std::getenv(kClientCertVariable) != nullptr;
            return {QUORVEL_CAUSE_TLS,
                    "TLS: the server at " + where + " refused the handshake: " + tls.why +
                        (haveCert ? std::string()
                                  : std::string(" (a client certificate, ORVEX_CLIENT_CERT and "
                                                "ORVEX_CLIENT_KEY, may be required)"))};
        }
        case Tls::TimedOut:
            return {QUORVEL_CAUSE_TIMED_OUT,
                    "no TLS answer from " + where + " within " + Seconds(timeoutMs)};
        case Tls::Established:
            if (rpcStatus == QUORVEL_TIMEOUT) {
                return {QUORVEL_CAUSE_TIMED_OUT,
                        "no answer from " + where + " within " + Seconds(timeoutMs)};
            }
            return {QUORVEL_CAUSE_UNREACHABLE,
                    "the TLS connection to " + where + " was set up but the server ended it"};
        case Tls::Failed:
            break;
    }
    return {QUORVEL_CAUSE_TLS, "TLS: the handshake with " + where + " failed: " + tls.why};
}

}  // namespace

void SetLastCause(ConnectCause cause) {
    lastCause = std::move(cause);
}

const ConnectCause& LastCause() {
    return lastCause;
}

bool PemHoldsCertificate(const std::string& pem) {
    platform::openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    platform::openssl::Certificate cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert != nullptr;
}

bool PemHoldsPrivateKey(const std::string& pem) {
    platform::openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    platform::openssl::Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                   : nullptr);
    ERR_clear_error();
    return key != nullptr;
}

ConnectCause Diagnose(const HostAddress& address, int rpcStatus, int timeoutMs) {
    const std::string where = Where(address);
    switch (rpcStatus) {
        case QUORVEL_ACCESS_DENIED:
            return {QUORVEL_CAUSE_ACCESS_DENIED,
                    "the server at " + where + " refused the connect (application key)"};
        case QUORVEL_PROTOCOL_MISMATCH:
            return {QUORVEL_CAUSE_PROTOCOL,
                    "the server at " + where + " speaks another protocol version"};
        case QUORVEL_TIMEOUT:
            return {QUORVEL_CAUSE_TIMED_OUT,
                    "no answer from " + where + " within " + Seconds(timeoutMs)};
        case QUORVEL_UNREACHABLE:
            break;
        default:
            return {QUORVEL_CAUSE_UNREACHABLE, "the server at " + where +
                                                   " refused the connect (status " +
                                                   std::to_string(rpcStatus) + ")"};
    }
    const int budgetMs = std::clamp(timeoutMs, 1, kConnectTimeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* rawList = nullptr;
    const int looked =
        ::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &rawList);
    std::unique_ptr<addrinfo, AddrInfoFree> list(rawList);
    if (looked != 0 || !list) {
        if (looked == EAI_AGAIN) {
            return {
                QUORVEL_CAUSE_NAME_NOT_FOUND,
                "the name " + address.host + " could not be looked up: " + gai_strerror(looked)};
        }
        return {QUORVEL_CAUSE_NAME_NOT_FOUND,
                "the name " + address.host + " is not known (" + gai_strerror(looked) + ")"};
    }
    platform::UniqueFd socket;
    int error = ECONNREFUSED;
    for (const addrinfo* target = list.get(); target != nullptr; target = target->ai_next) {
        error = ConnectTcp(*target, budgetMs, socket);
        if (error == 0) {
            break;
        }
    }
    if (error == ECONNREFUSED) {
        return {QUORVEL_CAUSE_REFUSED,
                "connection refused by " + where + " (no server listens on that port)"};
    }
    if (error == ETIMEDOUT) {
        return {QUORVEL_CAUSE_TIMED_OUT,
                "no answer from " + where + " within " + Seconds(budgetMs)};
    }
    if (error != 0) {
        return {QUORVEL_CAUSE_UNREACHABLE, "cannot reach " + where + ": " + std::strerror(error)};
    }
    const TlsOutcome tls = Handshake(socket.get(), address);
    if (address.tls) {
        return TlsCause(address, tls, rpcStatus, budgetMs);
    }
    if (tls.kind == Tls::TimedOut) {
        return {QUORVEL_CAUSE_TIMED_OUT,
                "no answer from " + where + " within " + Seconds(budgetMs)};
    }
    if (tls.kind != Tls::NotTls && tls.kind != Tls::Failed) {
        return {QUORVEL_CAUSE_PLAIN_ON_TLS,
                "the server at " + where + " speaks TLS: give the host as tls://" + where};
    }
    return {QUORVEL_CAUSE_UNREACHABLE, "the server at " + where + " closed the connection"};
}

}  // namespace quorvel

extern "C" int quorvel_lastConnectCause(int* cause, char** text) {
    try {
        if (cause == nullptr) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        if (text != nullptr) {
            *text = nullptr;
        }
        const quorvel::ConnectCause& last = quorvel::LastCause();
        *cause = last.cause;
        if (text != nullptr && last.cause != QUORVEL_CAUSE_NONE) {
            *text = quorvel::DupText(last.text).release();
        }
        return QUORVEL_OK;
    } catch (const std::bad_alloc&) {
        return QUORVEL_OUT_OF_MEMORY;
    }
}
