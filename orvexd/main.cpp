// orvexd --profile FILE --state DIR [--listen HOST:PORT]
//        [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "orvexd/listener.h"
#include "orvexd/profile.h"
#include "orvexd/service.h"
#include "orvexd/tls.h"
#include "protocol/status.h"

namespace {

constexpr int kHeapBufferBytes = 16 << 20;
constexpr int kKeptFreeHeapBytes = 32 << 20;

int Usage(const char* message) {
    std::fprintf(stderr,
                 "orvexd: %s\nusage: orvexd --profile FILE --state DIR [--listen HOST:PORT]\n"
                 "              [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n",
                 message);
    return 2;
}

struct Options {
    std::string profilePath;
    std::string stateDir;
    std::string listen = "127.0.0.1:" + std::to_string(orvex::protocol::kDefaultPort);
    orvexd::TlsFiles tls;
    // The host part of listen, for the line that says where we listen.
    std::string host() const { return listen.substr(0, listen.rfind(':')); }
};

// What is wrong with the command line, or empty.
std::string ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            return "missing value after " + arg;
        }
        if (arg == "--profile") {
            options.profilePath = argv[++i];
        } else if (arg == "--state") {
            options.stateDir = argv[++i];
        } else if (arg == "--listen") {
            options.listen = argv[++i];
        } else if (arg == "--tls-cert") {
            options.tls.certPath = argv[++i];
        } else if (arg == "--tls-key") {
            options.tls.keyPath = argv[++i];
        } else if (arg == "--tls-client-ca") {
            options.tls.clientCaPath = argv[++i];
        } else {
            return "unknown option " + arg;
        }
    }
    if (options.profilePath.empty()) {
        return "--profile is required";
    }
    if (options.stateDir.empty()) {
        return "--state is required";
    }
    const std::string& listen = options.listen;
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
        return "--listen needs HOST:PORT";
    }
    const orvexd::TlsFiles& tls = options.tls;
    if (tls.certPath.empty() != tls.keyPath.empty()) {
        return "--tls-cert and --tls-key go together";
    }
    if (!tls.clientCaPath.empty() && tls.certPath.empty()) {
        return "--tls-client-ca needs --tls-cert and --tls-key";
    }
    return std::string();
}

// Blocks SIGINT and SIGTERM (taken by sigwait; every thread inherits the
// mask) and sets up the process for many connections and large downloads.
void PrepareProcess(sigset_t& signals) {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit fails the write (the journal then says so) instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);

    // gRPC allocates and frees a buffer for every read from a connection
    // (what a download stream parses into is ours and is reused, see
    // download_frame.h); glibc would give the freed memory back to the
    // kernel each time and fault it in again, some 100,000 page faults per
    // GiB received. Keep up to 32 MiB of free heap per arena instead, and
    // take buffers up to 16 MiB from the heap (README.md, Memory).
    mallopt(M_MMAP_THRESHOLD, kHeapBufferBytes);
    mallopt(M_TRIM_THRESHOLD, kKeptFreeHeapBytes);
    // Many connections need many descriptors; some stay free of them.
    orvexd::PrepareDescriptorBound();
}

// The gRPC server with the service on listen; none when it cannot listen.
// port: the port it listens on. withoutCalls: when given, takes the calls
// the profile leaves out; it must outlive the server.
std::unique_ptr<grpc::Server> StartServer(
    const std::string& listen, const std::shared_ptr<grpc::ServerCredentials>& credentials,
    orvexd::Service& service, grpc::CallbackGenericService* withoutCalls, int& port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(listen, credentials, &port);
    builder.SetMaxReceiveMessageSize(orvex::protocol::kMaxMessageBytes);
    builder.SetMaxSendMessageSize(orvex::protocol::kMaxMessageBytes);
    // A client that vanished without closing its connection (a pulled cable)
    // must not hold a download open forever; clients may ping us too.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    // A connection that never completes its handshake, or holds no call for
    // long, only holds a descriptor: it is closed. A client's next call
    // connects again by itself.
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, orvexd::kHandshakeTimeoutMs);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, orvexd::kTransportIdleMs);
    // Receive windows that fill a long link: gRPC's BDP probe sizes each
    // connection's window to twice its measured bandwidth-delay product (at
    // least 4 MiB), so a download from a far site is not held to a few
    // hundred KiB per round trip. What the windows let clients park in our
    // memory is bounded by one quota for all connections: as gRPC's buffers
    // near it, every window shrinks, down to nothing. README.md has the bound.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 1);
    grpc::ResourceQuota quota("orvexd");
    quota.Resize(orvexd::kTransportMemoryBytes);
    builder.SetResourceQuota(quota);
    // Large DATA frames: a 64 KiB block is one frame, not four.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, orvexd::kMaxFrameBytes);
    builder.RegisterService(&service);
    // The calls the profile leaves out go to gRPC's generic service, whose
    // every call ends UNIMPLEMENTED, as on a server that never had them.
    if (withoutCalls != nullptr) {
        builder.RegisterCallbackGenericService(withoutCalls);
    }
    return builder.BuildAndStart();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string problem = ParseOptions(argc, argv, options);
    if (!problem.empty()) {
        return Usage(problem.c_str());
    }
    // Before anything else is done, so that a bad file changes nothing.
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    std::string error;
    std::string warning;
    if (!options.tls.certPath.empty() &&
        !orvexd::LoadTlsCredentials(options.tls, &credentials, &error, &warning)) {
        std::fprintf(stderr, "orvexd: %s\n", error.c_str());
        return 2;
    }
    if (!warning.empty()) {
        std::fprintf(stderr, "orvexd: warning: %s\n", warning.c_str());
    }

    orvexd::Profile profile;
    if (!orvexd::LoadProfile(options.profilePath, &profile, &error)) {
        std::fprintf(stderr, "orvexd: %s\n", error.c_str());
        return 2;
    }

    sigset_t signals;
    PrepareProcess(signals);

    const bool olderServer = !profile.withoutCalls.empty();
    orvexd::Service service(std::move(profile), options.stateDir);
    if (!service.Start(&error)) {
        std::fprintf(stderr, "orvexd: %s\n", error.c_str());
        return 1;
    }

    int port = 0;
    grpc::CallbackGenericService withoutCalls;
    std::unique_ptr<grpc::Server> server = StartServer(options.listen, credentials, service,
                                                       olderServer ? &withoutCalls : nullptr, port);
    if (!server || port == 0) {
        std::fprintf(stderr, "orvexd: cannot listen on %s\n", options.listen.c_str());
        return 1;
    }
    std::printf("orvexd listening on %s:%d\n", options.host().c_str(), port);
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    std::fprintf(stderr, "orvexd: stopping (%s)\n", strsignal(sig));
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    service.Stop();
    return 0;
}
