/*
 * Reads a package folder's MANIFEST.cms and MANIFEST, then checks the folder against them.
 * VerifyPackage runs its steps in a fixed order: ReadSignedManifest, then VerifySignature with the
 * keyring, then CheckPackageFiles. That last step works on the very bytes whose signature held, so
 * MANIFEST is read only once. CheckPackageFiles compares the listing with the folder before any
 * hashing. Describe and StatusWord turn a resulting Failure into the report's text.
 */
#include "trust/verify.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/profile_reader.h"

namespace trust {

namespace {

// These cap the bytes read from MANIFEST.cms and MANIFEST; a read that does not return Ok is
// reported as SignatureInvalid.
constexpr size_t kMaxSignatureBytes = 1024 * 1024;
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;

tl::expected<std::string, Failure> ReadSigned(const std::string& folder) {
    std::string bytes;
    const std::string path = folder + "/" + kSignatureName;
    const platform::FileReadStatus read =
        platform::ReadRegularFile(path, kMaxSignatureBytes, bytes);
    // Only an absent MANIFEST.cms makes a package Unsigned. lstat, which does not follow links,
    // decides only the wording, so even a dangling MANIFEST link gives "MANIFEST.cms is missing".
    if (read == platform::FileReadStatus::NotFound) {
        struct stat info {};
        const bool manifest = ::lstat((folder + "/" + kManifestName).c_str(), &info) == 0;
        return tl::unexpected(
            Failure{Problem::Unsigned, kSignatureName,
                    manifest ? "MANIFEST.cms is missing" : "no MANIFEST, no MANIFEST.cms"});
    }
    if (read != platform::FileReadStatus::Ok) {
        return tl::unexpected(Failure{
            Problem::SignatureInvalid, kSignatureName,
            std::string("MANIFEST.cms cannot be read: ") + platform::DescribeFileRead(read)});
    }
    return bytes;
}

tl::expected<std::string, Failure> ReadManifest(const std::string& folder) {
    std::string bytes;
    const platform::FileReadStatus read =
        platform::ReadRegularFile(folder + "/" + kManifestName, kMaxManifestBytes, bytes);
    // MANIFEST is read only once MANIFEST.cms has been read, so any failure here, missing
    // included, is a broken signature rather than an unsigned package.
    if (read != platform::FileReadStatus::Ok) {
        return tl::unexpected(Failure{Problem::SignatureInvalid, kManifestName,
                                      std::string("MANIFEST cannot be read beside MANIFEST.cms: ") +
                                          platform::DescribeFileRead(read)});
    }
    return bytes;
}

}  // namespace

tl::expected<SignedManifest, Failure> ReadSignedManifest(const std::string& folder) {
    // A folder that is not there is no unsigned package.
    struct stat info {};
    // stat follows links, so a link to a folder is accepted. Anything else is FileUnreadable with
    // no file, which Describe prints as "package cannot be read".
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return tl::unexpected(Failure{Problem::FileUnreadable, std::string(),
                                      "the package folder " + folder + " is not a folder"});
    }
    // MANIFEST.cms is read first, so a folder with neither file is Unsigned rather than
    // SignatureInvalid.
    auto signature = ReadSigned(folder);
    if (!signature) {
        return tl::unexpected(signature.error());
    }
    auto manifest = ReadManifest(folder);
    if (!manifest) {
        return tl::unexpected(manifest.error());
    }
    return SignedManifest{std::move(*manifest), std::move(*signature)};
}

std::string Describe(const Failure& failure) {
    const std::string& file = failure.file;
    const std::string& detail = failure.detail;
    switch (failure.problem) {
        case Problem::Unsigned:
            return "package not signed: " + detail;
        case Problem::KeyringUnreadable:
            return detail;
        case Problem::SignatureInvalid:
            return "signature invalid: " + detail;
        case Problem::SignerUntrusted:
        case Problem::SignerExpired:
        case Problem::NotForCodeSigning:
            return detail;
        case Problem::ManifestMalformed:
            // An empty file or MANIFEST itself means the list as a whole is malformed; any other
            // file puts the fault on that path.
            return file == kManifestName || file.empty() ? "MANIFEST malformed: " + detail
                                                         : "file " + file + ": " + detail;
        case Problem::PathOutside:
            return "file " + file + " leaves the package folder: " + detail;
        case Problem::NotARegularFile:
            return "file " + file + " is not a regular file: " + detail;
        case Problem::FileUnreadable:
            return file.empty() ? "package cannot be read: " + detail
                                : "file " + file + " cannot be read: " + detail;
        case Problem::FileMissing:
            return "file " + file + " missing: " + detail;
        case Problem::FileAltered:
            return "file " + file + " altered: " + detail;
        case Problem::FileNotListed:
            // CheckPackageFiles leaves detail empty for this problem, so only the path is shown.
            return "file " + file + " not listed in MANIFEST";
    }
    return detail;
}

