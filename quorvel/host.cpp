#include "quorvel/host.h"

#include <arpa/inet.h>

#include "quorvel/quorvel.h"

namespace quorvel {
namespace {

constexpr size_t kMaxNameLength = 253;

// At most five digits keeps value below 100000, so the int cannot overflow. Leading zeros pass
// ("00080" is 80), while "0" and "65536" are refused.
bool ParsePort(std::string_view text, int* port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        value = value * 10 + (ch - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

bool IsIpv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpv6(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Letters, digits, '-', '_' and '.'; all-numeric dotted text must be a real
// IPv4 address rather than something the resolver would guess at.
bool IsHostName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    bool numeric = true;
    for (char ch : name) {
        bool digit = ch >= '0' && ch <= '9';
        bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!digit && !letter && ch != '-' && ch != '_' && ch != '.') {
            return false;
        }
        if (!digit && ch != '.') {
            numeric = false;
        }
    }
    // Checked after the loop, so the empty name has already been rejected and front() is valid.
    if (name.front() == '.' || name.front() == '-') {
        return false;
    }
    return !numeric || IsIpv4(name);
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// "tls://" in any case, as URL schemes go.
bool TakeTlsScheme(std::string_view* text) {
    constexpr std::string_view kScheme = "tls://";
    if (text->size() < kScheme.size()) {
        return false;
    }
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char ch = (*text)[i];
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
        if (ch != kScheme[i]) {
            return false;
        }
    }
    text->remove_prefix(kScheme.size());
    return true;
}

}  // namespace

bool ParseHost(std::string_view text, HostAddress* out) {
    text = Trim(text);
    HostAddress result;
    result.port = QUORVEL_DEFAULT_PORT;
    result.tls = TakeTlsScheme(&text);
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // For "[::1]:80", close is 4 and host is "::1". "[]" yields an empty host, which IsIpv6
        // refuses.
        result.host = std::string(text.substr(1, close - 1));
        // inet_pton stops at a NUL byte: "[::\0anything]" must not pass as "::".
        if (result.host.find('\0') != std::string::npos || !IsIpv6(result.host)) {
            return false;
        }
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            // After ']' only nothing or ":port" may follow, so "[::1]80" is refused.
            if (rest.front() != ':' || !ParsePort(rest.substr(1), &result.port)) {
                return false;
            }
        }
        result.target = "ipv6:[" + result.host + "]:" + std::to_string(result.port);
    } else {
        size_t colon = text.find(':');
        // More than one colon is a bare IPv6 address: without brackets its
        // last group cannot be told from a port, so it is refused.
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) != std::string_view::npos) {
            return false;
        }
        // With no colon, substr(0, npos) takes the whole text as the name.
        result.host = std::string(text.substr(0, colon));
        if (!IsHostName(result.host)) {
            return false;
        }
        if (colon != std::string_view::npos && !ParsePort(text.substr(colon + 1), &result.port)) {
            return false;
        }
        std::string hostPort = result.host + ":" + std::to_string(result.port);
        result.target = IsIpv4(result.host) ? "ipv4:" + hostPort : "dns:///" + hostPort;
    }
    *out = std::move(result);
    return true;
}

}  // namespace quorvel
