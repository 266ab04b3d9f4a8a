/*
 * Checks a package folder the way the patch program would read it, and collects findings for its
 * author. LintPackage builds one Linter, whose Run calls the checks in a fixed order: first the
 * fixed files and the descriptor, then the patch list. The list is read once through the program's
 * own reader into catalogue_, and once as a profile for values and line numbers. Descriptor
 * products decide whether Depend keys are checked. The per-patch checks fill named_ and
 * encrypted_, which the leftover scan reads, so that scan must come after every patch. Signature
 * checks run last.
 */
#include "tools/pack/lint.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "catalogue/diagnostic_sink.h"
#include "catalogue/patch_descriptor.h"
#include "catalogue/patch_list.h"
#include "core/context.h"
#include "platform/code_page.h"
#include "platform/profile_reader.h"
#include "tools/pack/files.h"
#include "tools/pack/layout.h"
#include "tools/pack/patch_codec.h"
#include "tools/pack/text.h"
#include "trust/signature.h"
#include "trust/verify.h"

using catalogue::CollectedDiagnostics;
using catalogue::ReadPatchDescriptor;
using catalogue::ReadPatchInfo;
using core::Ok;
using core::PatchContext;
using core::PatchRecord;
using core::ProductEntry;
using core::Status;

namespace orvex_pack {

namespace {

// Patch1 through Patch31 are the list keys examined; numbered families inside a patch section,
// such as Depend and sl, are examined up to 127.
constexpr int kMaxPatches = 31;
constexpr int kMaxFamilyValues = 127;
// Buffer sizes handed to the profile reader's GetString: one for section values, one for ids read
// from [Patches].
constexpr size_t kValueBuffer = 1024;
constexpr size_t kIdBuffer = 128;

// Only 0-9 and a-f pass, so an upper-case hash such as "AB12..." is refused even when its value is
// right.
bool IsLowerHex64(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool AllDigits(const std::string& text) {
    // Empty text is not a number, so a bare "Depend" key never counts as a numbered Depend.
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The id the program takes from a PatchN value.
std::string ReaderId(std::string id) {
    // Only ids that start with "1-" and have something after it are upper-cased: "1-abc" becomes
    // "1-ABC", while "1-" alone and "abc" stay as they are.
    if (id.size() > 2 && id.compare(0, 2, "1-") == 0) {
        return platform::ToUpper1252(id);
    }
    return id;
}

// A package path as the program turns it into a file name, "/"-separated
// and relative; empty when it climbs out of the package folder.
std::string InsidePath(std::string relative) {
    // Backslashes count as separators too, so both spellings normalise the same way.
    for (char& c : relative) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty and "." parts vanish, and ".." removes the part before it: "a\..\b/./c" gives "b/c"
    // and "a/../.." gives empty. A leading "/" is dropped, so "/x" gives "x", and empty input
    // gives empty.
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const std::string part =
            relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (parts.empty()) {
                return std::string();
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string& part : parts) {
        out += (out.empty() ? "" : "/") + part;
    }
    return out;
}

// How many single-character edits turn a into b, letter case aside.
size_t EditDistance(const std::string& a, const std::string& b) {
    // Only one row of the dynamic-programming table is kept, and diagonal carries the previous
    // row's value at j-1. Example: "Depnd" to "Depend1" costs 2 (insert e, insert 1).
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same =
                platform::UpperCase1252(a[i - 1]) == platform::UpperCase1252(b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The candidate nearest to name, when it is near enough to be a slip of the
// keyboard (a third of its letters at most); empty otherwise.
std::string NearestName(const std::string& name, const std::vector<std::string>& candidates) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string& candidate : candidates) {
        const size_t distance = EditDistance(name, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // On a tie the earlier candidate is kept, and no candidates leave best empty. The limit is a
    // third of the candidate's length, at least 1: "Pach1" against "Patch1" is 1 edit, within 6/3
    // = 2, so it is offered.
    return bestDistance <= std::max<size_t>(1, best.size() / 3) ? best : std::string();
}

std::string FileSha256(const std::string& path) {
    std::string bytes;
    // An empty result never equals a 64-digit hash, so an unreadable file matches nothing.
    return ReadWholeFile(path, &bytes) ? Sha256Hex(bytes) : std::string();
}

// A patch file as the lint found it: its package path (empty when it lies
// outside the package) and the SHA-256 of what the program would send
// (empty when it cannot be read).
struct PatchFileRead {
    std::string relative;
    std::string plain;
};

class Linter {
public:
    // folder_ always ends in "/" unless it is empty, so At can append package paths. shown_ is how
    // findings name the folder, and is the real folder when shownAs is empty.
    Linter(const std::string& folder, const std::string& shownAs, bool signature)
        : folder_(folder.empty() || folder.back() == '/' ? folder : folder + "/"),
          shown_(shownAs.empty() ? folder_ : (shownAs.back() == '/' ? shownAs : shownAs + "/")),
          signature_(signature) {}

    std::vector<Finding> Run();

private:
    void Error(const std::string& file, int line, const std::string& text) {
        findings_.push_back({shown_ + file, line, Severity::kError, text});
    }
    void Warning(const std::string& file, int line, const std::string& text) {
        findings_.push_back({shown_ + file, line, Severity::kWarning, text});
    }
    // At gives the real path for file access, while findings use shown_; the two differ only when
    // shownAs was given.
    std::string At(const std::string& file) const { return folder_ + file; }
    // A patch section's value of key, as the program reads it.
    std::string Value(const std::string& id, const char* key) const {
        // The empty default makes an absent key and an empty value look the same.
        return profile_.GetString(id, key, "", kValueBuffer);
    }
    // Where a patch section's key stands; the section's line when it is absent.
    int LineOf(const std::string& id, const std::string& key) const {
        const int line = profile_.KeyLine(id, key);
        // A key that is not found falls back to its section header's line, so the finding still
        // points into the section.
        return line > 0 ? line : profile_.SectionLine(id);
    }

    void CheckFixedFiles();
    void CheckDescriptor();
    bool ReadCatalogue();
    void CheckKeyNames();
    void CheckListLayout();
    void CheckPatch(size_t index);
    void CheckRepeatedKeys(const std::string& id);
    PatchFileRead CheckPatchFile(const PatchRecord& record);
    void CheckSha256Key(const PatchRecord& record, const PatchFileRead& file);
    void CheckSettings(const PatchRecord& record);
    void CheckProductAndSystem(size_t index);
    void CheckDependencies(size_t index);
    void CheckDependency(size_t index, const std::string& key, const std::string& dependency);
    void CheckFamilyKeys(const std::string& id, const char* word, size_t read, int limit);
    void CheckLeftovers();
    void CheckSignature();

    std::string folder_;
    std::string shown_;
    bool signature_;
    std::vector<Finding> findings_;

    std::string listBytes_;
    platform::ProfileFile profile_;
    PatchContext catalogue_;
    // Set by CheckDescriptor and read by CheckDependencies; Run calls the first before any patch
    // check.
    bool descriptorProducts_ = false;
    // Package paths the program reads; for the files nobody names.
    std::set<std::string> named_;
    // Plain SHA-256 and size of each encrypted patch, by id.
    std::map<std::string, std::pair<std::string, uint64_t>> encrypted_;
};

std::vector<Finding> Linter::Run() {
    // Without the folder nothing else runs, and the single finding names the shown folder without
    // its trailing "/".
    if (Inspect(folder_).kind != FileKind::kDirectory) {
        findings_.push_back(
            {shown_.substr(0, shown_.size() - 1), 0, Severity::kError, "no such folder"});
        return findings_;
    }
    CheckFixedFiles();
    CheckDescriptor();
    const bool read = ReadCatalogue();
    // CheckKeyNames needs only profile_, so it runs whether or not the program's reader accepted
    // the list.
    CheckKeyNames();
    if (read) {
        CheckListLayout();
        for (size_t i = 0; i < catalogue_.catalogue.size(); ++i) {
            CheckPatch(i);
        }
        // Only a list the program reads says which files it names: with a
        // refused one every file would look unnamed and bury the real error.
        CheckLeftovers();
    }
    // The signature check needs neither the list nor the catalogue, so it runs in both cases.
    CheckSignature();
    return findings_;
}

void Linter::CheckFixedFiles() {
    // The program must be a regular file that its owner can execute; a folder and a non-executable
    // file get the same error.
    const FileFacts program = Inspect(At(kProgramName));
    if (program.kind == FileKind::kMissing) {
        Error(kProgramName, 0, "the program is missing");
    } else if (program.kind != FileKind::kRegular || !program.executable) {
        Error(kProgramName, 0, "not an executable file");
    }
    const FileFacts library = Inspect(At(kParserLibraryName));
    if (library.kind == FileKind::kMissing) {
        Error(kParserLibraryName, 0,
              "the parser library is missing: the program refuses every patch without it");
    } else if (library.kind != FileKind::kRegular) {
        Error(kParserLibraryName, 0, "not a regular file");
    }
    const FileFacts wizard = Inspect(At(kWizardName));
    // A missing wizard is only a warning, but a wizard path that is a folder or other non-regular
    // file is an error.
    if (wizard.kind == FileKind::kMissing) {
        Warning(kWizardName, 0,
                "the wizard module is missing: the package runs silent runs (-noui) only");
    } else if (wizard.kind != FileKind::kRegular) {
        Error(kWizardName, 0, "not a regular file");
    }
    const FileFacts licence = Inspect(At(kLicenseName));
    // Anything but a regular file, including a missing one, gets the same warning.
    if (licence.kind != FileKind::kRegular) {
        Warning(kLicenseName, 0,
                "the licence is missing: the wizard would show an empty agreement");
    }
    // These names count as read whether or not they exist, so CheckLeftovers never reports them.
    named_.insert({kProgramName, kParserLibraryName, kWizardName, kLicenseName, kListFileName,
                   kDescriptorName, trust::kManifestName, trust::kSignatureName});
}

void Linter::CheckDescriptor() {
    const FileFacts facts = Inspect(At(kDescriptorName));
    if (facts.kind == FileKind::kMissing) {
        // A package without a descriptor gets no finding; descriptorProducts_ stays false, so
        // Depend keys are checked.
        return;
    }
    if (facts.kind != FileKind::kRegular) {
        Error(kDescriptorName, 0, "not a regular file");
        return;
    }
    // A scratch context: only its descriptorProducts are kept, because the catalogue is read
    // separately into catalogue_.
    PatchContext context;
    context.packageFolder = folder_;
    CollectedDiagnostics held;
    const Status result = ReadPatchDescriptor(At(kDescriptorName), context, held);
    // A refusal says why on standard error.
    const std::string& said = held.error();
    descriptorProducts_ = !context.descriptorProducts.empty();

    // The reader names the place of a parse error as "(line N, column M: text)".
    const size_t at = said.find("(line ");
    if (!Ok(result) && at != std::string::npos) {
        const int line = std::atoi(said.c_str() + at + 6);
        std::string detail = said.substr(at + 1);
        const size_t end = detail.rfind(')');
        detail = detail.substr(0, end);
        const size_t colon = detail.find(": ");
        const size_t comma = detail.find(", ");
        std::string column =
            comma != std::string::npos && colon != std::string::npos && comma < colon
                ? detail.substr(comma + 2, colon - comma - 2)
                : std::string();
        Error(
            kDescriptorName, line,
            "not well-formed: " + (colon == std::string::npos ? detail : detail.substr(colon + 2)) +
                (column.empty() ? "" : " (" + column + ")") +
                "; the program reads no products from it");
        return;
    }
    if (!Ok(result) && said.find("ReadPatchDescriptor") != std::string::npos) {
        // Other refusals are reported from the reader's function name onward, with trailing line
        // ends cut so the finding stays on one line.
        std::string text = said.substr(said.find("ReadPatchDescriptor"));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        Error(kDescriptorName, 0, text);
        return;
    }
    if (!descriptorProducts_) {
        Warning(kDescriptorName, 0, "no product elements: the patches' Depend keys apply");
        return;
    }
    for (const ProductEntry& product : context.descriptorProducts) {
        // There is one warning per product that lacks an ID, so several such products give several
        // identical warnings.
        if (product.familyProductId.empty()) {
            Warning(kDescriptorName, 0,
                    "a product without ID matches every server: the package fits any product, "
                    "and its prerequisites apply everywhere");
        }
    }
}

bool Linter::ReadCatalogue() {
    const std::string unreadable = WhyUnreadable(At(kListFileName));
    // WhyUnreadable gives the system's reason; a file that opens but still fails to read is
    // reported as "read error".
    if (!unreadable.empty() || !ReadWholeFile(At(kListFileName), &listBytes_)) {
        Error(kListFileName, 0,
              (unreadable.empty() ? std::string("read error") : unreadable) +
                  ": the program refuses the package");
        return false;
    }
    // profile_ is parsed from the same bytes and serves values and line numbers; ReadPatchInfo
    // below fills catalogue_ from packageFolder.
    profile_ = platform::ProfileFile::Parse(listBytes_);

    catalogue_.packageFolder = folder_;
    // What the reader says is for the program's user; the findings below
    // say it for the author.
    CollectedDiagnostics held;
    if (ReadPatchInfo(catalogue_, held)) {
        return true;
    }

    // Refused: say why, by the reader's rules.
    if (!profile_.FindSection("Patches")) {
        // A missing [Patches] or an empty Patch1 ends the search. Otherwise every PatchN up to the
        // first empty one is examined, and each broken one is reported.
        Error(kListFileName, 0, "no [Patches] section: the program finds no patches");
        return false;
    }
    const std::string first = profile_.GetString("Patches", "Patch1", "", kIdBuffer);
    if (first.empty()) {
        Error(kListFileName, profile_.SectionLine("Patches"),
              "Patch1 is missing or empty: the program finds no patches");
        return false;
    }
    // A parser library that is absent or not a regular file already has its finding from
    // CheckFixedFiles, so it counts as the explanation.
    bool explained = Inspect(At(kParserLibraryName)).kind != FileKind::kRegular;
    for (int n = 1; n <= kMaxPatches; ++n) {
        const std::string key = "Patch" + std::to_string(n);
        // Ids pass through ReaderId, so sections are looked up under the id the program itself
        // uses.
        const std::string id = ReaderId(profile_.GetString("Patches", key, "", kIdBuffer));
        if (id.empty()) {
            break;
        }
        if (!profile_.FindSection(id)) {
            Error(kListFileName, profile_.KeyLine("Patches", key),
                  Cat(key, " names [", id,
                      "], which is not in the file: the program refuses the whole package"));
            explained = true;
        } else if (profile_.GetString(id, "PatchFile", "", kValueBuffer).empty()) {
            Error(kListFileName, profile_.SectionLine(id),
                  "[" + id + "] has no PatchFile: the program refuses the whole package");
            explained = true;
        }
    }
    if (!explained) {
        // The library is there but does not load.
        void* handle = ::dlopen(At(kParserLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* why = handle ? nullptr : ::dlerror();
        if (handle) {
            ::dlclose(handle);
        }
        Error(kParserLibraryName, 0,
              std::string("the program cannot load it") + (why ? std::string(": ") + why : ""));
    }
    return false;
}

// Keys of the patch sections (and of [Patches]) the program never asks for:
// most often a misspelt name, which the nearest known one is offered for.
void Linter::CheckKeyNames() {
    // Whole key names that a patch section may hold, compared case-insensitively.
    static const char* const kNamed[] = {"ProductID",     "OXRSystem",        "PatchFile",
                                         "Description",   "ShortDescription", "InfoFile",
                                         "DefaultAction", "EncryptionOn",     "SHA256"};
    // Stems followed by a number: "Depend12" and "SL3" match, while "Depend" and "Depend1a" do
    // not.
    static const char* const kNumbered[] = {"Depend", "PCFileName", "sl", "sv",
                                            "os",     "wv",         "wl", "ws"};
    auto numbered = [](const std::string& name, const char* stem) {
        const std::string word = stem;
        return name.size() > word.size() &&
               platform::EqualsIgnoreCase1252(name.substr(0, word.size()), word) &&
               AllDigits(name.substr(word.size()));
    };
    auto check = [&](const platform::ProfileFile::Section& section,
                     const std::vector<std::string>& known, const std::vector<const char*>& stems) {
        for (const platform::ProfileFile::Key& key : section.keys) {
            bool read = false;
            for (const std::string& name : known) {
                read = read || platform::EqualsIgnoreCase1252(key.name, name);
            }
            for (const char* stem : stems) {
                read = read || numbered(key.name, stem);
            }
            if (read) {
                continue;
            }
            std::vector<std::string> candidates = known;
            for (const char* stem : stems) {
                // Numbered stems are offered as the stem plus "1", so a misspelt "Depnd3" suggests
                // "Depend1" (2 edits, within 7/3 = 2).
                candidates.push_back(std::string(stem) + "1");
            }
            const std::string nearest = NearestName(key.name, candidates);
            Warning(kListFileName, key.line,
                    key.name + " is not a key the program reads" +
                        (nearest.empty() ? std::string() : ": did you mean " + nearest + "?"));
        }
    };
    if (const platform::ProfileFile::Section* patches = profile_.FindSection("Patches")) {
        // [Patches] has no whole names, only Patch followed by a number.
        check(*patches, {}, {"Patch"});
    }
    const std::vector<std::string> named(std::begin(kNamed), std::end(kNamed));
    const std::vector<const char*> stems(std::begin(kNumbered), std::end(kNumbered));
    std::set<std::string> done;
    for (int n = 1; n <= kMaxPatches; ++n) {
        const std::string id =
            ReaderId(profile_.GetString("Patches", "Patch" + std::to_string(n), "", kIdBuffer));
        if (id.empty()) {
            break;
        }
        const platform::ProfileFile::Section* section = profile_.FindSection(id);
        // Only sections that the PatchN list reaches are checked, each once however often it is
        // listed, since the done set compares ids in upper case.
        if (section != nullptr && done.insert(platform::ToUpper1252(id)).second) {
            check(*section, named, stems);
        }
    }
}

// Whole-list matters: keys that are never read, names that repeat.
void Linter::CheckListLayout() {
    std::set<std::string> seen;
    for (const platform::ProfileFile::Section& section : profile_.sections()) {
        // Section names are compared in upper case, so [Foo] and [FOO] count as a repeat.
        if (!seen.insert(platform::ToUpper1252(section.name)).second) {
            Warning(kListFileName, section.line,
                    "[" + section.name + "] appears again: the program reads only the first");
        }
    }
    if (const platform::ProfileFile::Section* section = profile_.FindSection("Patches")) {
        std::map<std::string, int> keys;
        for (const platform::ProfileFile::Key& key : section->keys) {
            if (!keys.emplace(platform::ToUpper1252(key.name), key.line).second) {
                Warning(kListFileName, key.line,
                        key.name + " appears again in [Patches]: only the first counts");
            }
        }
    }
    // read is how many patches the program took, so Patch(read+1) is where the list ended.
    CheckFamilyKeys("Patches", "Patch", catalogue_.catalogue.size(), kMaxPatches);
    const auto& records = catalogue_.catalogue;
    for (size_t i = 0; i < records.size(); ++i) {
        // Each later repeat is reported once, at its own PatchN key, naming the first earlier
        // match; record i is taken to come from key Patch(i+1).
        for (size_t j = 0; j < i; ++j) {
            if (platform::EqualsIgnoreCase1252(records[i]->patchId, records[j]->patchId)) {
                Warning(kListFileName, profile_.KeyLine("Patches", "Patch" + std::to_string(i + 1)),
                        records[i]->patchId + " is listed again (also Patch" +
                            std::to_string(j + 1) + "): it is sent twice");
                break;
            }
        }
    }
}

// Numbered keys the program never reaches: after a gap, past the limit, or
// spelt with leading zeros.
void Linter::CheckFamilyKeys(const std::string& section, const char* word, size_t read, int limit) {
    const platform::ProfileFile::Section* found = profile_.FindSection(section);
    if (!found) {
        return;
    }
    const std::string stem = word;
    for (const platform::ProfileFile::Key& key : found->keys) {
        // Only keys made of the stem (compared case-insensitively) plus digits are considered
        // here; other names are left to CheckKeyNames.
        if (key.name.size() <= stem.size() ||
            !platform::EqualsIgnoreCase1252(key.name.substr(0, stem.size()), stem)) {
            continue;
        }
        const std::string digits = key.name.substr(stem.size());
        if (!AllDigits(digits)) {
            continue;
        }
        // Worked case with Patch, read 2 and limit 31: Patch05 and Patch0 are leading-zero keys,
        // Patch3 is the empty end of the list, Patch4 lies past that end and Patch40 past the
        // limit. Patch1 and Patch2 pass silently.
        const std::string next = stem + std::to_string(read + 1);
        if (digits.front() == '0') {
            Warning(kListFileName, key.line,
                    Cat(key.name, " is never read: the program counts ", stem, "1, ", stem,
                        "2, ... without leading zeros"));
            continue;
        }
        // More than four digits count as past the limit, which also keeps stoi from overflowing.
        const int n = digits.size() > 4 ? limit + 1 : std::stoi(digits);
        if (n > limit) {
            Warning(
                kListFileName, key.line,
                key.name + " is never read: the program reads at most " + std::to_string(limit));
        } else if (static_cast<size_t>(n) == read + 1) {
            Warning(kListFileName, key.line, key.name + " is empty: the list ends before it");
        } else if (static_cast<size_t>(n) > read + 1) {
            Warning(kListFileName, key.line,
                    key.name + " is never read: the list ends at " + next +
                        ", which is missing or empty");
        }
    }
}

void Linter::CheckPatch(size_t index) {
    const PatchRecord& record = *catalogue_.catalogue[index];
    CheckRepeatedKeys(record.patchId);
    // CheckPatchFile's result feeds CheckSha256Key, so the patch file is hashed only once.
    CheckSha256Key(record, CheckPatchFile(record));
    CheckSettings(record);
    CheckProductAndSystem(index);
    CheckDependencies(index);
    // Each value family is checked against the count the program read and the 127-key limit.
    const std::pair<const char*, size_t> families[] = {{"PCFileName", record.pcFileNames.size()},
                                                       {"sl", record.slValues.size()},
                                                       {"sv", record.svValues.size()},
                                                       {"os", record.osValues.size()},
                                                       {"wv", record.wvValues.size()},
                                                       {"wl", record.wlValues.size()},
                                                       {"ws", record.wsValues.size()}};
    for (const auto& [word, count] : families) {
        CheckFamilyKeys(record.patchId, word, count, kMaxFamilyValues);
    }
}

// Only the first section of a name counts; its keys once each.
void Linter::CheckRepeatedKeys(const std::string& id) {
    const platform::ProfileFile::Section* section = profile_.FindSection(id);
    if (!section) {
        return;
    }
    std::set<std::string> keys;
    for (const platform::ProfileFile::Key& key : section->keys) {
        // Repeats are matched case-insensitively, so PatchFile and PATCHFILE are the same key.
        if (!keys.insert(platform::ToUpper1252(key.name)).second) {
            Warning(kListFileName, key.line,
                    key.name + " appears again in [" + id + "]: only the first counts");
        }
    }
}

// The patch file, read as the program reads it when it sends it.
PatchFileRead Linter::CheckPatchFile(const PatchRecord& record) {
    const std::string& id = record.patchId;
    // The package path comes from the raw value and is used for messages and named_, while
    // existence and size are checked on the path the program built.
    PatchFileRead file{InsidePath(Value(id, "PatchFile")), {}};
    const std::string& relative = file.relative;
    const int fileLine = LineOf(id, "PatchFile");
    // A value such as "../x" climbs out and ends the checks for this file; plain stays empty, so
    // the SHA256 comparison is skipped.
    if (relative.empty()) {
        Error(kListFileName, fileLine,
              "PatchFile \"" + Value(id, "PatchFile") + "\" lies outside the package folder");
        return file;
    }
    named_.insert(relative);
    const FileFacts facts = Inspect(record.patchFilePath);
    if (facts.kind == FileKind::kMissing) {
        Error(kListFileName, fileLine, relative + ": no such file in the package");
        return file;
    }
    if (facts.kind != FileKind::kRegular) {
        Error(kListFileName, fileLine, relative + ": not a regular file");
        return file;
    }
    // kMaxPatchFileSize is the largest size that fits 32 bits, so a file of exactly 4 GiB is
    // already refused.
    if (facts.size > kMaxPatchFileSize) {
        Error(kListFileName, fileLine, relative + ": 4 GiB or more; the program cannot send it");
        return file;
    }
    // An empty file is only a warning and is still hashed below.
    if (facts.size == 0) {
        Warning(kListFileName, fileLine, relative + ": empty");
    }
    // With EncryptionOn the hash is of the decrypted bytes; an empty result means the read or the
    // decryption failed.
    file.plain = PlainSha256(record.patchFilePath, record.encryptionOn != 0);
    const std::string& plain = file.plain;
    if (plain.empty()) {
        const std::string why = WhyUnreadable(record.patchFilePath);
        // The system's reason comes first; without one, an encrypted file is said to fail in
        // decryption.
        Error(kListFileName, fileLine,
              relative + ": cannot be read" +
                  (!why.empty()               ? ": " + why
                   : record.encryptionOn != 0 ? " and decrypted"
                                              : ""));
    } else if (record.encryptionOn) {
        // This stores the on-disk size of the encrypted file, so CheckLeftovers hashes only
        // leftovers of exactly that size.
        encrypted_[id] = {plain, facts.size};
    }
    return file;
}

// SHA256: the plain bytes' hash, which the program checks while it sends.
void Linter::CheckSha256Key(const PatchRecord& record, const PatchFileRead& file) {
    const std::string& id = record.patchId;
    const std::string sha = Value(id, "SHA256");
    // A missing key is a warning at the section header, while a malformed one is an error at the
    // key.
    if (sha.empty()) {
        Warning(kListFileName, profile_.SectionLine(id),
                "[" + id + "] has no SHA256 key: the program cannot check what it sends");
    } else if (!IsLowerHex64(sha)) {
        Error(kListFileName, LineOf(id, "SHA256"), "SHA256 must be 64 lower-case hex digits");
    } else if (!file.plain.empty() && sha != file.plain) {
        std::string text = "SHA256 does not match " + file.relative +
                           (record.encryptionOn ? " decrypted" : "") + " (" + file.plain + ")";
        // When the key equals the hash of the stored encrypted file, the finding adds that hint.
        if (record.encryptionOn && sha == FileSha256(record.patchFilePath)) {
            text += "; the key is the encrypted file's hash, it must be the plain bytes'";
        }
        Error(kListFileName, LineOf(id, "SHA256"), text);
    }
}

// EncryptionOn, InfoFile and DefaultAction as the program reads them.
void Linter::CheckSettings(const PatchRecord& record) {
    const std::string& id = record.patchId;
    const std::string encryption = Value(id, "EncryptionOn");
    // Only values with a non-digit are reported, together with the number the program's reader
    // made of them.
    if (!encryption.empty() && !AllDigits(encryption)) {
        Warning(kListFileName, LineOf(id, "EncryptionOn"),
                "EncryptionOn=" + encryption + " reads as " + std::to_string(record.encryptionOn));
    }
    // InfoFile is checked only when the reader produced a path for it.
    if (!record.infoFilePath.empty()) {
        const std::string info = InsidePath(Value(id, "InfoFile"));
        if (info.empty()) {
            Warning(kListFileName, LineOf(id, "InfoFile"),
                    "InfoFile lies outside the package folder");
        } else {
            named_.insert(info);
            if (Inspect(record.infoFilePath).kind != FileKind::kRegular) {
                Warning(kListFileName, LineOf(id, "InfoFile"),
                        info + ": no such file: the wizard cannot show it");
            }
        }
    }
    const std::string action = Value(id, "DefaultAction");
    // Compared case-insensitively; any other non-empty value is reported as ignored.
    if (!action.empty() && !platform::EqualsIgnoreCase1252(action, "Reboot") &&
        !platform::EqualsIgnoreCase1252(action, "Restart") &&
        !platform::EqualsIgnoreCase1252(action, "NoAction")) {
        Warning(kListFileName, LineOf(id, "DefaultAction"),
                "DefaultAction=" + action + " is not Reboot, Restart or NoAction: ignored");
    }
}

// The context keeps the last section's product and system; a system must
// read as a server's code base does.
void Linter::CheckProductAndSystem(size_t index) {
    const std::string& id = catalogue_.catalogue[index]->patchId;
    const std::string& firstId = catalogue_.catalogue.front()->patchId;
    // Values are compared as raw strings, case included, against the first listed patch, which is
    // never compared with itself.
    for (const char* key : {"ProductID", "OXRSystem"}) {
        const std::string value = Value(id, key);
        const std::string firstValue = Value(firstId, key);
        if (index > 0 && value != firstValue) {
            Warning(kListFileName, LineOf(id, key),
                    Cat(key, " \"", value, "\" differs from [", firstId, "]'s \"", firstValue,
                        "\": the program keeps only the last section's"));
        }
    }
    const std::string system = Value(id, "OXRSystem");
    // Only the presence of a '-' is tested: "2.0" is an error, while "2.0-15" and "x-y" pass.
    if (!system.empty() && system.find('-') == std::string::npos) {
        Error(kListFileName, LineOf(id, "OXRSystem"),
              "OXRSystem \"" + system +
                  "\": a server's code base reads VERSION-NUMBER (like 2.0-15); no server could "
                  "match");
    }
}

// Dependencies: with descriptor products they are not even read.
void Linter::CheckDependencies(size_t index) {
    const PatchRecord& record = *catalogue_.catalogue[index];
    const std::string& id = record.patchId;
    if (descriptorProducts_) {
        // With descriptor products only Depend1 is looked for, so keys that start at Depend2 get
        // no warning here.
        const int line = profile_.KeyLine(id, "Depend1");
        if (line > 0) {
            Warning(kListFileName, line,
                    "Depend keys are ignored: config.xml lists products, whose prerequisites "
                    "apply instead");
        }
        return;
    }
    for (size_t k = 0; k < record.dependencies.size(); ++k) {
        // The key names assume that dependencies[k] came from Depend(k+1).
        CheckDependency(index, "Depend" + std::to_string(k + 1), record.dependencies[k]);
    }
    CheckFamilyKeys(id, "Depend", record.dependencies.size(), kMaxFamilyValues);
}

// A dependency on a patch of the package itself.
void Linter::CheckDependency(size_t index, const std::string& key, const std::string& dependency) {
    const auto& records = catalogue_.catalogue;
    const std::string& id = records[index]->patchId;
    // Only the first matching patch counts, and a dependency that names no patch of this package
    // gets no finding.
    for (size_t j = 0; j < records.size(); ++j) {
        if (!platform::EqualsIgnoreCase1252(records[j]->patchId, dependency)) {
            continue;
        }
        if (j == index) {
            Error(kListFileName, LineOf(id, key), key + " names the patch itself");
        } else if (j > index) {
            Error(
                kListFileName, LineOf(id, key),
                Cat(key, " names ", dependency, ", which comes after ", id, " in [Patches] (Patch",
                    std::to_string(j + 1), "): the server would install them in the wrong order"));
        } else {
            Warning(kListFileName, LineOf(id, key),
                    Cat(key, " names ", dependency,
                        " of this package: the program checks dependencies against the "
                        "server's installed patches before it sends anything, so it must "
                        "be installed already"));
        }
        return;
    }
}

// Files that travel with the package although nothing reads them; the plain
// form of an encrypted patch among them would give its contents away.
void Linter::CheckLeftovers() {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string error;
    // Files are matched against named_ in the same "/"-separated relative form that InsidePath
    // produces; folders are listed but not checked.
    if (!ListTree(folder_, &files, &folders, &error)) {
        Warning(".", 0, error);
        return;
    }
    for (const std::string& file : files) {
        if (named_.count(file)) {
            continue;
        }
        const uint64_t size = Inspect(At(file)).size;
        bool plainCopy = false;
        for (const auto& [id, facts] : encrypted_) {
            // A file is hashed only when its size matches. The first encrypted patch that matches
            // gives one error, and the scan moves on to the next file.
            if (facts.second == size && FileSha256(At(file)) == facts.first) {
                Error(file, 0,
                      "the plain form of encrypted patch " + id + ": it would travel unencrypted");
                plainCopy = true;
                break;
            }
        }
        if (!plainCopy) {
            Warning(file, 0, "not named by patches.ini: it travels with the package unread");
        }
    }
}

// Without a keyring: whether a program that has one would refuse the
// package for its signature or for files changed since it was signed.
void Linter::CheckSignature() {
    // Runs only when asked for, and every finding it makes is a warning.
    if (!signature_) {
        return;
    }
    // Three stages, each ending the check on failure: read the manifest and signature, verify the
    // signature, then compare the files with the manifest.
    const auto read = trust::ReadSignedManifest(folder_);
    if (!read) {
        const trust::Failure& failure = read.error();
        Warning(failure.file, 0,
                failure.problem == trust::Problem::Unsigned
                    ? "the package is not signed (" + failure.detail +
                          "): a program with a keyring refuses it; orvex-pack sign signs it"
                    : trust::Describe(failure) + ": a program with a keyring refuses the package");
        return;
    }
    auto signer = trust::VerifySignature(read->manifest, read->signature, nullptr);
    if (!signer) {
        Warning(trust::kSignatureName, 0,
                trust::Describe(signer.error()) +
                    ": a program with a keyring refuses the package; sign it again");
        return;
    }
    if (const auto files = trust::CheckPackageFiles(folder_, read->manifest); !files) {
        const trust::Failure& failure = files.error();
        // A failure that names no file is reported against the manifest.
        Warning(failure.file.empty() ? trust::kManifestName : failure.file, 0,
                "the signature no longer matches: " + trust::Describe(failure) +
                    "; a program with a keyring refuses the package; sign it again");
    }
}

}  // namespace

std::vector<Finding> LintPackage(const std::string& folder, const std::string& shownAs,
                                 bool signature) {
    // One Linter per call, so no findings or named paths carry over between packages.
    Linter linter(folder, shownAs, signature);
    return linter.Run();
}

}  // namespace orvex_pack
