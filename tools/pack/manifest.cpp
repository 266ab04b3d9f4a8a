/*
 * Reads a patch author's JSON manifest (comments allowed) into a Manifest and records every
 * problem as a Finding that names the manifest, a line and the field. ReadManifest first runs a
 * SAX pass that only locates a syntax error, then parses the text for real and uses
 * ValueLineScanner to map each value's name, such as "patches[1].file", to the line it starts on.
 * Checker holds that map, so each Error or Warning can point at a line. ReadPatch and ReadProduct
 * fill the structures field by field, and CheckPackage then checks what ties the patches together.
 * ReadManifestText turns any exception into a finding.
 */
#include "tools/pack/manifest.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/code_page.h"
#include "tools/pack/files.h"
#include "tools/pack/layout.h"
#include "tools/pack/text.h"

namespace orvex_pack {

namespace {

using nlohmann::json;

// What the program keeps of a value (1,024-byte buffers) and of an id (128).
constexpr size_t kMaxValue = 1023;
constexpr size_t kMaxId = 127;
// Limits that the checks below enforce: at most 31 patches per package, and at most 127 values in
// each dependency or compatibility list.
constexpr size_t kMaxPatches = 31;
constexpr size_t kMaxFamilyValues = 127;

// As the program compares ids and section names.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return platform::EqualsIgnoreCase1252(a, b);
}

// Deeper values are never named by a finding; their paths are not kept.
constexpr size_t kMaxNamedDepth = 8;

// The line each value of a manifest starts on, by the name findings give it
// ("patches[1].file"; the whole manifest is ""). The text is JSON with
// comments that the parser has already accepted. Iterative, so that a deeply
// nested text cannot exhaust the stack.
class ValueLineScanner {
public:
    // The parser reads up to the first NUL byte and no further.
    explicit ValueLineScanner(const std::string& text)
        : text_(text), n_(std::min(text.size(), text.find('\0'))) {}

    // One pass over the bytes, holding a stack of open objects and arrays; the result maps each
    // value's name to its first line, e.g. {"": 1, "patches": 3, "patches[0]": 4, "patches[0].id":
    // 5}.
    std::map<std::string, int> Scan() {
        while (i_ < n_) {
            const char c = text_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == ',' || c == ':') {
                ++i_;
            } else if (c == '/' && i_ + 1 < n_ && (text_[i_ + 1] == '/' || text_[i_ + 1] == '*')) {
                SkipComment();
            } else if (c == '}' || c == ']') {
                ++i_;
                if (!stack_.empty()) {
                    stack_.pop_back();
                }
                ValueDone();
            } else if (c == '"' && !stack_.empty() && !stack_.back().array &&
                       stack_.back().expectKey) {
                stack_.back().key = ReadString();
                stack_.back().expectKey = false;
            } else {
                Value(c);
            }
        }
        // Moving out of the map is fine because the scanner is built for a single Scan, as
        // ValueLines does.
        return std::move(lines_);
    }

private:
    // path is this container's own name, index is the next array element's number, and key is the
    // last key read in an object.
    struct Frame {
        std::string path;
        bool array = false;
        size_t index = 0;
        bool expectKey = true;  // an object's next string is a key
        std::string key;
    };

    // At "//" or "/*".
    void SkipComment() {
        // A line comment stops at its '\n' without consuming it, so the main loop still counts
        // that line.
        if (text_[i_ + 1] == '/') {
            while (i_ < n_ && text_[i_] != '\n') {
                ++i_;
            }
            return;
        }
        i_ += 2;
        // A block comment may span lines, and each one is counted so that later values keep their
        // right line numbers.
        while (i_ + 1 < n_ && !(text_[i_] == '*' && text_[i_ + 1] == '/')) {
            line_ += text_[i_] == '\n' ? 1 : 0;
            ++i_;
        }
        i_ += 2;
    }

    // At the opening quote; the raw content.
    std::string ReadString() {
        const size_t start = ++i_;
        while (i_ < n_ && text_[i_] != '"') {
            // An escape takes two bytes, so \" does not end the string; the content comes back
            // raw, with escapes undecoded.
            i_ += text_[i_] == '\\' ? 2 : 1;
        }
        // An escape at the very end can carry i_ past n_; the min keeps substr inside the scanned
        // text.
        const size_t end = std::min(i_, n_);
        ++i_;
        return text_.substr(start, end - start);
    }

