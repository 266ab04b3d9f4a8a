// orvex-pack sign and verify: MANIFEST and its detached CMS signature
// MANIFEST.cms, written into a package folder; a package checked the way the
// program checks it before it connects.
#pragma once

#include <string>

namespace orvex_pack {

struct SignOptions {
    std::string folder;
    std::string keyPath;    // PEM private key (an encrypted one asks for its passphrase)
    std::string certPath;   // PEM certificate with the code-signing usage
    std::string chainPath;  // PEM intermediate CA certificates to include; empty: none
};

struct SignResult {
    std::string subject;  // the signer
    size_t files = 0;     // lines of MANIFEST
};

// Writes MANIFEST and MANIFEST.cms (replacing earlier ones). False with
// *error when the key, the certificate or a file is wrong: nothing is
// written then, or (a write that failed) the package is left unsigned, never
// with a signature that is not its own.
bool SignPackage(const SignOptions& options, SignResult* result, std::string* error);

// orvex-pack verify: 0 verified, 1 refused (said on standard output), 2 no
// keyring. keyring: empty takes ORVEX_KEYRING, then the system keyring.
int VerifyCommand(const std::string& folder, const std::string& keyring);

}  // namespace orvex_pack
