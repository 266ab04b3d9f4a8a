// orvexd against hostile peers on other loopback addresses (127.0.0.2 and
// up, through a TcpRelay with that source address, or raw sockets): the
// administrator at 127.0.0.1 is still served, during the attack and after
// it. Each attack is bounded in count and time. Each test prints one line
// "figures: ..." with what the attack achieved; ORVEX_TEST_ORVEXD=PATH runs
// the same attacks against another orvexd binary.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/orvex.grpc.pb.h"
#include "tests/support/hostile_client.h"
#include "tests/support/orvexd_fixture.h"
#include "tests/support/tcp_relay.h"

namespace {
namespace pb = orvex::protocol;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvex_test::PortOf;

// One administrator whose password LogOn and InitConnect use, the queue A1_print that Deliver
// opens, and a processing step of zero seconds.
const char* kProfile = R"({
  "applicationKey": "k3y",
  "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]}],
  "logicalPrinters": [{"name": "A1_print"}],
  "processing": [{"status": "done printing", "seconds": 0}]
})";

// Whole milliseconds, rounded toward zero by duration_cast, for the printed figures and time
// limits.
long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The protocol's stub, one HTTP/2 connection.
class Client {
public:
    // Every call of one Client shares this channel, so through Via(relay) they all come from the
    // relay's source address.
    explicit Client(const std::string& address)
        : stub_(pb::OrvexServer::NewStub(
              grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {}

    // A call's status; -1000 when the call itself failed (no answer).
    template <typename Req, typename Rep>
    int Call(grpc::Status (pb::OrvexServer::Stub::*rpc)(grpc::ClientContext*, const Req&, Rep*),
             const Req& req, Rep* rep) {
        grpc::ClientContext ctx;
        // Twenty seconds bounds each call, so a server that stops answering fails the test instead
        // of hanging it.
        ctx.set_deadline(std::chrono::system_clock::now() + 20s);
        const grpc::Status st = (stub_.get()->*rpc)(&ctx, req, rep);
        // A transport failure maps to -1000; otherwise the reply's own status passes through, so 0
        // means the server accepted the request.
        return st.ok() ? rep->status() : -1000;
    }

    // As the program does: the application key, then the user's password.
    // The profile's first user, the administrator.
    int LogOn(const std::string& password) {
        pb::OxrmConnect2Request key;
        key.set_protocol_version(pb::VERSION_CURRENT);
        key.set_app_key("k3y");
        pb::ConnectReply connected;
        const int status = Call(&pb::OrvexServer::Stub::OxrmConnect2, key, &connected);
        // A refused key connection ends the logon there and leaves token as it was.
        if (status != 0) {
            return status;
        }
        // The token is kept for later calls such as Deliver and OpenJobSession, even if the
        // password check that follows fails.
        token = connected.token();
        pb::VerifyPasswordRequest verify;
        verify.set_token(token);
        verify.set_auth_id(1);
        verify.set_password(password);
        pb::Status verified;
        return Call(&pb::OrvexServer::Stub::AuthVerifyPassword, verify, &verified);
    }
    int InitConnect(const std::string& user, const std::string& password) {
        pb::InitConnectRequest req;
        req.set_protocol_version(pb::VERSION_CURRENT);
        req.set_user(user);
        req.set_password(password);
        pb::ConnectReply rep;
        const int status = Call(&pb::OrvexServer::Stub::InitConnect, req, &rep);
        // token takes the reply's value whatever the status, so a failed call replaces an earlier
        // token.
        token = rep.token();
        return status;
    }
    // A connection by the application key alone, never logged on.
    int ConnectOnly(std::string* tokenOut) {
        pb::OxrmConnect2Request key;
        key.set_protocol_version(pb::VERSION_CURRENT);
        key.set_app_key("k3y");
        pb::ConnectReply rep;
        const int status = Call(&pb::OrvexServer::Stub::OxrmConnect2, key, &rep);
        *tokenOut = rep.token();
        return status;
    }
    int OpenJobSession(const std::string& on) {
        pb::ConnectionRef ref;
        ref.set_token(on);
        pb::SubSessionReply rep;
        return Call(&pb::OrvexServer::Stub::JobmOpenSession, ref, &rep);
    }
    // The one family a connection that never logged on may open.
    int OpenAuthSession(const std::string& on) {
        pb::ConnectionRef ref;
        ref.set_token(on);
        pb::SubSessionReply rep;
        return Call(&pb::OrvexServer::Stub::AuthOpenSession, ref, &rep);
    }
    // A whole download: open, one block, commit; the commit's status (the
    // open's when it failed).
    int Deliver(const std::string& document) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 20s);
        auto stream = stub_->Download(&ctx);
        pb::DownloadClientMessage msg;
        msg.mutable_open()->set_token(token);
        msg.mutable_open()->set_queue("A1_print");
        msg.mutable_open()->set_document_name(document);
        pb::DownloadServerMessage rep;
        int status = -1000;
        // The server answers the open before any data is sent; only a 0 there lets the data and
        // the commit follow.
        if (stream->Write(msg) && stream->Read(&rep)) {
            status = rep.status();
            if (status == 0) {
                pb::DownloadClientMessage end;
                end.mutable_end()->set_commit(true);
                pb::DownloadClientMessage data;
                data.set_data(std::string(1000, 'x'));
                status = stream->Write(data) && stream->Write(end) && stream->Read(&rep)
                             ? rep.status()
                             : -1000;
            }
        }
        // Half-closing and then reading until the server ends the stream lets Finish return
        // without the client cancelling; Finish's own status is ignored because the commit's reply
        // already decided the result.
        stream->WritesDone();
        while (stream->Read(&rep)) {
        }
        static_cast<void>(stream->Finish());
        return status;
    }