    // The name of the value that starts here (an array counts it).
    std::string NextValuePath() {
        // The top-level value has no container and is named "", the name LineOf ends up at.
        if (stack_.empty()) {
            return std::string();
        }
        Frame& f = stack_.back();
        // From nine levels down, every value shares this single name; emplace keeps only the first
        // line seen, and findings never ask for it.
        if (stack_.size() > kMaxNamedDepth) {
            return std::string("\x01");  // unnamed
        }
        if (f.array) {
            // The index advances as each element starts, so the third element of "patches" becomes
            // "patches[2]".
            return f.path + "[" + std::to_string(f.index++) + "]";
        }
        // Keys directly in the root object have no prefix, giving "product" rather than
        // ".product".
        return f.path.empty() ? f.key : f.path + "." + f.key;
    }

    // After a value inside an object, the next string is a key; inside an array, each string stays
    // an element.
    void ValueDone() {
        if (!stack_.empty() && !stack_.back().array) {
            stack_.back().expectKey = true;
        }
    }

    // A value starts at c: its line is kept, and an object or array is entered.
    void Value(char c) {
        std::string path = NextValuePath();
        // emplace never overwrites, so a key repeated in one object keeps the line where it first
        // appears.
        lines_.emplace(path, line_);
        if (c == '{' || c == '[') {
            ++i_;
            // The new frame takes the container's own name as its prefix, and its values are named
            // under it.
            stack_.push_back(Frame{std::move(path), c == '[', 0, true, std::string()});
            return;
        }
        if (c == '"') {
            ReadString();  // a string holds no line break
        } else {
            // At least one character, whatever it is: the scan always moves on.
            do {
                // A number, true, false or null runs up to a delimiter; '/' is one of them, so a
                // comment right after a value is seen as a comment.
                ++i_;
            } while (i_ < n_ &&
                     std::string_view(",]} \t\r\n/").find(text_[i_]) == std::string_view::npos);
        }
        ValueDone();
    }

    // The text is held by reference, so it must outlive the scanner; ValueLines keeps it for the
    // whole Scan.
    const std::string& text_;
    const size_t n_;
    size_t i_ = 0;
    int line_ = 1;
    std::vector<Frame> stack_;
    std::map<std::string, int> lines_;
};

std::map<std::string, int> ValueLines(const std::string& text) {
    return ValueLineScanner(text).Scan();
}

// Builds findings for one manifest and reads typed fields from nlohmann json objects. Each reader
// records an error itself, and its bool tells the caller whether it may go on to validate the
// value.
class Checker {
public:
    Checker(std::string path, std::vector<Finding>* findings)
        : path_(std::move(path)), findings_(findings) {}

    void SetLines(std::map<std::string, int> lines) { lines_ = std::move(lines); }

    void Error(const std::string& where, const std::string& text) {
        findings_->push_back({path_, LineOf(where), Severity::kError, where + ": " + text});
    }
    void Warning(const std::string& where, const std::string& text) {
        findings_->push_back({path_, LineOf(where), Severity::kWarning, where + ": " + text});
    }

    // The line of the value a finding names, else of the nearest value that
    // holds it (a missing key: its object), else the first line.
    int LineOf(std::string where) const {
        // "manifest" is the name used for the whole text, which the scanner stores under "".
        if (where == "manifest") {
            where.clear();
        }
        for (;;) {
            if (const auto it = lines_.find(where); it != lines_.end()) {
                return it->second;
            }
            if (where.empty()) {
                return 1;
            }
            // Trims the last step of the name, e.g. "patches[1].file" → "patches[1]" → "patches" →
            // "", and retries at each step until the lookup succeeds.
            const size_t cut = where.back() == ']' ? where.rfind('[') : where.rfind('.');
            where.erase(cut == std::string::npos ? 0 : cut);
        }
    }

    // Only the named keys may appear: a misspelt key must not pass unseen.
    void OnlyKeys(const json& object, const std::string& where,
                  const std::set<std::string>& allowed) {
        for (const auto& [key, value] : object.items()) {
            if (!allowed.count(key)) {
                Error(where.empty() ? key : Cat(where, ".", key), "unknown key");
            }
        }
    }

