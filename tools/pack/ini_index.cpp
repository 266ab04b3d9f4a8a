/*
 * Builds a line-number index of an INI text in one pass. Parse records each section header, and
 * each key under the latest header, with 1-based line numbers. The lookups return the first
 * section or key whose name matches case-insensitively, and 0 stands for absent.
 */
#include "tools/pack/ini_index.h"

#include "platform/code_page.h"

namespace orvex_pack {

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

IniIndex IniIndex::Parse(std::string_view bytes) {
    IniIndex index;
    // A leading UTF-8 byte-order mark is dropped, so a header on the first line still starts with
    // '['.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    int lineNumber = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
        ++lineNumber;
        size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        const std::string_view line = Trim(bytes.substr(pos, end - pos));
        pos = end;
        if (pos < bytes.size()) {
            // A CR LF pair ends one line, and so does a lone CR or LF, so "a\r\nb" counts two
            // lines while "a\r\rb" counts three.
            pos += (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n') ? 2 : 1;
        }
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            std::string_view name = line.substr(1);
            // Without a ']' the rest of the line is the name; "[ Main ] x" gives "Main".
            name = Trim(name.substr(0, name.find(']')));
            index.sections_.push_back(Section{std::string(name), lineNumber, {}});
            continue;
        }
        // Keys before any header are skipped, and a line without '=' becomes a key named by the
        // whole trimmed line.
        if (index.sections_.empty()) {
            continue;
        }
        index.sections_.back().keys.push_back(
            Key{std::string(Trim(line.substr(0, line.find('=')))), lineNumber});
    }
    return index;
}

const IniIndex::Section* IniIndex::Find(std::string_view section) const {
    for (const Section& s : sections_) {
        if (platform::EqualsIgnoreCase1252(s.name, section)) {
            return &s;
        }
    }
    return nullptr;
}

int IniIndex::KeyLine(std::string_view section, std::string_view key) const {
    const Section* s = Find(section);
    if (!s) {
        return 0;
    }
    for (const Key& k : s->keys) {
        if (platform::EqualsIgnoreCase1252(k.name, key)) {
            return k.line;
        }
    }
    return 0;
}

int IniIndex::SectionLine(std::string_view section) const {
    const Section* s = Find(section);
    return s ? s->line : 0;
}

}  // namespace orvex_pack
