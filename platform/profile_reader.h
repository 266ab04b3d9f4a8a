// Reading INI ("profile") files the way Windows private-profile functions do,
// so that package lists made on Windows read the same here.
//
// Rules: the file is bytes; a UTF-8 byte-order mark at the start is skipped.
// A file that starts with a UTF-16 byte-order mark (FF FE little-endian, FE FF
// big-endian) is UTF-16 text: it is turned into 8-bit text first, every
// character above U+00FF becoming '?'.
// Lines end at LF, CR LF or CR; blanks (space, tab) around a line are ignored;
// a line starting with ";" is a comment. "[name]" opens a section (name
// trimmed, anything after "]" ignored). "key=value" splits at the first "=",
// both sides trimmed; a line without "=" is a key with an empty value. Keys
// before the first section belong to no section. Names match ignoring case
// as the code page has it (platform/code_page.h); of a section or key that occurs twice, the first
// one wins. A value of two or more characters enclosed in the same quote (' or ") loses the quotes.
// Every section and key keeps the number of its line, so that a message about a
// file (orvex-pack lint) points where this reader found what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// What became of reading a package file. Only a regular file is read: a
// folder, fifo or device is refused without waiting on it.
enum class FileReadStatus { Ok, NotFound, NotAFile, Unreadable, TooLarge };

// A profile file larger than this is refused rather than held in memory.
inline constexpr size_t kMaxProfileFileBytes = 16 * 1024 * 1024;

// Reads the whole regular file at path into bytes (emptied on any failure).
// Throws nothing.
FileReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes);
// "not a regular file" and the like, for log lines.
const char* DescribeFileRead(FileReadStatus status);

// One parsed profile file. Parse once, read many keys: every read gives what a
// fresh read of the file would give.
class ProfileFile {
public:
    // A key as it stands in the file. Its value is read through GetString or
    // GetInt, which strip the quotes as Windows does.
    struct Key {
        std::string name;
        int line = 0;  // from 1, after a byte-order mark; a UTF-16 file's as its text's

    private:
        friend class ProfileFile;
        std::string value_;
    };
    struct Section {
        std::string name;
        int line = 0;
        std::vector<Key> keys;  // in file order, repeated names included
    };

    // A file that cannot be read gives an empty profile (every key absent).
    // Neither load throws.
    static ProfileFile Load(const std::string& path);
    // The same, saying why a file gave nothing.
    static FileReadStatus LoadFile(const std::string& path, ProfileFile& profile);
    static ProfileFile Parse(std::string_view bytes);

    // The value, or defaultValue when the section or key is absent. With a
    // buffer of bufferSize bytes at most bufferSize - 1 characters are kept
    // (0 keeps nothing).
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view defaultValue, size_t bufferSize) const;
    // defaultValue when the key is absent or empty; otherwise leading blanks,
    // an optional sign, "0x"/"0X" for hexadecimal, and the digits up to the
    // first other character ("2abc" is 2, "yes" is 0).
    int32_t GetInt(std::string_view section, std::string_view key, int32_t defaultValue) const;

    // Every section in file order, repeated names included.
    const std::vector<Section>& sections() const { return sections_; }
    // The section reads use (the first of that name); nullptr when absent.
    const Section* FindSection(std::string_view section) const;
    // The line of the section or key reads use; 0 when absent.
    int SectionLine(std::string_view section) const;
    int KeyLine(std::string_view section, std::string_view key) const;

private:
    // Parses 8-bit text (after any UTF-16 conversion).
    static ProfileFile ParseText(std::string_view bytes);
    // The key reads use, or none when the section or key is absent.
    const Key* FindKey(std::string_view section, std::string_view key) const;
    // Its raw value.
    const std::string* Find(std::string_view section, std::string_view key) const;

    std::vector<Section> sections_;
};

// One-shot reads of a file, as GetPrivateProfileStringA / GetPrivateProfileIntA.
std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, size_t bufferSize,
                              const std::string& path);
int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t defaultValue,
                       const std::string& path);

// Parses an integer the way the profile integer read does (see GetInt).
int32_t ParseProfileInt(std::string_view text);

}  // namespace platform
