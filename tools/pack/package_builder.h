// orvex-pack build: a package folder (and optionally a .tar.gz) from a
// manifest. The same manifest and inputs give the same bytes.
#pragma once

#include <string>
#include <vector>

#include "tools/pack/manifest.h"

namespace orvex_pack {

struct BuildOptions {
    std::string manifestPath;
    std::string outDir;
    std::string tarPath;        // empty: no archive
    std::string programFolder;  // holds orvex-patch and the parser library
    bool force = false;         // replace an existing package folder
    // Sign the package (MANIFEST, MANIFEST.cms) with this key and certificate,
    // including the chain's certificates; empty: unsigned.
    std::string signKey;
    std::string signCert;
    std::string signChain;
};

// 0 built; 1 the manifest, an input or the result is wrong (said on
// standard output as findings, or on standard error).
int BuildPackage(const BuildOptions& options);

// patches.ini for the manifest; sha256[i] is the plain hash of patch i.
std::string PatchListText(const Manifest& manifest, const std::vector<std::string>& sha256);
// config.xml for the manifest's products.
std::string DescriptorText(const Manifest& manifest);

}  // namespace orvex_pack