const char* StatusWord(Problem problem) {
    return problem == Problem::Unsigned ? "unsigned" : "invalid";
}

std::string ChooseKeyring(const std::string& given) {
    if (!given.empty()) {
        return given;
    }
    // A variable set to the empty string counts as unset. lstat makes the system path count even
    // when it is a dangling link. An empty result means no keyring at all.
    if (const char* variable = std::getenv(kKeyringVariable); variable != nullptr && *variable) {
        return variable;
    }
    struct stat info {};
    return ::lstat(kSystemKeyring, &info) == 0 ? kSystemKeyring : std::string();
}

tl::expected<std::map<std::string, std::string>, Failure> CheckPackageFiles(
    const std::string& folder, std::string_view manifest,
    const std::vector<FileIdentity>& ignored) {
    const auto entries = ParseManifest(manifest);
    if (!entries) {
        return tl::unexpected(entries.error());
    }
    const auto files = ListPackageFiles(folder, ignored);
    if (!files) {
        return tl::unexpected(files.error());
    }

    // Which files differ from the list, before the cost of hashing them.
    auto listed = entries->begin();
    auto found = files->begin();
    // Both lists must be in the same bytewise order, and std::string's < compares chars as
    // unsigned bytes, the order MANIFEST is sorted in. For example, take listed {a, b, b/c}
    // against found {a, b, z}, with b a link to a folder inside. a and b match, then "b/c" is
    // listed only and is hashed just to prove it is reachable. Last, z is found only and gives
    // FileNotListed.
    while (listed != entries->end() || found != files->end()) {
        if (found == files->end() || (listed != entries->end() && listed->path < *found)) {
            // Listed, not in the folder as a file of its own: missing, or
            // behind a link (which the folder's listing shows itself).
            if (auto hash = HashPackageFile(folder, listed->path); !hash) {
                return tl::unexpected(hash.error());
            }
            ++listed;
        } else if (listed == entries->end() || *found < listed->path) {
            return tl::unexpected(Failure{Problem::FileNotListed, *found, std::string()});
        } else {
            ++listed;
            ++found;
        }
    }

    // Every listed file is hashed, including those already hashed above. The first mismatch stops
    // the check, so every hash returned equals MANIFEST's. ParseManifest refuses duplicate paths,
    // so emplace drops none.
    std::map<std::string, std::string> hashes;
    for (const ManifestEntry& entry : *entries) {
        auto hash = HashPackageFile(folder, entry.path);
        if (!hash) {
            return tl::unexpected(hash.error());
        }
        if (*hash != entry.sha256) {
            return tl::unexpected(
                Failure{Problem::FileAltered, entry.path,
                        "MANIFEST has " + entry.sha256 + ", the file has " + *hash});
        }
        hashes.emplace(entry.path, std::move(*hash));
    }
    return hashes;
}

tl::expected<VerifiedPackage, Failure> VerifyPackage(const std::string& folder,
                                                     const Keyring& keyring,
                                                     const std::vector<FileIdentity>& ignored) {
    const auto read = ReadSignedManifest(folder);
    if (!read) {
        return tl::unexpected(read.error());
    }
    // The signature is checked before any file, so a package whose signature fails is never walked
    // or hashed.
    auto signer = VerifySignature(read->manifest, read->signature, &keyring);
    if (!signer) {
        return tl::unexpected(signer.error());
    }
    auto files = CheckPackageFiles(folder, read->manifest, ignored);
    if (!files) {
        return tl::unexpected(files.error());
    }
    return VerifiedPackage{std::move(*signer), std::move(*files)};
}

}  // namespace trust
