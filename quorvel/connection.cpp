#include "quorvel/connection.h"

#include <algorithm>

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

std::shared_ptr<grpc::Channel> MakeChannel(const HostAddress& address) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kMaxMessageBytes);
    args.SetMaxSendMessageSize(kMaxMessageBytes);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 2000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 2000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // After a restart the server is back within seconds; do not back off for minutes.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    return grpc::CreateCustomChannel(address.target, grpc::InsecureChannelCredentials(), args);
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
