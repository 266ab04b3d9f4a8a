/*
 * Checks how orvexd reads its JSON profile: the defaults of an empty object, the shipped example
 * profile, error messages that name the faulty field path, user texts given as strings or hex
 * bytes, and the depth limit on nesting. A real server given a bad profile must exit with code 2
 * and name the field. It also checks IsLoopbackPeer against gRPC peer strings.
 */
#include "orvexd/profile.h"

#include <gtest/gtest.h>

#include "orvexd/service.h"
#include "tests/support/orvexd_fixture.h"

namespace {

TEST(OrvexdProfile, EmptyProfileHasSensibleDefaults) {
    orvexd::Profile p;
    std::string error;
    ASSERT_TRUE(orvexd::ParseProfile("{}", &p, &error)) << error;
    EXPECT_TRUE(p.userAuthentication);
    // An empty profile still gets a default list of three processing steps.
    EXPECT_EQ(p.processing.size(), 3u);
    EXPECT_DOUBLE_EQ(p.restartSeconds, 2);
    EXPECT_DOUBLE_EQ(p.downloadOpenSeconds, 10);
}

TEST(OrvexdProfile, ExampleProfileParses) {
    orvexd::Profile p;
    std::string error;
    ASSERT_TRUE(orvexd::LoadProfile(ORVEX_SOURCE_DIR "/examples/orvexd-profile.json", &p, &error))
        << error;
    EXPECT_EQ(p.users.size(), 2u);
    EXPECT_TRUE(p.logicalPrinters.at(2).hidden);
    EXPECT_EQ(p.dictionary.at("XJ7_SYSTEM").at("OXRSYSVERNUM"), "15");
}

TEST(OrvexdProfile, ErrorNamesTheField) {
    struct Case {
        const char* json;
        const char* field;
    };
    // Each case pairs a bad profile with the path the error must contain. Object keys are joined
    // with dots and array indexes are written as [n]: the second user with no name is
    // users[1].name.
    const Case cases[] = {
        {R"({"serverName": 5})", "serverName"},
        {R"({"userAuthentication": "yes"})", "userAuthentication"},
        {R"({"users": [{"name": "a"}, {"password": "x"}]})", "users[1].name"},
        {R"({"users": [{"name": "a", "groups": [1]}]})", "users[0].groups[0]"},
        {R"({"dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": 2}}})", "dictionary.XJ7_SYSTEM.OXRSYSVER"},
        {R"({"logicalPrinters": [{"name": "A", "hidden": 1}]})", "logicalPrinters[0].hidden"},
        {R"({"processing": [{"status": "x", "seconds": -1}]})", "processing[0].seconds"},
        {R"({"restartSeconds": "2"})", "restartSeconds"},
        {R"({"downloadOpenSeconds": -1})", "downloadOpenSeconds"},
        {R"({"faults": [{"call": "X", "count": 0, "status": -1}]})", "faults[0].count"},
        {R"({"faults": [{"status": -1}]})", "faults[0].call"},
        {R"({"withoutCalls": ["FT_read", "DL_writeBuffer"]})", "withoutCalls[1]"},
        {R"({"withoutCalls": "FT_read"})", "withoutCalls"},
        {R"({"files": {"/a": 1}})", "files./a"},
        {R"({"files": {"/../a": ""}})", "files./../a"},
        {R"({"jobs": [{"id": "3"}, {"id": 3}]})", "jobs[1].id"},
        {R"({"users": [{"name": "a", "password": {"hex": "6g"}}]})", "users[0].password.hex"},
        {R"({"users": [{"name": "a", "password": {"hex": "616"}}]})", "users[0].password.hex"},
        {R"({"users": [{"name": {"text": "a"}}]})", "users[0].name"},
    };
    for (const auto& c : cases) {
        orvexd::Profile p;
        std::string error;
        EXPECT_FALSE(orvexd::ParseProfile(c.json, &p, &error)) << c.json;
        // Only a substring is checked, so the message may carry more text around the path.
        EXPECT_NE(error.find(c.field), std::string::npos) << c.json << " -> " << error;
    }
}

TEST(OrvexdProfile, UserTextsAreBytes) {
    orvexd::Profile p;
    std::string error;
    // A JSON string is stored as its UTF-8 bytes. An object with "hex" gives raw bytes, which need
    // not be valid UTF-8.
    ASSERT_TRUE(orvexd::ParseProfile(R"({"users": [
        {"name": "zo\u00eb", "password": "caf\u00e9", "groups": ["Administrators"]},
        {"name": {"hex": "6A6FE9"}, "domain": {"hex": ""}, "password": {"hex": "636166e9"},
         "groups": [{"hex": "41646d696e6973747261746f7273"}]}]})",
                                     &p, &error))
        << error;
    ASSERT_EQ(p.users.size(), 2u);
    EXPECT_EQ(p.users[0].name, "zo\xc3\xab");
    EXPECT_EQ(p.users[0].password, "caf\xc3\xa9");
    EXPECT_EQ(p.users[1].name, "jo\xe9");
    EXPECT_EQ(p.users[1].domain, "");
    EXPECT_EQ(p.users[1].password, "caf\xe9");
    EXPECT_EQ(p.users[1].groups, std::vector<std::string>{"Administrators"});
}

