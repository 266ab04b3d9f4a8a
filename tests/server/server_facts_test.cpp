/*
 * Checks that ParsePatchInfo appends one trimmed id per non-empty line, accepting CRLF, CR or LF
 * breaks and keeping inner spaces and duplicates, and that a null text or null session returns
 * code 1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server_facts.h"

using core::Code;
using core::ServerSession;
using server::ParsePatchInfo;

namespace {

using Ids = std::vector<std::string>;

TEST(ParsePatchInfo, SplitsTrimsAndSkipsEmptyLines) {
    const struct {
        const char* text;
        Ids ids;
    } cases[] = {
        {"  1-ABC \r\n\r\n\t2-DEF\n", {"1-ABC", "2-DEF"}},
        {"1-A\r2-B\r\n\n\n3-C", {"1-A", "2-B", "3-C"}},
        {"1-A B\t\r\n", {"1-A B"}},
        {"1-A\r\n1-A\r\n", {"1-A", "1-A"}},
        {" \t\r\n\r\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        ServerSession session;
        // The seeded entry must survive each parse, which shows the call appends to
        // installedPatches rather than replacing it.
        session.installedPatches = {"0-EARLIER"};
        EXPECT_EQ(Code(ParsePatchInfo(&session, c.text)), 0);
        Ids expected = {"0-EARLIER"};
        expected.insert(expected.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(session.installedPatches, expected) << c.text;
    }
}

TEST(ParsePatchInfo, MissingTextOrSessionIsAFailure) {
    ServerSession session;
    EXPECT_EQ(Code(ParsePatchInfo(&session, nullptr)), 1);
    EXPECT_EQ(Code(ParsePatchInfo(nullptr, "1-A")), 1);
    // A failed call must leave the session it was given untouched.
    EXPECT_TRUE(session.installedPatches.empty());
}

}  // namespace
