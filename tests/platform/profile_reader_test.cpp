/*
 * Tests ProfileFile against INI texts that are awkward in line ends, blanks, quotes, case, repeats
 * and encoding. ProfileFile::Parse takes the file's bytes, and GetString and GetInt look up a
 * section and key by name, ignoring case, returning the given default when nothing is found.
 * Further tests cover the line numbers kept for sections and keys, the buffer-size cut, and
 * integer parsing. The last tests go to disk through ReadProfileString, ReadProfileInt, LoadFile
 * and ReadRegularFile, and check the status they give for missing, non-regular, unreadable and
 * oversized files.
 */
#include "platform/profile_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::FileReadStatus;
using platform::ProfileFile;

// text as UTF-16 with its byte-order mark.
std::string Utf16(const std::u16string& text, bool bigEndian = false) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

// One row of the table: the file's bytes, the section and key to read, and the value expected
// back.
struct Case {
    const char* name;
    std::string file;
    const char* section;
    const char* key;
    std::string want;  // "<absent>" when the default must come back
};

// Used as the default in every read; no row's real value equals it, so getting it back means the
// lookup found nothing.
const std::string kAbsent = "<absent>";

// Rules the rows pin down: text after ']' is ignored and names and values are trimmed, keeping
// inner blanks; a CR alone ends a line and never stays in a value; a section repeated in any case
// is hidden, not merged; only one matching pair of quotes around the whole value is removed; in
// UTF-16, a character above 0xFF becomes one '?', a surrogate pair included, and an odd last byte
// is dropped.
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
    // 8-bit letters fold as Windows-1252 has them (the bytes are Latin-1 é/É, š/Š, ÿ/Ÿ).
    {"SectionIgnoresCaseOf8BitLetters", "[2-CAF\xC9]\nk=v\n", "2-caf\xE9", "k", "v"},
    {"KeyIgnoresCaseOf8BitLetters", "[S]\n\x8A\x9F=v\n", "S", "\x9A\xFF", "v"},
    {"NoCapitalForSharpS",
     "[S]\nstra\xDF"
     "e=v\n",
     "S", "STRASSE", kAbsent},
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
    // Notepad's "Unicode": read as Windows reads it.
    {"Utf16", Utf16(u"[Patches]\r\nPatch1=1-abc\r\n"), "patches", "patch1", "1-abc"},
    {"Utf16BigEndian", Utf16(u"[S]\nk=v\n", true), "S", "k", "v"},
    {"Utf16QuotesAndBlanks", Utf16(u" [S] \r\n k = \"v w\" \r\n"), "S", "k", "v w"},
    {"Utf16Latin1Kept", Utf16(u"[S]\nk=caf\u00e9\n"), "S", "k", "caf\xE9"},
    {"Utf16OthersBecomeQuestionMarks", Utf16(u"[S]\nk=\u20ac-\U0001F600-\u0100\n"), "S", "k",
     "?-?-?"},
    {"Utf16OddLastByteDropped", Utf16(u"[S]\nk=v") + "x", "S", "k", "v"},
    {"Utf16MarkOnly", "\xFF\xFE", "S", "k", kAbsent},
};

// Runs ReadsLikeWindows once for each row of kCases.
class ProfileReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProfileReaderTest, ReadsLikeWindows) {
    const Case& c = GetParam();
    const ProfileFile profile = ProfileFile::Parse(c.file);
    // 1024 is larger than any value in the table, so no row is cut by the buffer size.
    EXPECT_EQ(profile.GetString(c.section, c.key, kAbsent, 1024), c.want);
}

// Test names come from Case::name, so each name must be unique and made only of letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(AwkwardFiles, ProfileReaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A size of n keeps at most n - 1 characters, as a C buffer that needs room for its terminator; so
// 1024 keeps 1023, and sizes 1 and 0 both give an empty string.
TEST(ProfileReader, BufferKeepsOneCharacterLessThanItsSize) {
    const ProfileFile profile = ProfileFile::Parse("[S]\nk=" + std::string(2000, 'v') + "\n");
    EXPECT_EQ(profile.GetString("S", "k", "", 1024), std::string(1023, 'v'));
    EXPECT_EQ(profile.GetString("S", "k", "", 128), std::string(127, 'v'));
    EXPECT_EQ(profile.GetString("S", "k", "", 1), "");
    EXPECT_EQ(profile.GetString("S", "k", "", 0), "");
    // A quoted value loses its quotes before the cut.
    const ProfileFile quoted = ProfileFile::Parse("[S]\nk=\"abcdef\"\n");
    // The quotes come off first, leaving abcdef, and only then is it cut to 3 characters, abc;
    // cutting first would have kept the opening quote and given "ab.
    EXPECT_EQ(quoted.GetString("S", "k", "", 4), "abc");
}

