// A package's patches.ini with its config.xml, read as the program reads
// them at start-up. The input is the list, then optionally the line
// "--config.xml--" and the descriptor (without that line there is none).
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <xercesc/util/PlatformUtils.hpp>

#include "catalogue/patch_descriptor.h"
#include "catalogue/patch_list.h"
#include "core/context.h"
#include "core/log.h"
#include "fuzz/scratch_folder.h"

using catalogue::DescriptorResult;
using catalogue::DescriptorStatus;
using catalogue::ParsePatchDescriptor;
using catalogue::ReadPatchInfo;
using core::CreatePatchContext;
using core::OpenLog;
using core::SetContextDefaults;

namespace {

constexpr std::string_view kSplit = "\n--config.xml--\n";

// One package folder for the whole run, holding the parser library.
const std::string& PackageFolder() {
    static const fuzz::ScratchFolder scratch("orvex-fuzz-package");
    static const std::string folder = [] {
        const std::string& made = scratch.path();
        if (symlink(ORVEX_XERCES_PATH, (made + ORVEX_XERCES_SONAME).c_str()) != 0) {
            abort();
        }
        // The descriptor's informational lines would only slow the run.
        if (!freopen("/dev/null", "w", stdout)) {
            abort();
        }
        OpenLog("/dev/null");
        // Held for the whole run, so that each read's own start and end are cheap.
        xercesc::XMLPlatformUtils::Initialize();
        return made;
    }();
    return folder;
}

void WriteBytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = PackageFolder();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(kSplit);
    WriteBytes(folder + "patches.ini", input.substr(0, split));
    if (split == std::string_view::npos) {
        unlink((folder + "config.xml").c_str());
    } else {
        const std::string_view descriptor = input.substr(split + kSplit.size());
        WriteBytes(folder + "config.xml", descriptor);
        // The document on its own, as the catalogue would parse it.
        const DescriptorResult result = ParsePatchDescriptor(descriptor, folder + "config.xml");
        if (result.status == DescriptorStatus::Malformed && result.problem.empty()) {
            abort();  // a refusal must say why
        }
    }

    auto context = CreatePatchContext();
    SetContextDefaults(*context);
    context->packageFolder = folder;
    const bool read = ReadPatchInfo(*context);
    if (read == context->catalogue.empty() || context->catalogue.size() > 31) {
        abort();
    }
    for (const auto& record : context->catalogue) {
        if (record->patchFilePath.size() <= folder.size()) {
            abort();  // every record names a patch file
        }
    }
    return 0;
}
