// A TCP relay on 127.0.0.1 (port 0) in front of a server on 127.0.0.1,
// recording every byte it passes, each direction on its own: what a
// listener on the wire between client and server sees.
//
//   TcpRelay relay(serverPort);
//   ... connect to "127.0.0.1:" + std::to_string(relay.port()) ...
//   EXPECT_EQ(relay.clientBytes().find(password), std::string::npos);
//
// Each accepted connection gets a connection to the server and one thread
// per direction; the destructor shuts every socket down and joins them.
// With a source address ("127.0.0.2") the server sees its connections come
// from there: another peer on the same machine.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpRelay {
public:
    explicit TcpRelay(int serverPort, std::string sourceAddress = std::string());
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // Everything the clients sent, and everything the server answered, so far.
    std::string clientBytes() const;
    std::string serverBytes() const;

private:
    void Accept();
    void Pump(int from, int to, std::string* record);

    int serverPort_;
    std::string sourceAddress_;
    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;  // guards everything below
    bool stopping_ = false;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
    std::string clientBytes_;
    std::string serverBytes_;
    std::thread acceptor_;
};
