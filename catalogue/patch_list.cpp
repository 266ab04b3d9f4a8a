#include "catalogue/patch_list.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include "catalogue/patch_descriptor.h"
#include "core/log.h"
#include "core/log_text.h"
#include "platform/code_page.h"
#include "platform/profile_reader.h"

namespace catalogue {

using core::LogText;
using core::PatchContext;
using core::PatchRecord;
using core::ServerAction;
using core::WriteLog;

namespace {

constexpr const char* kListFileName = "patches.ini";
constexpr const char* kDescriptorFileName = "config.xml";
constexpr const char* kParserLibraryName = ORVEX_XERCES_LIBRARY_NAME;
constexpr const char* kPatchesSection = "Patches";
constexpr int kMaxPatches = 31;
constexpr int kMaxFamilyValues = 127;
constexpr size_t kPatchIdBufferSize = 128;
constexpr size_t kValueBufferSize = 1024;

// Parser libraries loaded from package folders stay loaded for the whole run.
class LoadedLibraries {
public:
    ~LoadedLibraries() {
        for (auto& [path, handle] : handles_) {
            dlclose(handle);
        }
    }
    bool Load(const std::string& path) {
        if (handles_.count(path)) {
            return true;
        }
        void* handle = dlopen(path.c_str(), RTLD_NOW);
        if (!handle) {
            return false;
        }
        handles_.emplace(path, handle);
        return true;
    }

private:
    std::map<std::string, void*> handles_;
};

bool LoadParserLibrary(const std::string& path) {
    static LoadedLibraries libraries;
    return libraries.Load(path);
}

bool LoadParserLibraryFile(const std::string& path) {
    // dlopen would wait on a fifo: only a regular file (or a link to one) is tried.
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    return LoadParserLibrary(path);
}

// Where a package file is read: the copy that was checked for a signed
// package, so that nothing swapped in after the check is used; else the folder.
std::string SourceOf(const PatchContext& context, const char* name) {
    const auto copy = context.checkedCopies.find(name);
    return copy != context.checkedCopies.end() ? copy->second : context.packageFolder + name;
}

// Packages are often made on Windows: "\" separates folders there.
std::string PackagePath(const std::string& folder, std::string relative) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return folder + relative;
}

// A SHA-256 digest in hexadecimal, either case; false for anything else.
bool ReadDigest(const std::string& text, std::string& digest) {
    constexpr size_t kDigestDigits = 64;
    if (text.size() != kDigestDigits) {
        return false;
    }
    digest.clear();
    for (char c : text) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
        digest += c;
    }
    return true;
}

std::string NumberedKey(const char* word, int n) {
    return word + std::to_string(n);
}

// Key word + 1, 2, ... up to 127; the first absent or empty value ends it.
std::vector<std::string> ReadFamily(const platform::ProfileFile& profile, const std::string& id,
                                    const char* word) {
    std::vector<std::string> values;
    for (int n = 1; n <= kMaxFamilyValues; ++n) {
        std::string value = profile.GetString(id, NumberedKey(word, n), "", kValueBufferSize);
        if (value.empty()) {
            break;
        }
        values.push_back(std::move(value));
    }
    return values;
}

// The package's files as read once for the whole catalogue, and where the
// reader's lines for the user go.
struct PackageFiles {
    platform::ProfileFile list;
    // Read on first use, once the parser library has loaded.
    std::optional<DescriptorResult> descriptor;
    DiagnosticSink& sink;
};

// Appends the descriptor's products for one catalogue entry; false when the
// descriptor refuses the package (logged).
bool AddDescriptorProducts(const std::string& path, PatchContext& context, PackageFiles& files) {
    if (!files.descriptor) {
        files.descriptor =
            LoadPatchDescriptor(SourceOf(context, kDescriptorFileName), path, files.sink);
    }
    const DescriptorResult& descriptor = *files.descriptor;
    switch (descriptor.status) {
        case DescriptorStatus::NotFound:
        case DescriptorStatus::EmptyRoot:
            return true;
        case DescriptorStatus::Ok:
            // One copy of the products and of their lines per catalogue
            // entry, as when it was read for each.
            files.sink.Write(DiagnosticStream::Output, descriptor.lines);
            context.descriptorProducts.insert(context.descriptorProducts.end(),
                                              descriptor.products.begin(),
                                              descriptor.products.end());
            return true;
        case DescriptorStatus::Malformed:
            WriteLog("CreatePatchInfo : %s is not well-formed: %s\n", LogText(path).c_str(),
                     LogText(descriptor.problem).c_str());
            return false;
        case DescriptorStatus::Unreadable:
        case DescriptorStatus::ParserUnavailable:
            WriteLog("CreatePatchInfo : %s cannot be read: %s\n", LogText(path).c_str(),
                     LogText(descriptor.problem).c_str());
            return false;
    }
    return false;
}

std::unique_ptr<PatchRecord> CreateRecord(const std::string& id, PatchContext& context,
                                          PackageFiles& files);

}  // namespace

std::vector<std::string> CatalogueFileNames() {
    return {kListFileName, kDescriptorFileName, kParserLibraryName};
}

