/*
 * Reads a regular file into memory under a size cap and parses it as a Windows-style INI profile,
 * keeping sections and keys in file order with their line numbers. Parse picks the encoding from a
 * byte-order mark and hands 8-bit text to ParseText. The getters look names up with the code
 * page's case-free comparison, take the first match, cut the value at a NUL and strip matching
 * quotes.
 */
#include "platform/profile_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/code_page.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// Works on an already opened descriptor: fstat refuses a non-regular file or a size over maxBytes
// before any byte is read.
FileReadStatus ReadOpenFile(int fd, size_t maxBytes, std::string& bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return FileReadStatus::Unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        return FileReadStatus::NotAFile;
    }
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > maxBytes) {
        return FileReadStatus::TooLarge;
    }
    // An allocation failure here throws bad_alloc, which ReadRegularFile reports as TooLarge.
    bytes.reserve(static_cast<size_t>(info.st_size));
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FileReadStatus::Unreadable;
        }
        if (got == 0) {
            return FileReadStatus::Ok;
        }
        // The file may grow while it is read.
        if (static_cast<size_t>(got) > maxBytes - bytes.size()) {
            // maxBytes - bytes.size() cannot underflow because bytes never exceeds maxBytes; with
            // maxBytes 100 and 90 bytes already read, a 20-byte chunk is refused.
            return FileReadStatus::TooLarge;
        }
        bytes.append(chunk, static_cast<size_t>(got));
    }
}

// UTF-16 text as 8-bit text: U+0000 to U+00FF stay, every other character
// (a surrogate pair counts as one) becomes '?'. An odd last byte is dropped.
std::string FromUtf16(std::string_view bytes, bool bigEndian) {
    std::string text;
    text.reserve(bytes.size() / 2);
    bool afterHighSurrogate = false;
    // Bytes are taken in pairs; i + 1 < size stops before a lone last byte.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned first = static_cast<unsigned char>(bytes[i]);
        const unsigned second = static_cast<unsigned char>(bytes[i + 1]);
        const unsigned unit = bigEndian ? (first << 8 | second) : (second << 8 | first);
        const bool lowSurrogate = unit >= 0xDC00 && unit <= 0xDFFF;
        // A low surrogate right after a high one is the second half of a pair and adds nothing, so
        // the whole pair yields the single '?' written for its high half.
        if (lowSurrogate && afterHighSurrogate) {
            afterHighSurrogate = false;
            continue;
        }
        // A high surrogate is above 0xFF and is therefore written as '?'; a low surrogate on its
        // own also becomes '?'.
        afterHighSurrogate = unit >= 0xD800 && unit <= 0xDBFF;
        text += unit <= 0xFF ? static_cast<char>(unit) : '?';
    }
    return text;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Callers hold narrow C-style text: a NUL byte ends a value.
std::string_view UpToNul(std::string_view text) {
    const size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Only a value of two or more characters that opens and closes with the same quote loses them; a
// lone quote, or one opening with ' and closing with ", stays whole.
std::string_view StripQuotes(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

int DigitValue(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    return v < base ? v : -1;
}

}  // namespace

FileReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes) {
    bytes.clear();
    // Non-blocking, so that opening a fifo does not wait for a writer.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file or a path through a non-folder is NotFound; any other open error, such as
        // a permission error, is Unreadable.
        return (errno == ENOENT || errno == ENOTDIR) ? FileReadStatus::NotFound
                                                     : FileReadStatus::Unreadable;
    }
    FileReadStatus status;
    try {
        status = ReadOpenFile(fd.get(), maxBytes, bytes);
    } catch (const std::bad_alloc&) {
        status = FileReadStatus::TooLarge;
    }
    if (status != FileReadStatus::Ok) {
        bytes.clear();
        bytes.shrink_to_fit();
    }
    return status;
}

const char* DescribeFileRead(FileReadStatus status) {
    switch (status) {
        case FileReadStatus::Ok:
            return "read";
        case FileReadStatus::NotFound:
            return "not found";
        case FileReadStatus::NotAFile:
            return "not a regular file";
        case FileReadStatus::Unreadable:
            return "unreadable";
        case FileReadStatus::TooLarge:
            return "too large";
    }
    return "unreadable";
}

ProfileFile ProfileFile::Load(const std::string& path) {
    ProfileFile profile;
    LoadFile(path, profile);
    return profile;
}

FileReadStatus ProfileFile::LoadFile(const std::string& path, ProfileFile& profile) {
    std::string bytes;
    FileReadStatus status = ReadRegularFile(path, kMaxProfileFileBytes, bytes);
    // Reset before parsing, so a failed read or parse leaves an empty profile rather than the
    // caller's old contents.
    profile = ProfileFile();
    if (status == FileReadStatus::Ok) {
        try {
            profile = Parse(bytes);
        } catch (const std::bad_alloc&) {
            status = FileReadStatus::TooLarge;
        }
    }
    return status;
}

