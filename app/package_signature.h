// Signed packages in the program: before the package is read, a package
// folder is verified against a keyring when one is configured (-keyring,
// ORVEX_KEYRING, the system keyring); once the catalogue is read, each patch
// takes the signed digest of its file, which the delivery checks again while
// it sends the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/run_options.h"
#include "core/context.h"
#include "transfer/report.h"
#include "trust/verify.h"

namespace app {

// What the run's own files are, so that a log or report written into the
// package folder is no file of the package.
struct RunFiles {
    std::string logPath;  // empty: no log open
    std::string reportPath;
};

// Without a keyring (options.keyringPath, else the environment's or the
// system's): true, nothing logged, *verified none, unless options.packagePath
// named the package. With one: true with *verified when the package is what
// its signer signed; false after one log line saying why not. The report
// learns either way.
bool VerifyPackageSignature(const core::PatchContext& context, const RunOptions& options,
                            const RunFiles& files, transfer::RunReport& report,
                            std::optional<trust::VerifiedPackage>* verified);

// Copies each of names that the signed package holds (the catalogue's
// files) where nothing can change it, checking the copy's bytes against the
// signed digest, and points context.checkedCopies at the copies, which live
// in copies. False (logged, and the report told) when one cannot be copied or
// has changed since the check.
bool PinCheckedFiles(core::PatchContext& context, const trust::VerifiedPackage& verified,
                     const std::vector<std::string>& names, transfer::RunReport& report,
                     std::vector<trust::PinnedFile>& copies);

// Gives every record its file's signed digest; false (logged, and the
// report told) when a patch names a file that is not one of the signed
// package.
bool BindSignedPatchFiles(core::PatchContext& context, const trust::VerifiedPackage& verified,
                          transfer::RunReport& report);

}  // namespace app
