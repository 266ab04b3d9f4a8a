/*
 * Builds a package folder from a manifest. BuildPackage loads and checks the manifest, makes sure
 * the program folder has the programs, and settles whether outDir may be replaced; Assemble then
 * copies the programs, the license, the patch and info files (encrypting patches if asked) into a
 * hidden folder beside outDir and writes the patch list and, when there are products, the
 * descriptor. The folder is then signed if a key is given and checked by LintPackage. Only after
 * that does PutInPlace rename it to outDir, and an optional tar.gz is made from the result.
 */
#include "tools/pack/package_builder.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "orvex/version.h"
#include "tools/pack/files.h"
#include "tools/pack/layout.h"
#include "tools/pack/lint.h"
#include "tools/pack/signing.h"
#include "tools/pack/tarball.h"
#include "transfer/rc4_cipher.h"

namespace orvex_pack {

namespace {

// Packages are read by a program that came from Windows: CR LF, "\" paths.
constexpr const char* kLineEnd = "\r\n";

// Turns package paths that use '/' into the Windows form the program expects, e.g. "patches/a.bin"
// → "patches\a.bin".
std::string WindowsPath(std::string path) {
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

// The reader trims blanks around a value and drops one pair of enclosing
// quotes: quoting keeps such a value as the manifest has it.
std::string IniText(const std::string& value) {
    // " a" and "a\t" are quoted, and so is "\"x\"", which becomes "\"\"x\"\"" so the reader drops
    // only the added pair; a single '"' is shorter than two and is left as it is.
    const bool blankEdge = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                              value.back() == ' ' || value.back() == '\t');
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                        value.back() == value.front();
    return blankEdge || quoted ? "\"" + value + "\"" : value;
}

// Every attribute is written in double quotes, so '"' is escaped along with & < >, while an
// apostrophe needs no escape.
std::string XmlAttribute(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Matches the callback form CopyFileHashed takes, with state being the Rc4Cipher of the file being
// copied.
bool Encrypt(void* state, uint8_t* data, size_t length) {
    return static_cast<transfer::rc4::Rc4Cipher*>(state)->Apply(data, length);
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "orvex-pack build: %s\n", text.c_str());
    return 1;
}

// Copies every file of the package into folder; *sha256 gets the patches'
// plain hashes.
bool Assemble(const Manifest& manifest, const std::string& programFolder, const std::string& folder,
              std::vector<std::string>* sha256, std::string* error) {
    // The program is copied 0755, since it has to run, and the other files 0644; any failed copy
    // stops the assembly with error set.
    const std::string program = JoinPath(programFolder, kProgramName);
    const std::string library = JoinPath(programFolder, kParserLibraryName);
    if (!CopyFileHashed(program, JoinPath(folder, kProgramName), 0755, nullptr, nullptr, nullptr,
                        error) ||
        !CopyFileHashed(library, JoinPath(folder, kParserLibraryName), 0644, nullptr, nullptr,
                        nullptr, error) ||
        (kBuiltWithWizard &&
         !CopyFileHashed(JoinPath(programFolder, kWizardName), JoinPath(folder, kWizardName), 0644,
                         nullptr, nullptr, nullptr, error)) ||
        !CopyFileHashed(manifest.licenseSource, JoinPath(folder, kLicenseName), 0644, nullptr,
                        nullptr, nullptr, error)) {
        return false;
    }
    // Hashes are appended in patch order, so sha256[i] belongs to manifest.patches[i] when
    // PatchListText writes the list.
    for (const ManifestPatch& patch : manifest.patches) {
        const std::string target = JoinPath(folder, patch.packagePath);
        // Package paths may be nested, so each target's parent folders are made first.
        if (!MakeDirectories(ParentOf(target), error)) {
            return false;
        }
        std::string hash;
        if (patch.encrypt) {
            // Each file is its own cipher stream, from its first byte.
            std::unique_ptr<transfer::rc4::Rc4Cipher> cipher = transfer::rc4::Rc4Cipher::Create();
            // Create can return null, which is treated as RC4 being unavailable.
            if (!cipher) {
                *error = "RC4 is not available (OpenSSL legacy provider)";
                return false;
            }
            if (!CopyFileHashed(patch.source, target, 0644, Encrypt, cipher.get(), &hash, error)) {
                return false;
            }
        } else if (!CopyFileHashed(patch.source, target, 0644, nullptr, nullptr, &hash, error)) {
            return false;
        }
        sha256->push_back(hash);
        // An info file shared by several patches is copied once for each of them, to the same
        // place.
        if (!patch.infoSource.empty()) {
            const std::string info = JoinPath(folder, patch.infoPackagePath);
            if (!MakeDirectories(ParentOf(info), error) ||
                !CopyFileHashed(patch.infoSource, info, 0644, nullptr, nullptr, nullptr, error)) {
                return false;
            }
        }
    }
    // The list is written only after every hash is known, and the descriptor only when the
    // manifest has products.
    if (!WriteNewFile(JoinPath(folder, kListFileName), PatchListText(manifest, *sha256), 0644,
                      error)) {
        return false;
    }
    if (!manifest.products.empty() &&
        !WriteNewFile(JoinPath(folder, kDescriptorName), DescriptorText(manifest), 0644, error)) {
        return false;
    }
    return true;
}

}  // namespace

// Writes the ini list: a [Patches] section numbering ids from Patch1, then one section per patch.
// Keys with empty values are left out, so an absent info file or default action writes no line.
std::string PatchListText(const Manifest& manifest, const std::vector<std::string>& sha256) {
    std::string text;
    auto line = [&](const std::string& content) { text += content + kLineEnd; };
    auto key = [&](const std::string& name, const std::string& value) {
        if (!value.empty()) {
            line(name + "=" + IniText(value));
        }
    };
    line(std::string("; Made by orvex-pack ") + ORVEX_VERSION +
         " from a manifest: change the manifest, not this file.");
    line("[Patches]");
    for (size_t i = 0; i < manifest.patches.size(); ++i) {
        key("Patch" + std::to_string(i + 1), manifest.patches[i].id);
    }
    for (size_t i = 0; i < manifest.patches.size(); ++i) {
        const ManifestPatch& patch = manifest.patches[i];
        line("");
        line("[" + patch.id + "]");
        key("ProductID", manifest.productId);
        key("OXRSystem", manifest.oxrSystem);
        key("PatchFile", WindowsPath(patch.packagePath));
        key("ShortDescription", patch.shortDescription);
        key("Description", patch.description);
        key("InfoFile", WindowsPath(patch.infoPackagePath));
        key("DefaultAction", manifest.defaultAction);
        // "0" is non-empty, so EncryptionOn is written for every patch.
        key("EncryptionOn", patch.encrypt ? "1" : "0");
        // With fewer hashes than patches, for example an empty vector, SHA256 is left out.
        key("SHA256", i < sha256.size() ? sha256[i] : std::string());
        for (size_t k = 0; k < patch.dependencies.size(); ++k) {
            // Numbering starts at 1: a patch with two dependencies writes Depend1 and Depend2.
            key("Depend" + std::to_string(k + 1), patch.dependencies[k]);
        }
        for (size_t f = 0; f < std::size(kFamilies) && f < patch.families.size(); ++f) {
            for (size_t k = 0; k < patch.families[f].size(); ++k) {
                // Keys are the family name plus a number, such as PCFileName1 or sl2; the bound on
                // families.size() covers a patch with fewer family lists.
                key(kFamilies[f] + std::to_string(k + 1), patch.families[f][k]);
            }
        }
    }
    return text;
}

// Writes the descriptor XML: one product element per product, with prerequisites and obsoletes
// included only when non-empty.
std::string DescriptorText(const Manifest& manifest) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += std::string("<!-- Made by orvex-pack ") + ORVEX_VERSION +
            " from a manifest: change the manifest, not this file. -->\n";
    text += "<patches>\n";
    for (const ManifestProduct& product : manifest.products) {
        text += "  <product ID=\"" + XmlAttribute(product.id) + "\">\n";
        if (!product.prerequisites.empty()) {
            text += "    <prerequisites type=\"array\">\n";
            for (const std::string& id : product.prerequisites) {
                text += "      <prerequisite ID=\"" + XmlAttribute(id) + "\"/>\n";
            }
            text += "    </prerequisites>\n";
        }
        if (!product.obsoletes.empty()) {
            text += "    <obsoletes type=\"array\">\n";
            for (const std::string& id : product.obsoletes) {
                text += "      <obsolete ID=\"" + XmlAttribute(id) + "\"/>\n";
            }
            text += "    </obsoletes>\n";
        }
        text += "  </product>\n";
    }
    text += "</patches>\n";
    return text;
}

