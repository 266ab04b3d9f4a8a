// Hostile peers of orvexd at the transport level, each bounded in count and
// time: connections that open HTTP/2 and then say nothing, from a loopback
// address of their own ("127.0.0.2": another peer on the same machine).
//
//   SilentConnections attack(port, 400, "127.0.0.2");
//   ...
//   attack.Close();
//   EXPECT_TRUE(orvex_test::ServerAnswers(port, 5s));
//
// The gRPC-level attacks (calls without a logon, streams that never open)
// are made with the protocol's own stub through a TcpRelay with a source
// address; see tests/orvexd/hostile_test.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvex_test {

class SilentConnections {
public:
    // Opens up to count connections to 127.0.0.1:port from source, each
    // sending the client preface and an empty SETTINGS frame. Stops early
    // when a connection cannot be made (the machine's own limits).
    SilentConnections(int port, size_t count, const std::string& source = "127.0.0.1");
    ~SilentConnections();
    SilentConnections(const SilentConnections&) = delete;
    SilentConnections& operator=(const SilentConnections&) = delete;

    size_t opened() const { return fds_.size(); }
    // Of the open connections, how many the server has answered (its SETTINGS
    // came) and how many it has closed, waiting at most `wait` in all.
    struct Seen {
        size_t answered = 0;
        size_t closed = 0;
    };
    Seen Look(std::chrono::milliseconds wait);
    void Close();

private:
    std::vector<int> fds_;
};

// A fresh connection from source gets the server's HTTP/2 SETTINGS within
// timeout: the listener accepts and serves.
bool ServerAnswers(int port, std::chrono::milliseconds timeout,
                   const std::string& source = "127.0.0.1");

// The port of an "127.0.0.1:PORT" address.
int PortOf(const std::string& address);

}  // namespace orvex_test
