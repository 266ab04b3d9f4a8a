// The one SHA-256 of patches.ini, MANIFEST, the report and orvexd's journal:
// lower-case hex, the same digest however the bytes are fed.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(Sha256, KnownDigestsInLowerCaseHex) {
    struct Case {
        std::string bytes;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Sha256Hex(c.bytes), c.digest);
        // Fed in uneven pieces, as blocks of a file arrive.
        platform::Sha256 hash;
        size_t done = 0;
        for (size_t piece = 1; done < c.bytes.size(); piece = piece * 3 + 1) {
            const size_t length = std::min(piece, c.bytes.size() - done);
            EXPECT_TRUE(hash.Update(c.bytes.data() + done, length));
            done += length;
        }
        EXPECT_EQ(hash.HexDigest(), c.digest);
    }
}

TEST(Sha256, TakesNothingAfterTheDigest) {
    platform::Sha256 hash;
    ASSERT_FALSE(hash.HexDigest().empty());
    EXPECT_FALSE(hash.Update("x", 1));
    EXPECT_EQ(hash.HexDigest(), "");
}

TEST(HexText, TwoLowerCaseDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(platform::HexText(bytes, sizeof bytes), "000fa0ff");
    EXPECT_EQ(platform::HexText(bytes, 0), "");
}

}  // namespace