    pb::OrvexServer::Stub& stub() { return *stub_; }
    std::string token;

private:
    std::unique_ptr<pb::OrvexServer::Stub> stub_;
};

std::string Via(const TcpRelay& relay) {
    return "127.0.0.1:" + std::to_string(relay.port());
}

// 1,100 idle connections would exhaust the usual 1,024 descriptors; here the
// server has 256 and the attacker opens 400.
TEST(OrvexdHostile, RunningOutOfDescriptorsNeitherStopsTheListenerNorOutlastsTheAttack) {
    OrvexdProcess server(kProfile, {}, /*descriptorLimit=*/256);
    ASSERT_TRUE(server.running());
    const int port = PortOf(server.address());
    orvex_test::SilentConnections attack(port, 400, "127.0.0.2");
    const size_t opened = attack.opened();
    // Look reports, after three seconds, how many connections the server served and how many it
    // closed.
    const auto seen = attack.Look(3s);
    const auto left = Clock::now();
    attack.Close();
    long recoveredMs = -1;
    // Polls for up to ten seconds after the connections close; if the server never answers,
    // recoveredMs stays -1, the logon is not tried and counts as -1000.
    while (Clock::now() - left < 10s) {
        if (orvex_test::ServerAnswers(port, 500ms)) {
            recoveredMs = Ms(Clock::now() - left);
            break;
        }
    }
    Client admin(server.address());
    const int logon = recoveredMs >= 0 ? admin.LogOn("secret") : -1000;
    std::printf(
        "figures: descriptors 256, attack connections %zu, served %zu, closed by the "
        "server %zu, recovered after %ld ms, administrator logon %d\n",
        opened, seen.answered, seen.closed, recoveredMs, logon);
    EXPECT_EQ(opened, 400u);
    EXPECT_LE(seen.answered, 256u - 64u);  // descriptors stay free for files
    // Each of the 400 must end one way or the other, served or closed.
    EXPECT_EQ(seen.answered + seen.closed, opened) << "some left hanging";
    EXPECT_GE(recoveredMs, 0) << "the listener never accepted again";
    EXPECT_EQ(logon, 0);
    // The server must report the exhaustion on stderr.
    EXPECT_NE(server.stderrText().find("out of file descriptors"), std::string::npos);
}

