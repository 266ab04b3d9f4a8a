// The SHA256 key of a patch's section: the digest of its plain bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "catalogue/patch_list.h"
#include "tests/catalogue/catalogue_fixture.h"

using catalogue::ReadPatchInfo;

namespace {

// Sixty-four lower-case hex digits. The cases derive their wrong-length, non-hex, blank-split and
// upper-case variants from it.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string Upper(std::string text) {
    for (char& c : text) {
        // Passes the byte through unsigned char because std::toupper takes only values an unsigned
        // char can hold, or EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST_F(CatalogueTest, DigestKeyIsSixtyFourHexDigitsInEitherCase) {
    struct Case {
        const char* name;
        std::string line;  // in the section; empty: no key
        bool accepted;
        std::string stored;
    };
    const Case cases[] = {
        {"absent", "", true, ""},
        {"empty", "SHA256=\n", true, ""},
        {"lower case", "SHA256=" + kDigest + "\n", true, kDigest},
        {"upper case, blanks around", "sha256 =  " + Upper(kDigest) + " \n", true, kDigest},
        {"63 digits", "SHA256=" + kDigest.substr(1) + "\n", false, ""},
        {"65 digits", "SHA256=" + kDigest + "0\n", false, ""},
        {"not hex", "SHA256=" + kDigest.substr(1) + "g\n", false, ""},
        {"inner blank", "SHA256=" + kDigest.substr(0, 32) + " " + kDigest.substr(33) + "\n", false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only section A carries the case's line, so B's empty expectedSha256 shows a key never
        // carries over to the next section.
        Write("patches.ini", "[Patches]\nPatch1=A\nPatch2=B\n[A]\nPatchFile=a.bin\n" + c.line +
                                 "[B]\nPatchFile=b.bin\n");
        context_->catalogue.clear();
        EXPECT_EQ(ReadPatchInfo(*context_), c.accepted ? 1 : 0);
        if (c.accepted) {
            ASSERT_EQ(context_->catalogue.size(), 2u);
            // The upper-case, blank-padded row expects kDigest, so the stored key is trimmed and
            // folded to lower case.
            EXPECT_EQ(context_->catalogue[0]->expectedSha256, c.stored);
            EXPECT_EQ(context_->catalogue[1]->expectedSha256, "");
        } else {
            // A bad key refuses the whole catalogue: ReadPatchInfo returns 0, B is dropped too,
            // and the reason names patch A.
            EXPECT_TRUE(context_->catalogue.empty());
            EXPECT_NE(LogText().find("CreatePatchInfo: SHA256 of patch A is not 64 hexadecimal "
                                     "digits\r\n"),
                      std::string::npos);
        }
    }
}

}  // namespace
