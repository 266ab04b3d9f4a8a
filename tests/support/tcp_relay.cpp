/*
 * Relays TCP connections accepted on a kernel-chosen loopback port to a fixed loopback server
 * port, forwarding bytes both ways and appending each direction to its own record under mutex_.
 * The constructor binds, listens and starts the acceptor thread; for each client, Accept opens a
 * server socket, optionally binds it to sourceAddress_, connects, and starts two Pump threads over
 * the pair. The destructor sets stopping_, shuts down every socket and the listener to unblock
 * recv and accept, joins all threads and only then closes the descriptors.
 */
#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace {

// Port 0 asks the kernel for a free port; the address is always 127.0.0.1.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error return rather than
// SIGPIPE. False on an error or a send of zero bytes.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(int serverPort, std::string sourceAddress)
    : serverPort_(serverPort), sourceAddress_(std::move(sourceAddress)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // Any failure leaves port_ 0, so ok() is false and no acceptor thread runs; the destructor
    // still closes listenFd_ if it was opened.
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    // getsockname reads back the port the kernel picked for the bind to port 0.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

TcpRelay::~TcpRelay() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int fd : sockets_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (std::thread& pump : pumps_) {
        pump.join();
    }
    // Descriptors are closed only after every thread has been joined, so no pump can use a closed
    // or reused number.
    for (int fd : sockets_) {
        ::close(fd);
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

std::string TcpRelay::clientBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientBytes_;
}

std::string TcpRelay::serverBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverBytes_;
}

void TcpRelay::Accept() {
    while (true) {
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(serverPort_);
        // The lock is held while sockets are recorded and pumps started, so the destructor's
        // shutdown loop sees every socket and no pump starts once stopping_ is set.
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(client);
        if (server >= 0) {
            sockets_.push_back(server);
        }
        sockaddr_in source = Loopback(0);
        const bool bound =
            sourceAddress_.empty() ||
            (::inet_pton(AF_INET, sourceAddress_.c_str(), &source.sin_addr) == 1 &&
             ::bind(server, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
        // A refused or stopped connection shuts the client down so it sees the close; both
        // descriptors stay in sockets_ for the destructor to close.
        if (stopping_ || server < 0 || !bound ||
            ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::shutdown(client, SHUT_RDWR);
            continue;
        }
        // Both pumps share the same pair: client to server fills clientBytes_, server to client
        // fills serverBytes_.
        pumps_.emplace_back([this, client, server] { Pump(client, server, &clientBytes_); });
        pumps_.emplace_back([this, client, server] { Pump(server, client, &serverBytes_); });
    }
}

void TcpRelay::Pump(int from, int to, std::string* record) {
    char buffer[16384];
    while (true) {
        // recv returns 0 when the peer closes and an error once the destructor shuts the socket
        // down; either ends this direction.
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Bytes are recorded before forwarding, so the record can hold bytes whose write then
            // failed.
            record->append(buffer, static_cast<size_t>(n));
        }
        if (!WriteAll(to, buffer, static_cast<size_t>(n))) {
            break;
        }
    }
    // The end of one direction is passed on; the other keeps going.
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}