    // Returns true when the key is absent and optional (out untouched) or when it is a string (out
    // set); returns false when it is missing but required, or of the wrong type.
    bool String(const json& object, const char* key, const std::string& where, bool required,
                std::string* out) {
        const auto it = object.find(key);
        if (it == object.end()) {
            if (required) {
                Error(Join(where, key), "missing");
            }
            // An optional key that is absent counts as a success, so callers may then validate an
            // out value that was left empty.
            return !required;
        }
        if (!it->is_string()) {
            Error(Join(where, key), "expected a string");
            return false;
        }
        *out = it->get<std::string>();
        return true;
    }

    bool StringList(const json& object, const char* key, const std::string& where,
                    std::vector<std::string>* out) {
        const auto it = object.find(key);
        if (it == object.end()) {
            // An absent list is an empty one and is no error.
            return true;
        }
        if (!it->is_array()) {
            Error(Join(where, key), "expected a list of strings");
            return false;
        }
        bool ok = true;
        for (size_t i = 0; i < it->size(); ++i) {
            if (!(*it)[i].is_string()) {
                Error(Join(where, key) + "[" + std::to_string(i) + "]", "expected a string");
                ok = false;
                continue;
            }
            // Elements that are not strings are reported and skipped, so out keeps only the
            // strings while the return value still reports failure.
            out->push_back((*it)[i].get<std::string>());
        }
        return ok;
    }

    // A value of patches.ini: one line, within the program's buffer.
    void IniValue(const std::string& where, const std::string& value) {
        // A value is one line of the ini file, so it may hold no line break; NUL is rejected here
        // as well.
        for (char c : value) {
            if (c == '\r' || c == '\n' || c == '\0') {
                Error(where, "a line break or NUL cannot be stored in patches.ini");
                return;
            }
        }
        // 1,023 bytes are fine, and 1,024 or more give an error because kMaxValue matches the
        // program's 1,024-byte buffer minus one.
        if (value.size() > kMaxValue) {
            Error(where, "longer than " + std::to_string(kMaxValue) +
                             " bytes: the program would cut it short");
        }
    }

    // A list value: an empty one would end the list where it stands.
    void ListValue(const std::string& where, const std::string& value) {
        if (value.empty()) {
            Error(where, "empty: the program would end the list here");
            return;
        }
        IniValue(where, value);
    }