namespace {

// Why the program folder cannot give a package its programs; empty when it can.
std::string MissingProgram(const std::string& programFolder) {
    // The wizard is required only when the build includes it.
    std::vector<const char*> needed = {kProgramName, kParserLibraryName};
    if (kBuiltWithWizard) {
        needed.push_back(kWizardName);
    }
    for (const char* name : needed) {
        if (Inspect(JoinPath(programFolder, name)).kind != FileKind::kRegular) {
            return JoinPath(programFolder, name) +
                   ": missing (--program-dir names the folder holding " + kProgramName + ", " +
                   kWizardName + " and " + kParserLibraryName + ")";
        }
    }
    return {};
}

// Whether the package takes the place of a folder that is there (an empty
// one, or with --force a package folder), or why it may not be built there.
tl::expected<bool, std::string> ReplacesFolder(const std::string& outDir, bool force) {
    const FileFacts existing = Inspect(outDir);
    // Nothing at outDir means there is nothing to replace, and the package is simply renamed into
    // place.
    if (existing.kind == FileKind::kMissing) {
        return false;
    }
    if (existing.kind != FileKind::kDirectory) {
        return tl::unexpected(outDir + ": exists and is not a folder");
    }
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string error;
    const bool listed = ListTree(outDir, &files, &folders, &error);
    // A folder that cannot be listed does not count as empty.
    const bool empty = listed && files.empty() && folders.empty();
    // --force replaces only a folder holding a regular list file, so an unrelated folder is never
    // taken.
    if (empty || (force && Inspect(JoinPath(outDir, kListFileName)).kind == FileKind::kRegular)) {
        return true;
    }
    return tl::unexpected(outDir + (force ? ": exists and holds no patches.ini; not replaced"
                                          : ": exists; --force replaces a package folder"));
}

// Renames the finished package into outDir; the old folder there (replace)
// goes only once the new one is in its place.
std::string PutInPlace(TempFolder& work, const std::string& outDir, bool replace) {
    std::optional<TempFolder> old;
    if (replace) {
        // The old folder goes into a fresh hidden folder beside it, and POSIX rename lets a folder
        // take the place of an empty one.
        old.emplace(JoinPath(ParentOf(outDir), "." + BaseName(outDir) + ".old-XXXXXX"));
        if (old->path().empty() || std::rename(outDir.c_str(), old->path().c_str()) != 0) {
            return "cannot move the old " + outDir + " aside";
        }
    }
    if (std::rename(work.path().c_str(), outDir.c_str()) != 0) {
        if (old) {
            // If the new package cannot be moved in, the old folder is moved back to outDir.
            std::rename(old->path().c_str(), outDir.c_str());
        }
        return "cannot create " + outDir;
    }
    // Keep is reached only once the finished package sits at outDir.
    work.Keep();
    return {};
}

}  // namespace

