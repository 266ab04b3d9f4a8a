// The client library without a server: host syntax, handle and argument
// checks, and the memory it hands out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "quorvel/host.h"
#include "quorvel/memory.h"
#include "quorvel/quorvel.h"

namespace {

// One host text that must parse, with the host, port and channel target it must give; the plain
// and the TLS cases share it.
struct HostCase {
    const char* text;
    const char* host;
    int port;
    const char* target;
};

TEST(QuorvelHost, ParsesTheFourForms) {
    const HostCase cases[] = {
        {"printsrv", "printsrv", 9130, "dns:///printsrv:9130"},
        {"printsrv.lab-2.example:7000", "printsrv.lab-2.example", 7000,
         "dns:///printsrv.lab-2.example:7000"},
        {"10.1.2.3:80", "10.1.2.3", 80, "ipv4:10.1.2.3:80"},
        {"127.0.0.1", "127.0.0.1", 9130, "ipv4:127.0.0.1:9130"},
        {"[::1]:65535", "::1", 65535, "ipv6:[::1]:65535"},
        {"[fe80::2]", "fe80::2", 9130, "ipv6:[fe80::2]:9130"},
        {"  host:1  ", "host", 1, "dns:///host:1"},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.text);
        quorvel::HostAddress address;
        // ASSERT, not EXPECT: the three fields checked below mean nothing once parsing has failed.
        ASSERT_TRUE(quorvel::ParseHost(c.text, &address));
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.target, c.target);
    }
}

TEST(QuorvelHost, RefusesEverythingElse) {
    // A 254-byte name, which must be refused like the malformed texts.
    const std::string tooLong(254, 'a');
    // Each text fails in one way: empty host or port, port 0 or over 65535, a letter or sign in
    // the port, two colons, IPv6 without brackets or with broken or empty brackets, an IPv4 part
    // over 255, an inner blank, another scheme, a path, a leading hyphen, and the overlong name.
    const std::string cases[] = {
        "",           ":9130",     "host:",          "host:0",
        "host:65536", "host:12a",  "host:-1",        "host:1:2",
        "::1",  // IPv6 needs brackets
        "[::1",       "[::1]9130", "[nothex]:80",    "[]:80",
        "1.2.3.999",  "a b",       "unix:/tmp/sock", "dns:///x:1",
        "host/path",  "-host",     tooLong,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        quorvel::HostAddress address;
        EXPECT_FALSE(quorvel::ParseHost(text, &address));
    }
}

TEST(QuorvelHost, TlsSchemeSelectsTheVerifiedChannelOnTheSamePort) {
    const HostCase cases[] = {
        {"tls://printsrv", "printsrv", 9130, "dns:///printsrv:9130"},
        {"TLS://10.1.2.3:80", "10.1.2.3", 80, "ipv4:10.1.2.3:80"},
        {" tls://[::1]:7000 ", "::1", 7000, "ipv6:[::1]:7000"},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.text);
        quorvel::HostAddress address;
        ASSERT_TRUE(quorvel::ParseHost(c.text, &address));
        EXPECT_TRUE(address.tls);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.target, c.target);
    }
    // Without the prefix the flag stays off.
    quorvel::HostAddress plain;
    ASSERT_TRUE(quorvel::ParseHost("printsrv", &plain));
    EXPECT_FALSE(plain.tls);
    // After the prefix the plain rules still apply. A missing or partial separator, a blank after
    // it, a second prefix, port 0, unbracketed IPv6, a unix: text and another scheme all fail.
    for (const char* text :
         {"tls://", "tls:/host", "tls:host", "tls// host", "tls:// host", "tls://tls://host",
          "tls://unix:/tmp/sock", "tls://host:0", "https://host", "tls://::1"}) {
        SCOPED_TRACE(text);
        quorvel::HostAddress address;
        EXPECT_FALSE(quorvel::ParseHost(text, &address));
    }
}