ProfileFile ProfileFile::Parse(std::string_view bytes) {
    // Windows reads a profile with a UTF-16 byte-order mark as UTF-16.
    if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
        // The first byte gives the order (FE means big-endian); the two mark bytes are skipped
        // before converting.
        const std::string text = FromUtf16(bytes.substr(2), bytes[0] == '\xFE');
        return ParseText(text);
    }
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    return ParseText(bytes);
}

ProfileFile ProfileFile::ParseText(std::string_view bytes) {
    ProfileFile profile;
    bool inSection = false;  // keys before the first section are dropped
    int lineNumber = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Counts every physical line, blank and comment lines included, so the number matches the
        // line as it stands in the file.
        ++lineNumber;
        size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        const std::string_view line = Trim(bytes.substr(pos, end - pos));
        pos = end;
        if (pos < bytes.size()) {
            // CR LF counts as one line end.
            pos += (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n') ? 2 : 1;
        }
        // Comments are recognised only after trimming, so an indented ';' line is still a comment,
        // while a ';' after a value stays part of that value.
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            std::string_view name = line.substr(1);
            // Without a ']', find gives npos and the whole rest becomes the name: "[ Main" names
            // the section "Main".
            name = Trim(name.substr(0, name.find(']')));
            profile.sections_.push_back(Section{std::string(name), lineNumber, {}});
            inSection = true;
            continue;
        }
        if (!inSection) {
            continue;
        }
        // Every key line is stored, duplicates included; reads take the first match.
        Key& key = profile.sections_.back().keys.emplace_back();
        key.line = lineNumber;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            key.name = line;
        } else {
            key.name = Trim(line.substr(0, eq));
            // Only the first '=' splits the line, so "a=b=c" gives key a with value b=c.
            key.value_ = Trim(line.substr(eq + 1));
        }
    }
    return profile;
}

const ProfileFile::Section* ProfileFile::FindSection(std::string_view section) const {
    for (const Section& s : sections_) {
        if (EqualsIgnoreCase1252(s.name, section)) {
            return &s;  // only the first section of that name counts
        }
    }
    return nullptr;
}

const ProfileFile::Key* ProfileFile::FindKey(std::string_view section, std::string_view key) const {
    if (const Section* s = FindSection(section)) {
        for (const Key& k : s->keys) {
            if (EqualsIgnoreCase1252(k.name, key)) {
                return &k;
            }
        }
    }
    return nullptr;
}

const std::string* ProfileFile::Find(std::string_view section, std::string_view key) const {
    const Key* found = FindKey(section, key);
    return found != nullptr ? &found->value_ : nullptr;
}

int ProfileFile::SectionLine(std::string_view section) const {
    const Section* found = FindSection(section);
    return found != nullptr ? found->line : 0;
}

int ProfileFile::KeyLine(std::string_view section, std::string_view key) const {
    const Key* found = FindKey(section, key);
    return found != nullptr ? found->line : 0;
}

std::string ProfileFile::GetString(std::string_view section, std::string_view key,
                                   std::string_view defaultValue, size_t bufferSize) const {
    const std::string* raw = Find(section, key);
    // The NUL cut applies to a file value and to the default alike, but quotes are stripped only
    // from a file value.
    std::string_view value = raw ? StripQuotes(UpToNul(*raw)) : UpToNul(defaultValue);
    if (bufferSize == 0) {
        return std::string();
    }
    // Keeps bufferSize - 1 characters, leaving room for a C buffer's terminator: "hello" with
    // bufferSize 4 gives "hel".
    if (value.size() > bufferSize - 1) {
        value = value.substr(0, bufferSize - 1);
    }
    return std::string(value);
}

int32_t ProfileFile::GetInt(std::string_view section, std::string_view key,
                            int32_t defaultValue) const {
    const std::string* raw = Find(section, key);
    if (!raw) {
        return defaultValue;
    }
    const std::string_view value = StripQuotes(UpToNul(*raw));
    // An empty value, including one emptied by stripping "" quotes, falls back to defaultValue.
    if (value.empty()) {
        return defaultValue;
    }
    return ParseProfileInt(value);
}

int32_t ParseProfileInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Unsigned arithmetic: an overlong number wraps instead of overflowing.
    uint32_t value = 0;
    // Reading stops at the first character that is not a digit in the base. Blanks are skipped
    // only before the sign, so "- 5" reads as 0.
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0) {
            break;
        }
        // Wraps modulo 2^32: "4294967297" gives 1.
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    }
    if (negative) {
        // Negation is unsigned as well: "-1" gives 0xFFFFFFFF, which the cast below turns into -1.
        value = 0u - value;
    }
    return static_cast<int32_t>(value);
}

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, size_t bufferSize,
                              const std::string& path) {
    // Each call loads and parses the whole file again; to read many keys, load a ProfileFile once
    // and read from it.
    return ProfileFile::Load(path).GetString(section, key, defaultValue, bufferSize);
}

int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t defaultValue,
                       const std::string& path) {
    return ProfileFile::Load(path).GetInt(section, key, defaultValue);
}

}  // namespace platform
