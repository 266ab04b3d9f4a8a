// orvex-pack's manifest (JSON with comments), read as build reads it. Every
// finding must name the manifest and a line of it, and nothing the parser or
// the checks throw may get past them. The manifest sits in a folder holding a
// licence and two patch files, so that the checks beyond the files run too.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/scratch_folder.h"
#include "tools/pack/findings.h"
#include "tools/pack/manifest.h"

namespace {

const std::string& ManifestPath() {
    static const fuzz::ScratchFolder folder("orvex-fuzz-manifest");
    static const std::string path = [] {
        for (const char* name : {"l.txt", "a.bin", "b.bin"}) {
            std::ofstream(folder.path() + name) << name;
        }
        return folder.path() + "manifest.json";
    }();
    return path;
}

// Whether a key at the top of the manifest starts like the catch-all's finding.
bool SpellsCatchAll(const std::string& text) {
    const nlohmann::json root =
        nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (!root.is_object()) {
        return false;
    }
    for (const auto& [key, value] : root.items()) {
        if (key.rfind("cannot be read", 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int lines = 1;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    orvex_pack::Manifest manifest;
    std::vector<orvex_pack::Finding> findings;
    const bool ok = orvex_pack::ReadManifestText(ManifestPath(), text, &manifest, &findings);
    if (ok == orvex_pack::HasErrors(findings)) {
        __builtin_trap();
    }
    for (const orvex_pack::Finding& finding : findings) {
        if (finding.path != ManifestPath() || finding.line < 1 || finding.line > lines) {
            __builtin_trap();
        }
        // Only the catch-all says this (an exception got past the checks),
        // unless the manifest has a key that spells it: a finding about an
        // unknown key starts with the key.
        if (finding.text.rfind("cannot be read", 0) == 0 && !SpellsCatchAll(text)) {
            __builtin_trap();
        }
    }
    return 0;
}