// Streams that never send their open, renewed as each ends, from one peer.
TEST(OrvexdHostile, StreamsWithoutTheirOpenLeaveRoomForADelivery) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    TcpRelay relay(PortOf(server.address()), "127.0.0.2");
    ASSERT_TRUE(relay.ok());
    Client attacker(Via(relay));
    constexpr int kStreams = 70;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::mutex contextsMutex;
    std::vector<grpc::ClientContext*> live;
    std::vector<std::thread> streams;
    streams.reserve(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        // Each thread opens a Download stream, never writes to it, waits until the server ends it
        // and opens another after 50 ms, for at most 30 seconds or until stop.
        streams.emplace_back([&] {
            const auto until = Clock::now() + 30s;
            while (!stop && Clock::now() < until) {
                grpc::ClientContext ctx;
                ctx.set_deadline(std::chrono::system_clock::now() + 20s);
                {
                    // The context is registered before the stream exists and removed only after
                    // Finish, both under contextsMutex, so the main thread cancels it only while
                    // it is alive.
                    std::lock_guard lock(contextsMutex);
                    live.push_back(&ctx);
                }
                auto stream = attacker.stub().Download(&ctx);
                ++started;
                pb::DownloadServerMessage rep;
                while (stream->Read(&rep)) {
                }
                static_cast<void>(stream->Finish());
                ++ended;
                {
                    std::lock_guard lock(contextsMutex);
                    std::erase(live, &ctx);
                }
                std::this_thread::sleep_for(50ms);  // then renewed
            }
        });
    }
    // Streams refused at once are in flight for a moment: the fewest seen.
    std::this_thread::sleep_for(1000ms);
    // started minus ended counts the streams still open; ten samples 50 ms apart keep the
    // smallest.
    int heldBefore = kStreams;
    for (int i = 0; i < 10; ++i) {
        heldBefore = std::min(heldBefore, started - ended);
        std::this_thread::sleep_for(50ms);
    }
    Client admin(server.address());
    ASSERT_EQ(admin.LogOn("secret"), 0);
    const auto start = Clock::now();
    const int delivered = admin.Deliver("1-REAL");
    const long deliveryMs = Ms(Clock::now() - start);
    // Setting stop ends the loops, and cancelling the live contexts wakes threads blocked in Read;
    // without it each join could wait out the twenty-second deadline.
    stop = true;
    {
        std::lock_guard lock(contextsMutex);
        for (grpc::ClientContext* ctx : live) {
            ctx->TryCancel();
        }
    }
    for (std::thread& t : streams) {
        t.join();
    }
    std::printf(
        "figures: %d streams without an open from one peer, %d of them held by the "
        "server; delivery status %d in %ld ms\n",
        kStreams, heldBefore, delivered, deliveryMs);
    EXPECT_EQ(delivered, 0);
    EXPECT_LE(heldBefore, 16 + 4);  // the pool, and a few refusals on their way
}

// Connections by the application key alone, each opening sub-sessions until
// refused.
TEST(OrvexdHostile, ConnectionsWithoutLogonHoldFewSubSessions) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    TcpRelay relay(PortOf(server.address()), "127.0.0.2");
    ASSERT_TRUE(relay.ok());
    Client attacker(Via(relay));
    size_t connections = 0;
    size_t sessions = 0;
    size_t mostOnOne = 0;
    const auto until = Clock::now() + 60s;
    // Up to 1,100 connections within 60 seconds, ending at the first refused connection.
    for (int c = 0; c < 1100 && Clock::now() < until; ++c) {
        std::string token;
        if (attacker.ConnectOnly(&token) != 0) {
            break;
        }
        ++connections;
        size_t here = 0;
        // Sub-sessions are opened on each connection until one is refused, capped at 64 so the
        // loop ends even if none is.
        while (here < 64 && attacker.OpenAuthSession(token) == 0) {
            ++here;
        }
        sessions += here;
        mostOnOne = std::max(mostOnOne, here);
    }
    Client admin(server.address());
    const int logon = admin.LogOn("secret");
    int opened = 0;
    for (int i = 0; i < 8; ++i) {
        opened += admin.OpenJobSession(admin.token) == 0 ? 1 : 0;
    }
    std::printf(
        "figures: %zu connections without logon holding %zu sub-sessions (at most %zu "
        "on one); administrator logon %d, sub-sessions %d of 8\n",
        connections, sessions, mostOnOne, logon, opened);
    // A connection that never logged on may hold at most four sub-sessions, while the
    // administrator must still get all eight job sub-sessions.
    EXPECT_LE(mostOnOne, 4u);
    EXPECT_EQ(logon, 0);
    EXPECT_EQ(opened, 8);
}

// Peers at three addresses fill the connection table with connections that
// never log on; the shares shrink as it fills, and the administrator gets in.
TEST(OrvexdHostile, ConnectionTableNeverKeepsTheAdministratorOut) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    std::vector<size_t> held;
    const auto until = Clock::now() + 60s;
    // Peers take turns: each fills what it can before the next starts, so held shows how the share
    // shrinks for later peers.
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        TcpRelay relay(PortOf(server.address()), source);
        ASSERT_TRUE(relay.ok());
        Client attacker(Via(relay));
        size_t n = 0;
        std::string token;
        // Connections are made until one is refused, 2,100 at most, all within the shared 60
        // seconds.
        while (n < 2100 && Clock::now() < until && attacker.ConnectOnly(&token) == 0) {
            ++n;
        }
        held.push_back(n);
    }
    Client admin(server.address());
    const int logon = admin.LogOn("secret");
    int opened = admin.OpenJobSession(admin.token);
    std::printf(
        "figures: connections without logon held by three peers %zu, %zu, %zu; "
        "administrator logon %d, job sub-session %d\n",
        held[0], held[1], held[2], logon, opened);
    EXPECT_LE(held[0], 1024u);  // half of what never-logged-on connections may hold
    EXPECT_LE(held[1], 512u);   // then a quarter each
    EXPECT_EQ(logon, 0);
    EXPECT_EQ(opened, 0);
}

