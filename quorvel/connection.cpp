#include "quorvel/connection.h"

#include <grpc/support/log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/profile_reader.h"
#include "quorvel/diagnosis.h"

namespace quorvel {

int MapRpcStatus(const grpc::Status& status) {
    switch (status.error_code()) {
        case grpc::StatusCode::OK:
            return QUORVEL_OK;
        case grpc::StatusCode::UNAVAILABLE:
            return QUORVEL_UNREACHABLE;
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return QUORVEL_TIMEOUT;
        case grpc::StatusCode::UNIMPLEMENTED:
            return QUORVEL_NOT_OFFERED;
        default:
            return QUORVEL_FAILURE;
    }
}

namespace {

constexpr std::string_view kPemCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemKey = "PRIVATE KEY-----";

enum class PemFile { Unset, Ok, Unusable };

// The file an environment variable names, when it holds marker. An empty or
// foreign CA file must not pass as "no CA given": gRPC would then trust the
// whole system store. An unusable file is the connect's cause.
PemFile ReadPemFile(const char* variable, std::string_view marker, std::string* text) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') {
        return PemFile::Unset;
    }
    const platform::FileReadStatus read = platform::ReadRegularFile(path, kMaxTlsFileBytes, *text);
    if (read != platform::FileReadStatus::Ok) {
        SetLastCause({QUORVEL_CAUSE_TLS_FILES, std::string(variable) + " " + path + ": " +
                                                   platform::DescribeFileRead(read)});
        return PemFile::Unusable;
    }
    const bool certificate = marker == kPemCertificate;
    if (text->find(marker) == std::string::npos ||
        !(certificate ? PemHoldsCertificate(*text) : PemHoldsPrivateKey(*text))) {
        SetLastCause({QUORVEL_CAUSE_TLS_FILES,
                      std::string(variable) + " " + path + ": no readable PEM " +
                          (certificate ? "certificate" : "private key") + " in it"});
        return PemFile::Unusable;
    }
    return PemFile::Ok;
}

void Wipe(std::string* secret) {
    explicit_bzero(secret->data(), secret->size());
    secret->clear();
}

int TlsCredentials(std::shared_ptr<grpc::ChannelCredentials>* out) {
    grpc::SslCredentialsOptions options;
    if (ReadPemFile(kCaFileVariable, kPemCertificate, &options.pem_root_certs) ==
        PemFile::Unusable) {
        return QUORVEL_UNREACHABLE;
    }
    PemFile cert = ReadPemFile(kClientCertVariable, kPemCertificate, &options.pem_cert_chain);
    PemFile key = cert == PemFile::Unusable
                      ? PemFile::Unset
                      : ReadPemFile(kClientKeyVariable, kPemKey, &options.pem_private_key);
    int status = QUORVEL_OK;
    if (cert == PemFile::Unusable || key == PemFile::Unusable) {
        status = QUORVEL_UNREACHABLE;
    } else if (cert != key) {
        SetLastCause({QUORVEL_CAUSE_TLS_FILES, std::string("set both ") + kClientCertVariable +
                                                   " and " + kClientKeyVariable + ", or neither"});
        status = QUORVEL_UNREACHABLE;
    } else {
        *out = grpc::SslCredentials(options);
        if (!*out) {
            SetLastCause({QUORVEL_CAUSE_TLS_FILES, "the TLS files could not be used"});
            status = QUORVEL_UNREACHABLE;
        }
    }
    Wipe(&options.pem_private_key);
    return status;
}

}  // namespace

// gRPC writes its own lines to the caller's standard error ("Handshake
// failed ..."), which a program's users and scripts read; the library says
// why a connect failed itself (quorvel_lastConnectCause).
void QuietGrpc() {
    static std::once_flag once;
    std::call_once(once, [] { gpr_set_log_function([](gpr_log_func_args* /*args*/) {}); });
}

int MakeChannel(const HostAddress& address, std::shared_ptr<grpc::Channel>* out) {
    QuietGrpc();
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (address.tls) {
        int status = TlsCredentials(&credentials);
        if (status != QUORVEL_OK) {
            return status;
        }
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kMaxMessageBytes);
    args.SetMaxSendMessageSize(kMaxMessageBytes);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kLostAfterMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // After a restart the server is back within seconds; do not back off for minutes.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    *out = grpc::CreateCustomChannel(address.target, credentials, args);
    return QUORVEL_OK;
}

BackgroundPoller::BackgroundPoller()
    : thread_([this] {
          void* tag;
          bool ok;
          while (queue_.Next(&tag, &ok)) {
          }
      }) {}

BackgroundPoller::~BackgroundPoller() {
    queue_.Shutdown();
    thread_.join();
}

int TimeoutMs(int seconds, int fallbackMs) {
    if (seconds <= 0) {
        return fallbackMs;
    }
    return std::min(seconds, kMaxTimeoutSeconds) * 1000;
}

Connection::Connection(std::shared_ptr<grpc::Channel> channel, std::string token, bool local,
                       int callTimeoutMs)
    : channel_(std::move(channel)),
      stub_(pb::OrvexServer::NewStub(channel_)),
      token_(std::move(token)),
      local_(local),
      callTimeoutMs_(callTimeoutMs) {}

}  // namespace quorvel
