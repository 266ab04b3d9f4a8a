// The manifest a patch author writes: JSON (comments allowed) naming the
// patches and what the package says about them. See orvex-pack(1).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/pack/findings.h"

namespace orvex_pack {

// The compatibility families of a patch section, in the order the program
// reads them (and the order they are written in).
inline constexpr const char* kFamilies[] = {"PCFileName", "sl", "sv", "os", "wv", "wl", "ws"};

struct ManifestPatch {
    std::string id;
    std::string source;       // the file the author has (as found from the manifest)
    std::string packagePath;  // where it goes in the package, "/"-separated
    bool encrypt = false;
    std::string shortDescription;
    std::string description;
    std::string infoSource;  // empty: none
    std::string infoPackagePath;
    std::vector<std::string> dependencies;
    // One list per family of kFamilies, same order.
    std::vector<std::vector<std::string>> families;
};

struct ManifestProduct {
    std::string id;
    std::vector<std::string> prerequisites;
    std::vector<std::string> obsoletes;
};

struct Manifest {
    std::string productId;      // ProductID of every patch section ("" : none)
    std::string oxrSystem;      // OXRSystem of every patch section ("" : none)
    std::string defaultAction;  // Reboot, Restart, NoAction; "" : not written
    std::string licenseSource;
    std::vector<ManifestProduct> products;  // none: no config.xml
    std::vector<ManifestPatch> patches;
};

// Reads and checks a manifest. Findings name the manifest, the line and the
// field ("patches[1].file: ..."); false when any of them is an error.
bool LoadManifest(const std::string& path, Manifest* manifest, std::vector<Finding>* findings);
// The same for a manifest's text as read from path (files it names are found
// beside path). Every finding names path and a line.
bool ReadManifestText(const std::string& path, const std::string& text, Manifest* manifest,
                      std::vector<Finding>* findings);

}  // namespace orvex_pack
