// Whether a package folder is what its author signed: MANIFEST.cms signs
// MANIFEST, the signer is trusted by the keyring, and MANIFEST lists every
// file of the folder with its hash, each a regular file inside it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "trust/manifest.h"
#include "trust/problem.h"
#include "trust/signature.h"

namespace trust {

// Where a keyring comes from when none is given.
inline constexpr const char* kKeyringVariable = "ORVEX_KEYRING";
inline constexpr const char* kSystemKeyring = "/etc/orvex-patch/keyring.pem";

// given when not empty, else $ORVEX_KEYRING when set and not empty, else the
// system keyring when it exists; empty: no keyring.
std::string ChooseKeyring(const std::string& given);

struct VerifiedPackage {
    Signer signer;
    // Every file of the package, relative, with the SHA-256 MANIFEST gives
    // and the file had when it was checked.
    std::map<std::string, std::string> files;
};

struct SignedManifest {
    std::string manifest;   // MANIFEST's bytes
    std::string signature;  // MANIFEST.cms's bytes
};
// Both files of folder; Unsigned when MANIFEST.cms is absent.
tl::expected<SignedManifest, Failure> ReadSignedManifest(const std::string& folder);

// The files of folder against a MANIFEST's text (its signature aside):
// every file listed, every listed file there with its hash. The files
// with their hashes.
tl::expected<std::map<std::string, std::string>, Failure> CheckPackageFiles(
    const std::string& folder, std::string_view manifest,
    const std::vector<FileIdentity>& ignored = {});

// The signature checked against the keyring, then the files.
tl::expected<VerifiedPackage, Failure> VerifyPackage(const std::string& folder,
                                                     const Keyring& keyring,
                                                     const std::vector<FileIdentity>& ignored = {});

}  // namespace trust
