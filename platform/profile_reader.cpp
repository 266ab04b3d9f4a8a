#include "platform/profile_reader.h"

#include <fstream>
#include <iterator>

namespace platform {

namespace {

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

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Callers hold narrow C-style text: a NUL byte ends a value.
std::string_view UpToNul(std::string_view text) {
    const size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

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

ProfileFile ProfileFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return ProfileFile();
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(bytes);
}

ProfileFile ProfileFile::Parse(std::string_view bytes) {
    ProfileFile profile;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    bool inSection = false;  // keys before the first section are dropped
    size_t pos = 0;
    while (pos < bytes.size()) {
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
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            std::string_view name = line.substr(1);
            name = Trim(name.substr(0, name.find(']')));
            profile.sections_.push_back(Section{std::string(name), {}});
            inSection = true;
            continue;
        }
        if (!inSection) {
            continue;
        }
        auto& keys = profile.sections_.back().keys;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            keys.emplace_back(std::string(line), std::string());
        } else {
            keys.emplace_back(std::string(Trim(line.substr(0, eq))),
                              std::string(Trim(line.substr(eq + 1))));
        }
    }
    return profile;
}

const std::string* ProfileFile::Find(std::string_view section, std::string_view key) const {
    for (const Section& s : sections_) {
        if (!EqualsIgnoreCase(s.name, section)) {
            continue;
        }
        // Only the first section of that name counts.
        for (const auto& [name, value] : s.keys) {
            if (EqualsIgnoreCase(name, key)) {
                return &value;
            }
        }
        return nullptr;
    }
    return nullptr;
}

std::string ProfileFile::GetString(std::string_view section, std::string_view key,
                                   std::string_view defaultValue, size_t bufferSize) const {
    const std::string* raw = Find(section, key);
    std::string_view value = raw ? StripQuotes(UpToNul(*raw)) : UpToNul(defaultValue);
    if (bufferSize == 0) {
        return std::string();
    }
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
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0) {
            break;
        }
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int32_t>(value);
}

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, size_t bufferSize,
                              const std::string& path) {
    return ProfileFile::Load(path).GetString(section, key, defaultValue, bufferSize);
}

int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t defaultValue,
                       const std::string& path) {
    return ProfileFile::Load(path).GetInt(section, key, defaultValue);
}

}  // namespace platform
