/*
 * Checks a patch package's signature and ties the catalogue to what was signed.
 * VerifyPackageSignature picks a keyring, loads it and verifies the package folder, records the
 * outcome in the run report, and hands back the verified file list with each file's digest. The
 * two other functions need that result, so they run after it. BindSignedPatchFiles gives each
 * catalogue record the signed digest of its file, and PinCheckedFiles copies signed files aside
 * and points the context at the copies. Every refusal goes through one helper, so each failure
 * writes exactly one log line and one report entry and returns false.
 */
#include "app/package_signature.h"

#include <sys/stat.h>

#include <vector>

#include "core/log.h"
#include "core/log_text.h"

namespace app {

using core::LogText;
using core::PatchContext;
using core::PatchRecord;
using core::WriteLog;
using transfer::RunReport;

namespace {

// Adds the device and inode of a regular file at path. An empty path, a missing file or a
// non-regular file adds nothing, so a log or report that was never opened is simply left out.
void AddIdentity(const std::string& path, std::vector<trust::FileIdentity>& identities) {
    struct stat info {};
    if (!path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        identities.emplace_back(info.st_dev, info.st_ino);
    }
}

// Logs the reason, records the status with an empty signer and issuer, and returns false so that
// callers can return its result directly.
bool Refuse(RunReport& report, const char* status, const std::string& reason) {
    WriteLog("VerifyPackage: %s\n", LogText(reason).c_str());
    report.RecordSignature(status, std::string(), std::string(), reason);
    return false;
}

}  // namespace

bool VerifyPackageSignature(const PatchContext& context, const RunOptions& options,
                            const RunFiles& files, RunReport& report,
                            std::optional<trust::VerifiedPackage>* verified) {
    // Cleared first, so every early return below leaves *verified empty.
    verified->reset();
    const std::string keyringPath = trust::ChooseKeyring(options.keyringPath);
    // An empty path means ChooseKeyring found no keyring from the option, the environment or the
    // system.
    if (keyringPath.empty()) {
        // A package's own program cannot vouch for it: a package read from
        // elsewhere is read only when it can be verified.
        if (!options.packagePath.empty()) {
            return Refuse(report, "not-checked",
                          std::string("-package needs a keyring: none given (-keyring, ") +
                              trust::kKeyringVariable + ") and " + trust::kSystemKeyring +
                              " absent");
        }
        // Without -package there is no outside package to vouch for: the report says not checked
        // and the run goes on.
        report.RecordSignature("not-checked", std::string(), std::string(), std::string());
        return true;
    }
    // A keyring that exists but fails to load refuses the run; it never falls back to running
    // unchecked.
    const auto keyring = trust::Keyring::Load(keyringPath);
    if (!keyring) {
        return Refuse(report, "invalid", trust::Describe(keyring.error()));
    }
    // The run's own log and report, identified by device and inode, so that files of this run
    // written inside the package folder are not taken for package files.
    std::vector<trust::FileIdentity> ownFiles;
    AddIdentity(files.logPath, ownFiles);
    AddIdentity(files.reportPath, ownFiles);
    auto checked = trust::VerifyPackage(context.packageFolder, *keyring, ownFiles);
    if (!checked) {
        // The report's status word comes from the kind of problem, and the log and report carry
        // its description.
        return Refuse(report, trust::StatusWord(checked.error().problem),
                      trust::Describe(checked.error()));
    }
    WriteLog("VerifyPackage: %s verified: %zu files, signed by %s (issuer %s), keyring %s\n",
             LogText(context.packageFolder).c_str(), checked->files.size(),
             LogText(checked->signer.subject).c_str(), LogText(checked->signer.issuer).c_str(),
             LogText(keyringPath).c_str());
    report.RecordSignature("verified", checked->signer.subject, checked->signer.issuer,
                           std::string());
    *verified = std::move(*checked);
    return true;
}

bool PinCheckedFiles(PatchContext& context, const trust::VerifiedPackage& verified,
                     const std::vector<std::string>& names, RunReport& report,
                     std::vector<trust::PinnedFile>& copies) {
    // Names the signed package does not hold are skipped without error. The first file that cannot
    // be pinned stops the loop, and the files pinned before it stay in copies and
    // context.checkedCopies.
    for (const std::string& name : names) {
        const auto signedFile = verified.files.find(name);
        if (signedFile == verified.files.end()) {
            continue;
        }
        auto copy = trust::PinPackageFile(context.packageFolder, name, signedFile->second);
        if (!copy) {
            return Refuse(report, "invalid", trust::Describe(copy.error()));
        }
        // The context keeps only a path, so the PinnedFile in copies must outlive every use of
        // checkedCopies.
        context.checkedCopies[name] = copy->Path();
        copies.push_back(std::move(*copy));
    }
    return true;
}

bool BindSignedPatchFiles(PatchContext& context, const trust::VerifiedPackage& verified,
                          RunReport& report) {
    const std::string& folder = context.packageFolder;
    for (const std::unique_ptr<PatchRecord>& record : context.catalogue) {
        const std::string& path = record->patchFilePath;
        // The package folder is stripped when the path starts with it, then the rest is
        // normalised. For example, folder "/pkg/" and path "/pkg/patches/x.bin" give
        // "patches/x.bin" before normalising.
        const std::string relative = trust::NormalisePackagePath(
            path.compare(0, folder.size(), folder) == 0 ? path.substr(folder.size()) : path);
        const auto found = verified.files.find(relative);
        // A record whose file is outside the signed list fails the whole bind, even after earlier
        // records have already taken their digests.
        if (relative.empty() || found == verified.files.end()) {
            return Refuse(
                report, "invalid",
                "patch " + record->patchId + ": " + path + " is no file of the signed package");
        }
        // The signed digest the delivery checks again while it sends the file.
        record->packagedSha256 = found->second;
    }
    return true;
}

}  // namespace app