int BuildPackage(const BuildOptions& options) {
    Manifest manifest;
    std::vector<Finding> findings;
    // Findings are printed whether or not loading succeeds, so the author sees every problem at
    // once.
    const bool loaded = LoadManifest(options.manifestPath, &manifest, &findings);
    PrintFindings(findings);
    if (!loaded) {
        return 1;
    }
    if (const std::string missing = MissingProgram(options.programFolder); !missing.empty()) {
        return Fail(missing);
    }

    // Built beside its final place and renamed when it is complete and
    // clean: a failed build leaves no half-made package behind.
    std::string outDir = options.outDir;
    // Trailing slashes are dropped so that BaseName and ParentOf see the folder itself, e.g.
    // "out/pkg/" becomes "out/pkg"; a lone "/" is kept.
    while (outDir.size() > 1 && outDir.back() == '/') {
        outDir.pop_back();
    }
    // The target is checked before anything is built, so a refused outDir costs no copying.
    const tl::expected<bool, std::string> replace = ReplacesFolder(outDir, options.force);
    if (!replace) {
        return Fail(replace.error());
    }
    std::string error;
    if (!MakeDirectories(ParentOf(outDir), &error)) {
        return Fail(error);
    }
    // The work folder sits in the same parent as outDir, e.g. out/.pkg.part-XXXXXX, so the final
    // rename stays within one folder.
    TempFolder work(JoinPath(ParentOf(outDir), "." + BaseName(outDir) + ".part-XXXXXX"));
    // mkdtemp makes it 0700; a package folder is readable by all.
    if (work.path().empty() || ::chmod(work.path().c_str(), 0755) != 0) {
        return Fail("cannot make a folder beside " + outDir);
    }
    std::vector<std::string> sha256;
    if (!Assemble(manifest, options.programFolder, work.path(), &sha256, &error)) {
        return Fail(error);
    }

    const bool signing = !options.signKey.empty();
    if (signing) {
        SignResult signedPackage;
        // Signing works inside the work folder, before lint, so the checks see the signed package.
        if (!SignPackage({work.path(), options.signKey, options.signCert, options.signChain},
                         &signedPackage, &error)) {
            return Fail(error);
        }
    }

    // The result is checked the way lint checks any package.
    const std::vector<Finding> lint = LintPackage(work.path(), outDir, signing);
    PrintFindings(lint);
    if (HasErrors(lint)) {
        return Fail("the package fails its checks; nothing written");
    }
    if (const std::string failed = PutInPlace(work, outDir, *replace); !failed.empty()) {
        return Fail(failed);
    }
    // The archive is made from the folder already in place, with ReproducibleTime as its time.
    if (!options.tarPath.empty() &&
        !WriteTarGz(outDir, BaseName(outDir), options.tarPath, ReproducibleTime(), &error)) {
        return Fail(error);
    }
    // On success, stdout gets the package folder and, if made, the archive path, one per line.
    std::printf("%s\n", outDir.c_str());
    if (!options.tarPath.empty()) {
        std::printf("%s\n", options.tarPath.c_str());
    }
    return 0;
}

}  // namespace orvex_pack