    // Ids are section names in patches.ini and document names on the server.
    void Id(const std::string& where, const std::string& id) {
        // An empty id gets a single error and skips the other checks.
        if (id.empty()) {
            Error(where, "empty");
            return;
        }
        if (id.size() > kMaxId) {
            Error(where, "longer than " + std::to_string(kMaxId) + " characters");
        }
        for (char c : id) {
            const unsigned char u = static_cast<unsigned char>(c);
            // Rejects space and control bytes (≤ 0x20), DEL and every non-ASCII byte, as well as
            // the characters that ini syntax or a path would read specially.
            if (u <= 0x20 || u >= 0x7F || c == '[' || c == ']' || c == '=' || c == ';' ||
                c == '"' || c == '\'' || c == '\\' || c == '/') {
                Error(where, "\"" + id +
                                 "\": only printable ASCII without blanks and []=;\"'\\/ "
                                 "can name a patch");
                return;
            }
        }
        // For example, "1-abc" is reported with "1-ABC" as the spelling to use, while a bare "1-"
        // is left alone.
        if (id.size() > 2 && id.compare(0, 2, "1-") == 0) {
            std::string upper = id;
            for (char& c : upper) {
                if (c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
            }
            if (upper != id) {
                Error(where, "\"" + id + "\": the program reads ids beginning with 1- as \"" +
                                 upper + "\"; write it so");
            }
        }
        // The comparison ignores case, so "patches" is rejected too.
        if (EqualsIgnoreCase(id, "Patches")) {
            Error(where, "\"Patches\" is the name of the list's own section");
        }
    }

    // A path inside the package: relative, no way out, "/"-separated.
    void PackagePath(const std::string& where, const std::string& path) {
        // The leading '/' is checked here because splitting would otherwise report it as an empty
        // first part.
        if (path.empty() || path.front() == '/') {
            Error(where, "\"" + path + "\": must be a relative path inside the package");
            return;
        }
        size_t start = 0;
        // start reaches path.size() after a trailing '/', which then yields an empty last part; so
        // "a/" and "a//b" are rejected like "a/../b".
        while (start <= path.size()) {
            const size_t slash = path.find('/', start);
            const std::string part =
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            // For "patches/x.bin" the parts are "patches" and "x.bin", and both pass.
            if (part.empty() || part == "." || part == "..") {
                Error(where, "\"" + path + "\": empty, \".\" or \"..\" parts are not allowed");
                return;
            }
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        for (char c : path) {
            if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7F) {
                Error(where, "\"" + path + "\": control characters and \\ are not allowed");
                return;
            }
        }
        // Only the first component is compared: with no '/', find gives npos and top is the whole
        // path.
        const std::string top = path.substr(0, path.find('/'));
        for (const char* reserved : {kProgramName, kListFileName, kDescriptorName, kLicenseName,
                                     kParserLibraryName, kWizardName}) {
            if (top == reserved) {
                Error(where, "\"" + path + "\": " + reserved + " is a file of the package itself");
                return;
            }
        }
        // The path is also written as an ini value, so it must meet the same one-line and length
        // rules.
        IniValue(where, path);
    }

    // A file the author has: a regular file the program can send.
    void SourceFile(const std::string& where, const std::string& path) {
        // Inspect classifies the path on disk; a folder or other special file is refused just like
        // a missing one.
        const FileFacts facts = Inspect(path);
        if (facts.kind == FileKind::kMissing) {
            Error(where, path + ": no such file");
        } else if (facts.kind != FileKind::kRegular) {
            Error(where, path + ": not a regular file");
        } else if (facts.size > kMaxPatchFileSize) {
            Error(where, path + ": 4 GiB or more; the program cannot send it");
        }
    }

    // Builds a field name: "" and "id" give "id", while "patches[0]" and "id" give
    // "patches[0].id".
    static std::string Join(const std::string& where, const char* key) {
        return where.empty() ? key : where + "." + key;
    }

private:
    std::string path_;
    std::vector<Finding>* findings_;
    std::map<std::string, int> lines_;
};

// An absolute path stays as written, and a relative one is taken from the manifest's folder.
std::string Resolve(const std::string& folder, const std::string& path) {
    return !path.empty() && path.front() == '/' ? path : JoinPath(folder, path);
}

// Fills one ManifestPatch from patches[i], checking every field and reporting each problem under
// where.
void ReadPatch(Checker& check, const json& entry, const std::string& where,
               const std::string& folder, ManifestPatch* patch) {
    check.OnlyKeys(entry, where,
                   {"id", "file", "package_file", "encrypt", "short_description", "description",
                    "info_file", "dependencies", "compatibility"});
    if (check.String(entry, "id", where, true, &patch->id)) {
        check.Id(where + ".id", patch->id);
    }
    std::string file;
    if (check.String(entry, "file", where, true, &file)) {
        patch->source = Resolve(folder, file);
        check.SourceFile(where + ".file", patch->source);
        // The default place in the package is patches/ plus the file's base name; a string
        // package_file below overrides it.
        patch->packagePath = "patches/" + BaseName(file);
    }
    // The presence of the key is recorded on its own, because a package_file that is not a string
    // leaves the default path in place while still deciding which field a finding names.
    const bool named = entry.contains("package_file");
    check.String(entry, "package_file", where, false, &patch->packagePath);
    // With no usable file and no package_file, the path stays empty and is not checked; the
    // missing file has already been reported.
    if (!patch->source.empty() || named) {
        check.PackagePath(where + (named ? ".package_file" : ".file"), patch->packagePath);
    }
    // encrypt is optional and keeps its default of false when absent or when it is not a boolean.
    if (const auto it = entry.find("encrypt"); it != entry.end()) {
        if (it->is_boolean()) {
            patch->encrypt = it->get<bool>();
        } else {
            check.Error(where + ".encrypt", "expected true or false");
        }
    }
    if (check.String(entry, "short_description", where, false, &patch->shortDescription)) {
        check.IniValue(where + ".short_description", patch->shortDescription);
    }
    if (check.String(entry, "description", where, false, &patch->description)) {
        check.IniValue(where + ".description", patch->description);
    }
    std::string info;
    // An empty info_file string means there is no info file, as if the key were absent.
    if (check.String(entry, "info_file", where, false, &info) && !info.empty()) {
        patch->infoSource = Resolve(folder, info);
        patch->infoPackagePath = "patches/" + BaseName(info);
        check.SourceFile(where + ".info_file", patch->infoSource);
        check.PackagePath(where + ".info_file", patch->infoPackagePath);
    }
    if (check.StringList(entry, "dependencies", where, &patch->dependencies)) {
        for (size_t i = 0; i < patch->dependencies.size(); ++i) {
            check.ListValue(where + ".dependencies[" + std::to_string(i) + "]",
                            patch->dependencies[i]);
        }
        if (patch->dependencies.size() > kMaxFamilyValues) {
            check.Error(where + ".dependencies", "the program reads at most 127");
        }
    }
    // Every patch gets one list per family, even an empty one, so readers can index families by
    // position in kFamilies.
    patch->families.assign(std::size(kFamilies), {});
    const auto compatibility = entry.find("compatibility");
    if (compatibility == entry.end()) {
        return;
    }
    const std::string at = where + ".compatibility";
    if (!compatibility->is_object()) {
        check.Error(at, "expected an object of lists (PCFileName, sl, sv, os, wv, wl, ws)");
        return;
    }
    // The allowed keys are exactly the family names, so an unknown family is reported.
    check.OnlyKeys(*compatibility, at, {std::begin(kFamilies), std::end(kFamilies)});
    for (size_t f = 0; f < std::size(kFamilies); ++f) {
        std::vector<std::string>& values = patch->families[f];
        if (!check.StringList(*compatibility, kFamilies[f], at, &values)) {
            continue;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            check.ListValue(at + "." + kFamilies[f] + "[" + std::to_string(i) + "]", values[i]);
        }
        if (values.size() > kMaxFamilyValues) {
            check.Error(at + "." + kFamilies[f], "the program reads at most 127");
        }
    }
}

void ReadProduct(Checker& check, const json& entry, const std::string& where,
                 ManifestProduct* product) {
    check.OnlyKeys(entry, where, {"id", "prerequisites", "obsoletes"});
    if (check.String(entry, "id", where, true, &product->id)) {
        // An empty ID would match every server: a manifest names its product.
        check.ListValue(where + ".id", product->id);
    }
    for (const char* key : {"prerequisites", "obsoletes"}) {
        // One loop serves both keys; the comparison picks the list that each key fills.
        std::vector<std::string>& list =
            std::string(key) == "prerequisites" ? product->prerequisites : product->obsoletes;
        if (check.StringList(entry, key, where, &list)) {
            for (size_t i = 0; i < list.size(); ++i) {
                check.ListValue(where + "." + key + "[" + std::to_string(i) + "]", list[i]);
            }
        }
    }
}

// What ties the patches together: unique ids and paths, dependencies that
// the program can meet in the order it sends.
// A patch's dependencies (patches[i], named where in findings), as the
// program will read them.
void CheckDependencies(Checker& check, const Manifest& manifest, size_t i,
                       const std::string& where) {
    const ManifestPatch& patch = manifest.patches[i];
    for (const std::string& dependency : patch.dependencies) {
        // A self-reference is reported once and is not looked up among the patches as well.
        if (EqualsIgnoreCase(dependency, patch.id)) {
            check.Error(where + ".dependencies", "\"" + dependency + "\" is the patch itself");
            continue;
        }
        // Each patch whose id matches gives its own finding, so when ids are duplicated one
        // dependency can be reported more than once.
        for (size_t j = 0; j < manifest.patches.size(); ++j) {
            if (!EqualsIgnoreCase(dependency, manifest.patches[j].id)) {
                continue;
            }
            // j equal to i cannot match here, since the self-reference was skipped above; every
            // other match is later (an error) or earlier (a warning).
            if (j > i) {
                check.Error(where + ".dependencies",
                            "\"" + dependency + "\" comes after this patch (patches[" +
                                std::to_string(j) +
                                "]); the server would install them in the wrong order");
            } else {
                check.Warning(where + ".dependencies",
                              "\"" + dependency +
                                  "\" is in this package: the program checks dependencies "
                                  "against the server's installed patches before it sends "
                                  "anything, so it must be installed already");
            }
        }
    }
    // This is reported once per patch that has dependencies, whatever they name.
    if (!manifest.products.empty() && !patch.dependencies.empty()) {
        check.Error(where + ".dependencies",
                    "with products the program ignores dependencies; list them as the "
                    "products' prerequisites");
    }
}

// Runs after every patch has been read: counts, unique ids, unique package paths, file and folder
// clashes, dependencies, and the form of system.
void CheckPackage(Checker& check, const Manifest& manifest) {
    if (manifest.patches.empty()) {
        check.Error("patches", "a package needs at least one patch");
    }
    if (manifest.patches.size() > kMaxPatches) {
        check.Error("patches", "the program reads at most 31 patches");
    }
    // Package path -> the file it comes from; info files may be shared.
    std::map<std::string, std::string> paths;
    std::set<std::string> patchPaths;
    // A patch that was not an object was skipped when read, so i counts read patches.
    for (size_t i = 0; i < manifest.patches.size(); ++i) {
        const ManifestPatch& patch = manifest.patches[i];
        const std::string where = "patches[" + std::to_string(i) + "]";
        // Comparing only with earlier patches reports each duplicate pair once, at the later
        // patch; empty ids were already reported and are skipped.
        for (size_t j = 0; j < i; ++j) {
            if (!patch.id.empty() && EqualsIgnoreCase(patch.id, manifest.patches[j].id)) {
                check.Error(where + ".id", "\"" + patch.id + "\" is also patches[" +
                                               std::to_string(j) + "] (ids ignore case)");
            }
        }
        if (!patch.packagePath.empty()) {
            // A second patch file at an already used path is an error, and emplace keeps the first
            // source.
            if (paths.count(patch.packagePath)) {
                check.Error(where, "\"" + patch.packagePath + "\" is already used by another file");
            }
            paths.emplace(patch.packagePath, patch.source);
            patchPaths.insert(patch.packagePath);
        }
        if (!patch.infoPackagePath.empty()) {
            const auto known = paths.find(patch.infoPackagePath);
            // An info path may repeat only for the same source and only if no patch file uses it;
            // for example, two patches naming "notes.txt" from one folder share a single copy.
            if (known != paths.end() &&
                (known->second != patch.infoSource || patchPaths.count(patch.infoPackagePath))) {
                check.Error(where + ".info_file",
                            "\"" + patch.infoPackagePath + "\" is already used by another file");
            }
            paths.emplace(patch.infoPackagePath, patch.infoSource);
        }
        CheckDependencies(check, manifest, i, where);
    }
    // A file and a folder of the same name cannot both be in the package.
    for (const auto& [path, source] : paths) {
        // Names starting with path + "/" sort together from this bound, so "patches/a" and
        // "patches/a/b" are found as a clash.
        const auto next = paths.lower_bound(path + "/");
        if (next != paths.end() && next->first.compare(0, path.size() + 1, path + "/") == 0) {
            check.Error("patches", "\"" + path + "\" is a file and a folder");
        }
    }
    // An empty system is not written and passes; any other value needs a '-', as in "2.0-15".
    if (!manifest.oxrSystem.empty() && manifest.oxrSystem.find('-') == std::string::npos) {
        check.Error("system", "\"" + manifest.oxrSystem +
                                  "\": a server's code base reads VERSION-NUMBER (like 2.0-15); "
                                  "no server could match");
    }
}

}  // namespace