// Lines as a message about the file names them: counted as the reader splits
// the file, whatever its line ends and encoding; the first of a name is the
// one reads use.
TEST(ProfileReader, SectionsAndKeysKnowTheirLines) {
    struct LineCase {
        const char* name;
        std::string file;
    };
    // Eight lines, counted from 1 with comments and blank lines included: 2 is [S], 4 is k=v, 5 is
    // [s], 6 is m=w, 7 is flag and 8 is K=again. Each variant below encodes the same lines
    // differently.
    const std::u16string text = u"; list\r\n[S]\r\n\r\nk=v\r\n[s]\r\nm=w\r\nflag\r\nK=again\r\n";
    const LineCase cases[] = {
        {"lf", "; list\n[S]\n\nk=v\n[s]\nm=w\nflag\nK=again\n"},
        {"cr lf after a byte-order mark",
         "\xEF\xBB\xBF; list\r\n[S]\r\n\r\nk=v\r\n[s]\r\nm=w\r\nflag\r\nK=again"},
        {"cr", "; list\r[S]\r\rk=v\r[s]\rm=w\rflag\rK=again\r"},
        {"utf-16", Utf16(text)},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProfileFile profile = ProfileFile::Parse(c.file);
        // The repeated section stays in sections() even though reads never use it.
        ASSERT_EQ(profile.sections().size(), 2u);
        EXPECT_EQ(profile.sections()[1].line, 5);
        EXPECT_EQ(profile.SectionLine("s"), 2);
        EXPECT_EQ(profile.KeyLine("S", "K"), 4);  // the first k; the second section is never read
        // m exists only in the hidden second section, so a lookup under S finds nothing and gives
        // 0, as for an absent name.
        EXPECT_EQ(profile.KeyLine("S", "m"), 0);
        const std::vector<ProfileFile::Key>& repeated = profile.sections()[1].keys;
        ASSERT_EQ(repeated.size(), 3u);
        EXPECT_EQ(repeated[1].name, "flag");
        EXPECT_EQ(repeated[2].line, 8);
        EXPECT_EQ(profile.SectionLine("absent"), 0);
    }
}

TEST(ProfileReader, IntegerRead) {
    struct IntCase {
        const char* value;  // nullptr: key absent
        int32_t want;
    };
    // Worked values: "2abc" keeps the leading 2; "yes", "0x" and "- 1" have no digits where they
    // are needed and give 0; "08" is decimal 8, not octal; the quotes around "12" are removed
    // first. 4294967297 is 2^32 + 1, so 32-bit arithmetic leaves 1. An empty value gives the
    // default 7, the same as an absent key.
    const IntCase cases[] = {
        {nullptr, 7}, {"", 7},       {"1", 1},          {"2abc", 2}, {"-1", -1}, {"yes", 0},
        {"0x1F", 31}, {"0Xff", 255}, {"-0x10", -16},    {"+3", 3},   {"0x", 0},  {"\"12\"", 12},
        {"08", 8},    {"- 1", 0},    {"4294967297", 1},  // wraps instead of overflowing
    };
    for (const IntCase& c : cases) {
        // A null value writes only the section header, so the key is absent.
        const std::string file = c.value ? std::string("[S]\nk=") + c.value + "\n" : "[S]\n";
        EXPECT_EQ(ProfileFile::Parse(file).GetInt("S", "k", 7), c.want)
            << (c.value ? c.value : "(absent)");
    }
}

