/*
 * Opens raw TCP connections to a local orvexd that send only the HTTP/2 client preface with an
 * empty SETTINGS frame and then stay quiet. Connect binds each socket to a chosen loopback source
 * address, so the server sees a separate peer, and makes it non-blocking once the preface is sent.
 * SilentConnections owns a batch of these descriptors until Close or destruction, and Look watches
 * them against one shared deadline. ServerAnswers is a single probe of the same kind.
 */
#include "tests/support/hostile_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace orvex_test {

namespace {

using Clock = std::chrono::steady_clock;

// The client connection preface and an empty SETTINGS frame.
const char kPreface[] =
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    "\x00\x00\x00\x04\x00\x00\x00\x00\x00";
// The literal holds NUL bytes, so its length comes from sizeof, minus the terminator the literal
// adds.
constexpr size_t kPrefaceBytes = sizeof kPreface - 1;

int Connect(int port, const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // from keeps port 0, so bind picks an ephemeral local port and fixes only the source address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, kPreface, kPrefaceBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kPrefaceBytes)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Clamps at zero because a negative poll timeout would wait forever once the deadline has passed.
int LeftMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SilentConnections::SilentConnections(int port, size_t count, const std::string& source) {
    fds_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const int fd = Connect(port, source);
        if (fd < 0) {
            break;
        }
        fds_.push_back(fd);
    }
}

SilentConnections::~SilentConnections() {
    Close();
}

void SilentConnections::Close() {
    for (const int fd : fds_) {
        ::close(fd);
    }
    fds_.clear();
}

// Each connection counts once: at its first readable event it leaves pending, as answered if recv
// got bytes, as closed on 0 or an error. Those still quiet at the deadline count in neither, so
// 400 opened may give 390 answered and 5 closed.
SilentConnections::Seen SilentConnections::Look(std::chrono::milliseconds wait) {
    Seen seen;
    const auto deadline = Clock::now() + wait;
    std::vector<int> pending = fds_;
    while (!pending.empty()) {
        std::vector<pollfd> polls;
        polls.reserve(pending.size());
        for (const int fd : pending) {
            polls.push_back(pollfd{fd, POLLIN, 0});
        }
        if (::poll(polls.data(), polls.size(), LeftMs(deadline)) <= 0) {
            break;
        }
        std::vector<int> still;
        for (const pollfd& p : polls) {
            if (p.revents == 0) {
                still.push_back(p.fd);
                continue;
            }
            char buffer[512];
            const ssize_t got = ::recv(p.fd, buffer, sizeof buffer, 0);
            (got > 0 ? seen.answered : seen.closed) += 1;
        }
        pending.swap(still);
    }
    return seen;
}

bool ServerAnswers(int port, std::chrono::milliseconds timeout, const std::string& source) {
    const int fd = Connect(port, source);
    if (fd < 0) {
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    bool answered = false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, LeftMs(deadline)) > 0) {
        char buffer[512];
        answered = ::recv(fd, buffer, sizeof buffer, 0) > 0;
    }
    ::close(fd);
    return answered;
}

int PortOf(const std::string& address) {
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

}  // namespace orvex_test