namespace {

// Where the parser stopped, for every kind of error it reports (a syntax
// error, a number too large for a double).
class ErrorPosition : public nlohmann::json_sax<json> {
public:
    // Every SAX event is accepted and ignored; only parse_error matters.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Only the first error is kept, because returning false stops the parse.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        position_ = position;
        message_ = ex.what();
        return false;
    }

    std::optional<size_t> position_;
    std::string message_;
};

bool ReadManifest(const std::string& path, const std::string& text, Manifest* manifest,
                  std::vector<Finding>* findings) {
    Checker check(path, findings);
    ErrorPosition stop;
    // strict makes trailing text after the root value an error, and ignore_comments allows the
    // comments that manifests may carry.
    json::sax_parse(text, &stop, json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/true);
    if (stop.position_) {
        // The byte offset as a line, so that an editor can jump there.
        const size_t at = std::min<size_t>(*stop.position_, text.size());
        int line = 1;
        for (size_t i = 0; i + 1 < at; ++i) {
            line += text[i] == '\n' ? 1 : 0;
        }
        std::string message = stop.message_;
        // The library puts its exception id and location before the last ": "; only the wording
        // after it is kept, since the finding already carries the line.
        const size_t colon = message.rfind(": ");
        if (colon != std::string::npos) {
            message = message.substr(colon + 2);
        }
        findings->push_back({path, line, Severity::kError, "not JSON: " + message});
        return false;
    }
    // The SAX pass found no syntax error, so this parse normally succeeds; any other exception
    // reaches ReadManifestText.
    const json root = json::parse(text, nullptr, /*allow_exceptions=*/true,
                                  /*ignore_comments=*/true);
    // The line map is set before the first Error, so even "expected a JSON object" gets its line.
    check.SetLines(ValueLines(text));
    if (!root.is_object()) {
        check.Error("manifest", "expected a JSON object");
        return false;
    }
    // Relative paths for the license, patch and info files are resolved against this folder.
    const std::string folder = ParentOf(path);
    check.OnlyKeys(root, "",
                   {"product", "system", "default_action", "license", "products", "patches"});
    if (check.String(root, "product", "", false, &manifest->productId)) {
        check.IniValue("product", manifest->productId);
    }
    if (check.String(root, "system", "", false, &manifest->oxrSystem)) {
        check.IniValue("system", manifest->oxrSystem);
    }
    std::string action;
    if (check.String(root, "default_action", "", false, &action) && !action.empty()) {
        // The value is matched without regard to case and stored in this canonical spelling, so
        // "reboot" is written as Reboot.
        for (const char* known : {"Reboot", "Restart", "NoAction"}) {
            if (EqualsIgnoreCase(action, known)) {
                manifest->defaultAction = known;
            }
        }
        if (manifest->defaultAction.empty()) {
            check.Error("default_action", "\"" + action + "\": Reboot, Restart or NoAction");
        }
    }
    std::string license;
    if (check.String(root, "license", "", true, &license)) {
        manifest->licenseSource = Resolve(folder, license);
        check.SourceFile("license", manifest->licenseSource);
    }
    if (const auto it = root.find("products"); it != root.end()) {
        if (!it->is_array()) {
            check.Error("products", "expected a list");
        } else {
            for (size_t i = 0; i < it->size(); ++i) {
                const std::string where = "products[" + std::to_string(i) + "]";
                if (!(*it)[i].is_object()) {
                    check.Error(where, "expected an object");
                    continue;
                }
                // A ManifestProduct is added only for an object entry, so products keeps fewer
                // entries than the list when some entries are not objects.
                manifest->products.emplace_back();
                ReadProduct(check, (*it)[i], where, &manifest->products.back());
            }
        }
    }
    const auto patches = root.find("patches");
    // Without a patch list there is nothing to check the package against, so CheckPackage is
    // skipped.
    if (patches == root.end() || !patches->is_array()) {
        check.Error("patches", "expected a list of patches");
        return false;
    }
    for (size_t i = 0; i < patches->size(); ++i) {
        const std::string where = "patches[" + std::to_string(i) + "]";
        if (!(*patches)[i].is_object()) {
            check.Error(where, "expected an object");
            continue;
        }
        // The entry is added before it is read, so a patch with errors still takes part in the
        // package checks.
        manifest->patches.emplace_back();
        ReadPatch(check, (*patches)[i], where, folder, &manifest->patches.back());
    }
    CheckPackage(check, *manifest);
    // The result reflects every error in findings, including any the caller had collected before.
    return !HasErrors(*findings);
}

}  // namespace

// Reads the file whole and then checks its text; a file that cannot be read gets a finding on line
// -1 and no further checks.
bool LoadManifest(const std::string& path, Manifest* manifest, std::vector<Finding>* findings) {
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        findings->push_back({path, -1, Severity::kError, "cannot be read"});
        return false;
    }
    return ReadManifestText(path, text, manifest, findings);
}

bool ReadManifestText(const std::string& path, const std::string& text, Manifest* manifest,
                      std::vector<Finding>* findings) {
    try {
        return ReadManifest(path, text, manifest, findings);
    } catch (const std::exception& e) {
        // Memory, mostly: said as a finding, never an abort.
        findings->push_back(
            {path, 1, Severity::kError, std::string("cannot be read: ") + e.what()});
        return false;
    }
}

}  // namespace orvex_pack