TEST(ProfileReader, ReadsFilesAndTreatsMissingOnesAsEmpty) {
    // mkstemp fills in the X's with a unique name and creates the file; it is closed and then
    // rewritten through ofstream in binary mode so the CR LF ends reach the file unchanged.
    char name[] = "/tmp/orvex-profile-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(name, std::ios::binary);
        out << "[Patches]\r\nPatch1=1-abc\r\n[1-ABC]\r\nEncryptionOn=1\r\n";
    }
    // The names looked up differ in case from those in the file.
    EXPECT_EQ(platform::ReadProfileString("patches", "patch1", "", 128, name), "1-abc");
    EXPECT_EQ(platform::ReadProfileInt("1-abc", "EncryptionOn", 0, name), 1);
    // After unlink the same path is missing, and both reads return their defaults, not the content
    // read earlier.
    unlink(name);
    EXPECT_EQ(platform::ReadProfileString("Patches", "Patch1", "none", 128, name), "none");
    EXPECT_EQ(platform::ReadProfileInt("1-abc", "EncryptionOn", 5, name), 5);
}

// Package files that are not plain files are refused, never waited on and
// never thrown about.
class ProfileFileKinds : public ::testing::Test {
protected:
    // mkdtemp writes the created name into the string's own buffer, hence data(); dir_ ends in '/'
    // so the test can append file names to it.
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvex-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern + "/";
    }
    // The error_code overload keeps a failed removal from throwing during teardown.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_F(ProfileFileKinds, OnlyRegularFilesAreRead) {
    const std::string good = "[S]\nk=v\n";
    std::ofstream(dir_ + "file.ini", std::ios::binary) << good;
    std::filesystem::create_directory(dir_ + "folder.ini");
    ASSERT_EQ(mkfifo((dir_ + "fifo.ini").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir_ + "file.ini", dir_ + "link.ini");
    // link.ini resolves to a regular file and reads as Ok, while device.ini resolves to a device
    // and is NotAFile, so links are followed and the kind of the target decides.
    std::filesystem::create_symlink("/dev/zero", dir_ + "device.ini");
    std::ofstream(dir_ + "locked.ini", std::ios::binary) << good;
    ASSERT_EQ(chmod((dir_ + "locked.ini").c_str(), 0), 0);

    struct Case {
        const char* name;
        FileReadStatus want;
    };
    std::vector<Case> cases = {
        {"file.ini", FileReadStatus::Ok},         {"link.ini", FileReadStatus::Ok},
        {"folder.ini", FileReadStatus::NotAFile}, {"fifo.ini", FileReadStatus::NotAFile},
        {"device.ini", FileReadStatus::NotAFile}, {"absent.ini", FileReadStatus::NotFound},
        {"file.ini/x", FileReadStatus::NotFound},
    };
    if (geteuid() != 0) {  // root reads everything
        cases.push_back({"locked.ini", FileReadStatus::Unreadable});
    }
    for (const Case& c : cases) {
        const std::string path = dir_ + c.name;
        // Each case starts from a profile holding k=stale: on success LoadFile must replace it
        // with the file's v, and on any failure it must leave no keys at all, which is why "none"
        // comes back.
        ProfileFile profile = ProfileFile::Parse("[S]\nk=stale\n");
        EXPECT_EQ(ProfileFile::LoadFile(path, profile), c.want) << c.name;
        const bool ok = c.want == FileReadStatus::Ok;
        EXPECT_EQ(profile.GetString("S", "k", "none", 128), ok ? "v" : "none") << c.name;
        EXPECT_EQ(ProfileFile::Load(path).GetString("S", "k", "none", 128), ok ? "v" : "none")
            << c.name;
        // On success the value "v" has no digits, so ReadProfileInt gives 0; on failure it gives
        // the default 7. The path "file.ini/x" goes through a regular file and is NotFound.
        EXPECT_EQ(platform::ReadProfileInt("S", "k", 7, path), ok ? 0 : 7) << c.name;
    }
}

TEST_F(ProfileFileKinds, FileLargerThanTheLimitIsRefused) {
    std::ofstream(dir_ + "big.ini", std::ios::binary) << std::string(1000, 'x');
    std::string bytes = "stale";
    // A limit of 999 is below the file's 1000 bytes, giving TooLarge and emptying bytes; a limit
    // of 1000 equals the size and is accepted, so the limit itself is allowed.
    EXPECT_EQ(platform::ReadRegularFile(dir_ + "big.ini", 999, bytes), FileReadStatus::TooLarge);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(platform::ReadRegularFile(dir_ + "big.ini", 1000, bytes), FileReadStatus::Ok);
    EXPECT_EQ(bytes, std::string(1000, 'x'));
}

}  // namespace
