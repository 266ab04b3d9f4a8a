// The server profile: who the emulated server is, who may log on, what it
// holds, and which faults it plays. Read once at start from a JSON file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvexd {

// Texts a client sends are compared byte for byte; the profile gives them as
// JSON text (its UTF-8 bytes) or as {"hex": "..."} (any bytes).
struct User {
    std::string name;
    std::string domain;
    std::string password;
    std::vector<std::string> groups;
};

struct LogicalPrinter {
    std::string name;
    bool hidden = false;
};

struct ProfileJob {
    std::string id;
    std::string queue;
    std::string name;
    std::string status;
};

struct ProcessingStep {
    std::string status;
    double seconds = 0;
};

struct Fault {
    std::string call;
    nlohmann::json match = nlohmann::json::object();  // argument name -> value
    int count = -1;                                   // -1: every time
    std::optional<int> status;
    std::optional<uint64_t> dropAfterBytes;
    bool neverFinish = false;
};

struct Profile {
    std::string serverName = "Orvex";
    std::string systemName = "OXR-SYS";
    std::string deviceName = "Orvex Press";
    std::string serverVersion = "2.0";
    std::string hostName = "orvex";
    bool userAuthentication = true;
    std::string applicationKey;
    std::vector<User> users;
    std::map<std::string, std::map<std::string, std::string>> dictionary;
    std::map<std::string, std::string> attributes;
    std::map<std::string, std::string> files;  // server path -> content
    std::vector<LogicalPrinter> logicalPrinters;
    std::vector<ProfileJob> jobs;
    std::vector<ProcessingStep> processing = {
        {"spooling", 0.2}, {"ripping", 0.5}, {"done printing", 0}};
    double restartSeconds = 2;
    double connectionIdleSeconds = 600;  // 0: connections never expire
    double downloadOpenSeconds = 10;     // 0: a download stream may wait for ever for its open
    std::vector<Fault> faults;
    // Library calls (as faults name them) whose RPC this server does not
    // offer, as an older orvexd: gRPC answers UNIMPLEMENTED.
    std::set<std::string> withoutCalls;
};

// Deepest nesting of arrays and objects a profile may hold (the outer object
// is level 1).
inline constexpr size_t kMaxProfileDepth = 32;

// Parses a profile. On failure returns false and names the offending field in
// *error (for example "users[1].name: expected a string").
bool ParseProfile(const std::string& text, Profile* profile, std::string* error);

// Reads and parses a profile file; errors name the file or the field.
bool LoadProfile(const std::string& path, Profile* profile, std::string* error);

}  // namespace orvexd
