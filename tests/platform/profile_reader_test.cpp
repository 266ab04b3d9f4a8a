#include "platform/profile_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using platform::ProfileFile;

struct Case {
    const char* name;
    std::string file;
    const char* section;
    const char* key;
    std::string want;  // "<absent>" when the default must come back
};

const std::string kAbsent = "<absent>";

const Case kCases[] = {
    {"Plain", "[S]\nk=v\n", "S", "k", "v"},
    {"ByteOrderMark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
    {"CrLf", "[S]\r\nk=v\r\nm=w\r\n", "S", "m", "w"},
    {"CrOnly", "[S]\rk=v\rm=w", "S", "m", "w"},
    {"CrOnlyValueHasNoCr", "[S]\rk=v\rm=w", "S", "k", "v"},
    {"BlanksTrimmed", "  [ S ] trailing\n\t k \t=  v w \t\n", "S", "k", "v w"},
    {"SplitAtFirstEquals", "[S]\nk=a=b\n", "S", "k", "a=b"},
    {"NoEqualsIsEmptyValue", "[S]\nflag\n", "S", "flag", ""},
    {"Comment", "[S]\n;k=hidden\n  ; k=hidden\n", "S", "k", kAbsent},
    {"SemicolonInsideValue", "[S]\nk=a;b\n", "S", "k", "a;b"},
    {"KeysBeforeSectionBelongNowhere", "k=v\n[S]\n", "S", "k", kAbsent},
    {"NamesIgnoreCase", "[PaTcHeS]\nPATCH1=x\n", "patches", "patch1", "x"},
    {"FirstKeyWins", "[S]\nk=one\nK=two\n", "S", "k", "one"},
    {"FirstSectionWins", "[S]\nk=one\n[s]\nk=two\nm=only-in-second\n", "S", "k", "one"},
    {"SecondSectionIsHidden", "[S]\nk=one\n[s]\nm=only-in-second\n", "S", "m", kAbsent},
    {"DoubleQuotes", "[S]\nk=\"quoted value\"\n", "S", "k", "quoted value"},
    {"SingleQuotes", "[S]\nk='v'\n", "S", "k", "v"},
    {"MixedQuotesKept", "[S]\nk=\"v'\n", "S", "k", "\"v'"},
    {"LoneQuoteKept", "[S]\nk=\"\n", "S", "k", "\""},
    {"EmptyQuotes", "[S]\nk=\"\"\n", "S", "k", ""},
    {"InnerQuotesKept", "[S]\nk=\"\"X100\"\"\n", "S", "k", "\"X100\""},
    {"BackslashesKept", "[S]\nk=patches\\a.bin\n", "S", "k", "patches\\a.bin"},
    {"MissingSection", "[S]\nk=v\n", "T", "k", kAbsent},
    {"EmptyFile", "", "S", "k", kAbsent},
    {"UnclosedSectionName", "[S\nk=v\n", "S", "k", "v"},
    {"EmptyLinesAndBlankLines", "\n\n[S]\n   \n\t\nk=v", "S", "k", "v"},
};

class ProfileReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProfileReaderTest, ReadsLikeWindows) {
    const Case& c = GetParam();
    const ProfileFile profile = ProfileFile::Parse(c.file);
    EXPECT_EQ(profile.GetString(c.section, c.key, kAbsent, 1024), c.want);
}

INSTANTIATE_TEST_SUITE_P(AwkwardFiles, ProfileReaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileReader, BufferKeepsOneCharacterLessThanItsSize) {
    const ProfileFile profile = ProfileFile::Parse("[S]\nk=" + std::string(2000, 'v') + "\n");
    EXPECT_EQ(profile.GetString("S", "k", "", 1024), std::string(1023, 'v'));
    EXPECT_EQ(profile.GetString("S", "k", "", 128), std::string(127, 'v'));
    EXPECT_EQ(profile.GetString("S", "k", "", 1), "");
    EXPECT_EQ(profile.GetString("S", "k", "", 0), "");
    // A quoted value loses its quotes before the cut.
    const ProfileFile quoted = ProfileFile::Parse("[S]\nk=\"abcdef\"\n");
    EXPECT_EQ(quoted.GetString("S", "k", "", 4), "abc");
}

TEST(ProfileReader, IntegerRead) {
    struct IntCase {
        const char* value;  // nullptr: key absent
        int32_t want;
    };
    const IntCase cases[] = {
        {nullptr, 7}, {"", 7},       {"1", 1},          {"2abc", 2}, {"-1", -1}, {"yes", 0},
        {"0x1F", 31}, {"0Xff", 255}, {"-0x10", -16},    {"+3", 3},   {"0x", 0},  {"\"12\"", 12},
        {"08", 8},    {"- 1", 0},    {"4294967297", 1},  // wraps instead of overflowing
    };
    for (const IntCase& c : cases) {
        const std::string file = c.value ? std::string("[S]\nk=") + c.value + "\n" : "[S]\n";
        EXPECT_EQ(ProfileFile::Parse(file).GetInt("S", "k", 7), c.want)
            << (c.value ? c.value : "(absent)");
    }
}

TEST(ProfileReader, ReadsFilesAndTreatsMissingOnesAsEmpty) {
    char name[] = "/tmp/orvex-profile-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(name, std::ios::binary);
        out << "[Patches]\r\nPatch1=1-abc\r\n[1-ABC]\r\nEncryptionOn=1\r\n";
    }
    EXPECT_EQ(platform::ReadProfileString("patches", "patch1", "", 128, name), "1-abc");
    EXPECT_EQ(platform::ReadProfileInt("1-abc", "EncryptionOn", 0, name), 1);
    unlink(name);
    EXPECT_EQ(platform::ReadProfileString("Patches", "Patch1", "none", 128, name), "none");
    EXPECT_EQ(platform::ReadProfileInt("1-abc", "EncryptionOn", 5, name), 5);
}

}  // namespace
