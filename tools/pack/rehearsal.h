// orvex-pack try: a silent delivery of a package to an orvexd on loopback,
// then what the server received and installed.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace core {
struct PatchContext;
}  // namespace core

namespace orvex_pack {

struct RehearsalOptions {
    std::string packageDir;
    std::string profilePath;  // empty: a generic profile that fits the package
    std::string orvexd;       // empty: found beside orvex-pack or on PATH
    std::string user;         // empty: the profile's first administrator
    std::string action;       // "", "none", "restart", "reboot"; "": the package's default
    int64_t timeoutSeconds = 600;
    bool keep = false;  // leave the scratch folder (state, log, profile)
    bool json = false;  // one JSON object on standard output instead of text
};

// 0 when every patch was delivered and installed with its SHA256; 1 otherwise.
int Rehearse(const RehearsalOptions& options);

// A profile of a server the package fits: its product, code base, PC file
// name and system name, the prerequisites from outside the package already
// installed, one administrator: the given user with the given password.
nlohmann::json GenericProfile(const core::PatchContext& catalogue, const std::string& user,
                              const std::string& password);

}  // namespace orvex_pack