bool ReadPatchInfo(PatchContext& context, DiagnosticSink& sink) {
    const std::string listPath = context.packageFolder + kListFileName;
    WriteLog("ReadPatchInfo:INI file path %s\n", LogText(listPath).c_str());
    PackageFiles files{{}, {}, sink};
    const platform::FileReadStatus read =
        platform::ProfileFile::LoadFile(SourceOf(context, kListFileName), files.list);
    if (read != platform::FileReadStatus::Ok && read != platform::FileReadStatus::NotFound) {
        WriteLog("ReadPatchInfo: %s cannot be read: %s\n", LogText(listPath).c_str(),
                 platform::DescribeFileRead(read));
        return false;
    }
    const platform::ProfileFile& profile = files.list;

    for (int n = 1; n <= kMaxPatches; ++n) {
        std::string id =
            profile.GetString(kPatchesSection, NumberedKey("Patch", n), "", kPatchIdBufferSize);
        if (id.empty()) {
            break;
        }
        if (id.size() > 2 && id.compare(0, 2, "1-") == 0) {
            id = platform::ToUpper1252(id);
        }
        std::unique_ptr<PatchRecord> record = CreateRecord(id, context, files);
        if (!record) {
            // One broken entry refuses the whole package.
            context.catalogue.clear();
            break;
        }
        context.catalogue.push_back(std::move(record));
    }
    return !context.catalogue.empty();
}

std::unique_ptr<PatchRecord> CreatePatchInfo(const std::string& id, PatchContext& context,
                                             DiagnosticSink& sink) {
    PackageFiles files{{}, {}, sink};
    platform::ProfileFile::LoadFile(SourceOf(context, kListFileName), files.list);
    return CreateRecord(id, context, files);
}

namespace {

std::unique_ptr<PatchRecord> CreateRecord(const std::string& id, PatchContext& context,
                                          PackageFiles& files) {
    const std::string listPath = context.packageFolder + kListFileName;
    const platform::ProfileFile& profile = files.list;
    auto value = [&](const char* key) { return profile.GetString(id, key, "", kValueBufferSize); };

    context.productId = value("ProductID");
    context.oxrSystem = value("OXRSystem");

    const std::string descriptorPath = context.packageFolder + kDescriptorFileName;
    const std::string libraryPath = context.packageFolder + kParserLibraryName;
    if (!LoadParserLibraryFile(SourceOf(context, kParserLibraryName))) {
        files.sink.Write(
            DiagnosticStream::Output,
            "CreatePatchInfo : Unable to load the xerces library : " + libraryPath + "\n");
        return nullptr;
    }
    // Unlike an absent descriptor, a broken one refuses the package: its
    // prerequisites cannot be known.
    if (!AddDescriptorProducts(descriptorPath, context, files)) {
        return nullptr;
    }

    const std::string patchFile = value("PatchFile");
    if (patchFile.empty()) {
        return nullptr;
    }
    auto record = std::make_unique<PatchRecord>();
    record->patchId = id;
    record->patchFilePath = PackagePath(context.packageFolder, patchFile);
    record->description = value("Description");
    record->shortDescription = value("ShortDescription");
    const std::string infoFile = value("InfoFile");
    if (!infoFile.empty()) {
        record->infoFilePath = PackagePath(context.packageFolder, infoFile);
    }

    std::string action = value("DefaultAction");
    if (action.empty()) {
        action = "Reboot";
    }
    if (platform::EqualsIgnoreCase1252(action, "Reboot")) {
        context.defaultAction = ServerAction::Reboot;
    } else if (platform::EqualsIgnoreCase1252(action, "Restart")) {
        context.defaultAction = ServerAction::Restart;
    } else if (platform::EqualsIgnoreCase1252(action, "NoAction")) {
        context.defaultAction = ServerAction::NoAction;
    }

    record->encryptionOn = profile.GetInt(id, "EncryptionOn", 0);
    // The digest of the plain bytes the author packaged; a key that is not one
    // would check nothing, so it breaks the entry.
    const std::string digest = value("SHA256");
    if (!digest.empty() && !ReadDigest(digest, record->expectedSha256)) {
        WriteLog("CreatePatchInfo: SHA256 of patch %s is not 64 hexadecimal digits\n", id.c_str());
        return nullptr;
    }
    // With a descriptor its prerequisites replace the Depend keys.
    if (context.descriptorProducts.empty()) {
        record->dependencies = ReadFamily(profile, id, "Depend");
    }
    record->pcFileNames = ReadFamily(profile, id, "PCFileName");
    record->slValues = ReadFamily(profile, id, "sl");
    record->svValues = ReadFamily(profile, id, "sv");
    record->osValues = ReadFamily(profile, id, "os");
    record->wvValues = ReadFamily(profile, id, "wv");
    record->wlValues = ReadFamily(profile, id, "wl");
    record->wsValues = ReadFamily(profile, id, "ws");

    WriteLog("CreatePatchInfo: for %s, ini filename %s \n", LogText(record->patchFilePath).c_str(),
             LogText(listPath).c_str());
    return record;
}

}  // namespace

}  // namespace catalogue