TEST(OrvexdProfile, BadProfileEndsTheServerWithCodeTwo) {
    std::string err;
    // RunToExit starts a real server with this profile and returns its exit code. An empty printer
    // name must stop startup, and the error text must name the field.
    EXPECT_EQ(OrvexdProcess::RunToExit(R"({"logicalPrinters": [{"name": ""}]})", &err), 2);
    EXPECT_NE(err.find("logicalPrinters[0].name"), std::string::npos) << err;
    // Input that is not JSON at all also ends with code 2.
    EXPECT_EQ(OrvexdProcess::RunToExit("{not json", &err), 2);
    // A file path that climbs out with ".." is refused at startup, and the error names it by its
    // key.
    EXPECT_EQ(OrvexdProcess::RunToExit(R"({"files": {"/../../etc/x": "y"}})", &err), 2);
    EXPECT_NE(err.find("files./../../etc/x"), std::string::npos) << err;
}

// For example, Nested(2, "[", "]") gives "[[1]]": levels opens, the value 1, then levels closes.
std::string Nested(size_t levels, const char* open, const char* close) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) {
        s += open;
    }
    s += "1";
    for (size_t i = 0; i < levels; ++i) {
        s += close;
    }
    return s;
}

TEST(OrvexdProfile, DeepNestingIsRefusedNamingTheField) {
    struct Case {
        std::string json;
        const char* field;
    };
    // 100000 levels checks that deep input is refused with a path rather than parsed in full. Each
    // expected path is a prefix of the reported one, and the error must also say "nested deeper
    // than 32 levels".
    const Case cases[] = {
        {R"({"faults": [{"call": "X", "status": -1, "match": )" + Nested(100000, R"({"a": )", "}") +
             "}]}",
         "faults[0].match.a.a"},
        {R"({"users": [{"name": "a"}, {"name": "b", "groups": )" + Nested(100000, "[", "]") + "}]}",
         "users[1].groups[0][0]"},
        {R"({"unknownField": )" + Nested(40, "[", "]") + "}", "unknownField[0]"},
        {Nested(100000, "[", "]"), "[0][0]"},
    };
    for (const auto& c : cases) {
        orvexd::Profile p;
        std::string error;
        EXPECT_FALSE(orvexd::ParseProfile(c.json, &p, &error)) << c.field;
        EXPECT_NE(error.find(std::string("profile field ") + c.field), std::string::npos)
            << c.field << " -> " << error.substr(0, 300);
        EXPECT_NE(error.find("nested deeper than 32 levels"), std::string::npos) << error;
    }
    // 32 levels in all are still fine.
    orvexd::Profile p;
    std::string error;
    // The outer object is one level and the 31 arrays add 31, for 32 in all: the limit itself is
    // still accepted.
    EXPECT_TRUE(orvexd::ParseProfile(R"({"x": )" + Nested(31, "[", "]") + "}", &p, &error))
        << error;

    std::string err;
    // A server given the deeply nested profile also exits with 2, naming the field.
    EXPECT_EQ(OrvexdProcess::RunToExit(cases[0].json, &err), 2);
    EXPECT_NE(err.find("profile field faults[0].match.a"), std::string::npos) << err.substr(0, 300);
}

TEST(OrvexdLocalRoad, OnlyLoopbackPeers) {
    // Only 127.x.x.x over IPv4, ::1, and IPv4-mapped 127 addresses count as loopback. The 1127
    // case shows the address must start right after the "ipv4:" prefix, and unix sockets and an
    // empty peer are refused.
    const std::pair<const char*, bool> cases[] = {
        {"ipv4:127.0.0.1:5000", true},   {"ipv4:127.8.9.1:1", true},
        {"ipv6:[::1]:5000", true},       {"ipv6:[::ffff:127.0.0.1]:80", true},
        {"ipv4:10.0.0.1:5000", false},   {"ipv4:128.0.0.1:5000", false},
        {"ipv6:[::2]:5000", false},      {"ipv6:[fe80::1]:5000", false},
        {"unix:/tmp/sock", false},       {"", false},
        {"ipv4:1127.0.0.1:5000", false}, {"ipv6:[::ffff:10.0.0.1]:80", false},
    };
    for (const auto& [peer, loopback] : cases) {
        EXPECT_EQ(orvexd::IsLoopbackPeer(peer), loopback) << peer;
    }
}

}  // namespace