// Every entry point that takes host text refuses bad text with QUORVEL_INVALID_ARGUMENT. A null
// pointer counts as bad text.
TEST(QuorvelHost, BadHostTextIsAnInvalidArgumentOnEveryConnect) {
    for (const char* host : {static_cast<const char*>(nullptr), "", "host:0", "::1"}) {
        SCOPED_TRACE(host ? host : "(null)");
        // The handle is seeded non-null, so the check below shows that the failed connect sets the
        // output to null.
        QuorvelConnection c = reinterpret_cast<QuorvelConnection>(1);
        EXPECT_EQ(OXRM_connect2(host, "a", "a", "k", -1, 1, &c, 0), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(INIT_connect(host, "admin", "pw", "", "", "trpc", -1, -1, -1, -1, 0, &c, 0),
                  QUORVEL_INVALID_ARGUMENT);
        // The local connect writes its handle into this caller-owned area of a fixed size rather
        // than returning a pointer.
        unsigned char area[QUORVEL_CONNECTION_AREA_SIZE] = {};
        EXPECT_EQ(OXRM_connect(host, -1, 2, area, 0), QUORVEL_INVALID_ARGUMENT);
    }
}

// A port on which nothing listens: bound, then released.
int ClosedPort() {
    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads back
    // which one. Closing the socket leaves nothing listening on that port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// A refused TCP connection gives QUORVEL_UNREACHABLE on both the keyed connect and the local
// connect, not an argument error.
TEST(QuorvelConnect, NothingListeningIsUnreachable) {
    std::string host = "127.0.0.1:" + std::to_string(ClosedPort());
    QuorvelConnection c = nullptr;
    EXPECT_EQ(OXRM_connect2(host.c_str(), "VadarAV", "VadarAV", "k", -1, 1, &c, 0),
              QUORVEL_UNREACHABLE);
    EXPECT_EQ(c, nullptr);
    unsigned char area[QUORVEL_CONNECTION_AREA_SIZE] = {};
    EXPECT_EQ(OXRM_connect(host.c_str(), -1, 2, area, 0), QUORVEL_UNREACHABLE);
    // The area is not a handle after a failed connect.
    EXPECT_EQ(INIT_disconnectFromServer(area, 0), QUORVEL_INVALID_ARGUMENT);
}

// These are handles the library never issued: null, a zeroed area, a pointer to an unrelated int
// and an arbitrary address. Every call must refuse each of them with QUORVEL_INVALID_ARGUMENT and
// leave its pointer outputs null.
TEST(QuorvelHandles, UnknownConnectionHandlesAreRefused) {
    unsigned char area[QUORVEL_CONNECTION_AREA_SIZE] = {};
    int forged = 7;
    QuorvelConnection handles[] = {nullptr, area, &forged,
                                   reinterpret_cast<QuorvelConnection>(0xC0DE000000000000ull)};
    for (QuorvelConnection c : handles) {
        QuorvelSession block;
        char* text = nullptr;
        QuorvelServerInfo* info = nullptr;
        QuorvelDeviceInfo* dev = nullptr;
        int32_t id = 0, kind = 0;
        EXPECT_EQ(OXRM_dictRead(c, "XJ7_SYSTEM", "OXRSYSVER", &text, 0), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(AUTH_getAuthIDEx(c, "u", "", 1, 0, &id, &kind, 1), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(JOBM_openSession(c, &block, 0), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(DL_openSession(c, "q", "doc", "u", &block, 0), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(SERVER_getInfo(c, &info, 0), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(DEV_getInfo(c, 0, &dev, 0), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(SERVER_restart(c, 0), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(INIT_disconnect(c, 0), QUORVEL_INVALID_ARGUMENT);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(dev, nullptr);
    }
}

// A session block is caller-owned opaque storage. A block that never held an open sub-session,
// whether zeroed or filled with 0xA5, answers QUORVEL_NOT_CONNECTED from every call below. A null
// block pointer is an argument error instead.
TEST(QuorvelHandles, BlocksThatAreNoOpenSubSessionAreNotConnected) {
    QuorvelSession zero{};
    QuorvelSession garbage;
    std::memset(garbage.opaque, 0xA5, sizeof garbage.opaque);
    // The buffer starts as "x", so the check at the end shows that the failed DL_getJobID calls
    // leave it empty.
    char buffer[QUORVEL_JOB_ID_SIZE] = "x";
    char* text = nullptr;
    char** names = nullptr;
    int count = 0;
    unsigned char exists = 0;
    const char* ids[] = {"1"};
    using Call = std::function<int(QuorvelSession*)>;
    // One call from each family, including every close. Each is bound to the outputs declared
    // above, so their state can be checked once after every call has failed.
    const Call calls[] = {
        [&](QuorvelSession* s) { return AUTH_list(s, 1, 1, "Administrators", 2, 0, &count, 0); },
        [&](QuorvelSession* s) { return AUTH_closeSession(s, 0); },
        [&](QuorvelSession* s) { return JOBM_getNumJobs(s, &count, 0); },
        [&](QuorvelSession* s) { return JOBM_getJobAttribute(s, "1", "status", &text, 0); },
        [&](QuorvelSession* s) { return JOBM_performAction(s, ids, 1, 2, 0); },
        [&](QuorvelSession* s) { return JOBM_closeSession(s, 0); },
        [&](QuorvelSession* s) { return DL_writeBuffer(s, "abc", 3, 0); },
        [&](QuorvelSession* s) { return DL_getJobID(s, buffer, 0); },
        [&](QuorvelSession* s) { return DL_cancel(s, 0); },
        [&](QuorvelSession* s) { return DL_closeSession(s, 0); },
        [&](QuorvelSession* s) { return ATTR_getDefault(s, 0, "PCFileName", &text, 0); },
        [&](QuorvelSession* s) { return FT_fileExists(s, "/x", &exists, 0); },
        [&](QuorvelSession* s) { return FT_closeSession(s, 0); },
        [&](QuorvelSession* s) { return LP_getLogicalPrinterNameList(s, &names, &count, 0); },
        [&](QuorvelSession* s) { return LP_closeSession(s, 0); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i](&zero), QUORVEL_NOT_CONNECTED);
        EXPECT_EQ(calls[i](&garbage), QUORVEL_NOT_CONNECTED);
        EXPECT_EQ(calls[i](nullptr), QUORVEL_INVALID_ARGUMENT);
    }
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(names, nullptr);
}

// s is a zeroed block, which the test above answers with NOT_CONNECTED. Here every call answers
// QUORVEL_INVALID_ARGUMENT, so null outputs, negative sizes and bad counts are caught before the
// block is looked at.
TEST(QuorvelHandles, MissingOutputsAndBadSizesAreInvalidArguments) {
    QuorvelSession s{};
    char one[64];
    char* ids[] = {one};
    QuorvelAttributes** sets = nullptr;
    // n brings in the number of id buffers. -1 is refused even though ids is valid.
    int n = -1;
    EXPECT_EQ(OXRM_connect("127.0.0.1", -1, 2, nullptr, 0), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(OXRM_connect2("127.0.0.1", "a", "a", "k", -1, 1, nullptr, 0),
              QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(DL_writeBuffer(&s, nullptr, 1, 0), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(DL_writeBuffer(&s, "x", -1, 0), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(DL_getJobID(&s, nullptr, 0), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(JOBM_getJobListWithSelectedAttributes(&s, 0, 1, ids, nullptr, &sets, &n, 0),
              QUORVEL_INVALID_ARGUMENT);
    n = 1;
    EXPECT_EQ(JOBM_getJobListWithSelectedAttributes(&s, 0, 1, nullptr, nullptr, &sets, &n, 0),
              QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(JOBM_performAction(&s, nullptr, 1, 1, 0), QUORVEL_INVALID_ARGUMENT);
    int length = -1;
    char buffer[4];
    EXPECT_EQ(FT_read(&s, "/x", buffer, 0, &length, 0), QUORVEL_INVALID_ARGUMENT);
    length = 4;
    // A negative offset is refused, and the in-out length is reset to 0 on that failure.
    EXPECT_EQ(FT_read(&s, "/x", buffer, -1, &length, 0), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(LP_getNumLogicalPrinters(&s, nullptr, 0), QUORVEL_INVALID_ARGUMENT);
}

// NewAttributes builds the C list from name, has-value and value triples. An entry without a value
// gets a null value pointer, not an empty string. freeQuorvelAttributes releases a list and also
// accepts null.
TEST(QuorvelMemory, AttributeListsAndNameBlocksAreWholeAndFreeCleanly) {
    quorvel::AttributesPtr list =
        quorvel::NewAttributes({{"status", true, "ripping"}, {"owner", false, ""}});
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->names[0], "status");
    EXPECT_STREQ(list->values[0], "ripping");
    EXPECT_STREQ(list->names[1], "owner");
    EXPECT_EQ(list->values[1], nullptr);
    freeQuorvelAttributes(list.release());
    quorvel::AttributesPtr empty = quorvel::NewAttributes({});
    EXPECT_EQ(empty->count, 0);
    freeQuorvelAttributes(nullptr);

    // NewNameBlock puts the names and a closing null pointer in a single allocation, so one
    // quorvel_free releases pointers and texts together. An empty name stays an empty string.
    quorvel::MallocPtr<char*> block = quorvel::NewNameBlock({"A1_print", "", "A1_hold"});
    EXPECT_STREQ(block.get()[0], "A1_print");
    EXPECT_STREQ(block.get()[1], "");
    EXPECT_STREQ(block.get()[2], "A1_hold");
    EXPECT_EQ(block.get()[3], nullptr);
    quorvel_free(block.release());  // one block, one free
    quorvel_free(nullptr);

    char small[8];
    std::memset(small, 'x', sizeof small);
    // CopyBounded truncates and terminates. An 8-byte buffer holds seven characters plus the
    // terminator, so "0123456789" becomes "0123456".
    quorvel::CopyBounded("0123456789", small, sizeof small);
    EXPECT_STREQ(small, "0123456");
}

// Unloading twice with nothing open must not fail, and handle checks still work afterwards.
TEST(QuorvelMemory, UnloadWithNothingOpenIsHarmlessAndRepeatable) {
    quorvel_unload();
    quorvel_unload();
    QuorvelConnection c = nullptr;
    EXPECT_EQ(INIT_disconnect(c, 0), QUORVEL_INVALID_ARGUMENT);
}

}  // namespace
