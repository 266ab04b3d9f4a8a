#include "quorvel/connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/profile_reader.h"

namespace quorvel {

int MapRpcStatus(const grpc::Status& status) {
    switch (status.error_code()) {
        case grpc::StatusCode::OK:
            return QUORVEL_OK;
        case grpc::StatusCode::UNAVAILABLE:
            return QUORVEL_UNREACHABLE;
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return QUORVEL_TIMEOUT;
        default:
            return QUORVEL_FAILURE;
    }
}

namespace {

enum class PemFile { Unset, Ok, Unusable };

// The file an environment variable names, when it holds marker. An empty or
// foreign CA file must not pass as "no CA given": gRPC would then trust the
// whole system store.
PemFile ReadPemFile(const char* variable, std::string_view marker, std::string* text) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') {
        return PemFile::Unset;
    }
    if (platform::ReadRegularFile(path, kMaxTlsFileBytes, *text) != platform::FileReadStatus::Ok ||
        text->find(marker) == std::string::npos) {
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
    if (ReadPemFile(kCaFileVariable, "-----BEGIN CERTIFICATE-----", &options.pem_root_certs) ==
        PemFile::Unusable) {
        return QUORVEL_UNREACHABLE;
    }
    PemFile cert =
        ReadPemFile(kClientCertVariable, "-----BEGIN CERTIFICATE-----", &options.pem_cert_chain);
    PemFile key = ReadPemFile(kClientKeyVariable, "PRIVATE KEY-----", &options.pem_private_key);
    int status = QUORVEL_OK;
    if (cert == PemFile::Unusable || key == PemFile::Unusable || cert != key) {
        status = QUORVEL_UNREACHABLE;
    } else {
        *out = grpc::SslCredentials(options);
        if (!*out) {
            status = QUORVEL_UNREACHABLE;
        }
    }
    Wipe(&options.pem_private_key);
    return status;
}

}  // namespace

int MakeChannel(const HostAddress& address, std::shared_ptr<grpc::Channel>* out) {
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