// Eight threads guessing the administrator's password from another address.
TEST(OrvexdHostile, GuessesFromOneAddressNeverLockOutAnother) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    TcpRelay relay(PortOf(server.address()), "127.0.0.2");
    ASSERT_TRUE(relay.ok());
    std::atomic<bool> stop{false};
    std::atomic<int> guesses{0};
    std::vector<std::thread> guessers;
    guessers.reserve(8);
    // Eight threads each repeat InitConnect as admin with a wrong password through the relay, for
    // ten seconds or until stop.
    for (int t = 0; t < 8; ++t) {
        guessers.emplace_back([&] {
            Client g(Via(relay));
            const auto until = Clock::now() + 10s;
            while (!stop && Clock::now() < until) {
                g.InitConnect("admin", "guess");
                ++guesses;
            }
        });
    }
    // A second and a half of guessing comes first, so any throttle is in force before the
    // administrator logs on from 127.0.0.1.
    std::this_thread::sleep_for(1500ms);
    Client admin(server.address());
    const auto start = Clock::now();
    const int logon = admin.LogOn("secret");
    // The time covers both calls of LogOn, the key connection and the password check.
    const long logonMs = Ms(Clock::now() - start);
    const int init = admin.InitConnect("admin", "secret");
    stop = true;
    for (std::thread& t : guessers) {
        t.join();
    }
    std::printf(
        "figures: %d wrong guesses from 127.0.0.2 by 8 threads; administrator logon %d "
        "in %ld ms, INIT_connect %d\n",
        guesses.load(), logon, logonMs, init);
    EXPECT_EQ(logon, 0);
    EXPECT_EQ(init, 0);
    EXPECT_LT(logonMs, 2500);  // never the throttle's wait of seconds
}

// A client that never logs on, calling as fast as it can with long texts.
TEST(OrvexdHostile, RefusedCallsOfAStrangerBarelyGrowTheJournal) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    TcpRelay relay(PortOf(server.address()), "127.0.0.2");
    ASSERT_TRUE(relay.ok());
    // The size is taken once the server is running, so only growth during the flood counts.
    const auto journal = server.stateDir() / "journal.jsonl";
    const auto sizeBefore = std::filesystem::file_size(journal);
    std::atomic<int> calls{0};
    const auto start = Clock::now();
    std::vector<std::thread> flooders;
    flooders.reserve(4);
    for (int t = 0; t < 4; ++t) {
        flooders.emplace_back([&] {
            Client c(Via(relay));
            // User and password of 4,000 characters each: journaling both per call would write
            // over 8,000 bytes a call, above the 4,096 bytes a second allowed even at one call a
            // second.
            const std::string name(4000, 'n');
            while (Clock::now() - start < 2s) {
                c.InitConnect(name, name);
                ++calls;
            }
        });
    }
    for (std::thread& t : flooders) {
        t.join();
    }
    // Measured after the joins, so it is at least the two seconds of flooding.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The count of the last second is written when it is over.
    std::this_thread::sleep_for(1500ms);
    const auto grown = std::filesystem::file_size(journal) - sizeBefore;
    uint64_t counted = 0;
    size_t records = 0;
    for (const auto& line : server.journalLines()) {
        if (line.value("call", "") == "refused calls") {
            counted += line.value("count", uint64_t{0});
            EXPECT_EQ(line.value("peer", ""), "ipv4:127.0.0.2");
        }
        records += line.value("call", "") == "INIT_connect" ? 1 : 0;
    }
    const double bytesPerSecond = static_cast<double>(grown) / seconds;
    std::printf(
        "figures: %d refused calls in %.1f s; journal grew %ju bytes (%.0f bytes/s), %zu "
        "records of the calls, %ju counted in summaries\n",
        calls.load(), seconds, static_cast<uintmax_t>(grown), bytesPerSecond, records,
        static_cast<uintmax_t>(counted));
    EXPECT_GT(calls, 100);
    EXPECT_LT(bytesPerSecond, 4096.0);
    // Every call must show up exactly once, either as its own record or inside a summary count.
    EXPECT_EQ(records + counted, static_cast<uint64_t>(calls.load()));
}

}  // namespace
