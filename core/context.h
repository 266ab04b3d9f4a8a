// The application context: the one record every part of the program works
// on, with the patch catalogue and the lists the compatibility check fills.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/server_facts.h"
#include "core/wizard_state.h"

namespace core {

// The connection record (core/server_session.h): only code that talks to
// the server, or hands the record to code that does, includes it.
struct ServerSession;

enum class RunMode : int32_t { Wizard = 0, Silent = 1 };

// What the server is asked to do after the patches.
enum class ServerAction : int32_t { NoAction = 0, Restart = 1, Reboot = 2 };

// What the compatibility check decided for a patch.
enum class PatchVerdict : int32_t {
    Unjudged = 0,
    Compatible = 1,
    Incompatible = 2,
    MissingPrerequisites = 3,
    AlreadyInstalled = 4,  // still sent
};

// Why the program holds back: the check that decided, what the package asks
// for and what the server has (empty when it did not say).
struct Refusal {
    std::string check;  // empty: nothing was refused
    std::string package;
    std::string server;
    std::string text;  // one sentence for a person
};

struct PatchRecord {
    std::string patchId;  // also the name of its section in patches.ini
    std::string shortDescription;
    std::string description;
    std::string infoFilePath;   // empty when the list gives none
    std::string patchFilePath;  // never empty
    int32_t encryptionOn = 0;   // nonzero: the patch file is RC4-encrypted
    std::vector<std::string> dependencies;
    std::vector<std::string> pcFileNames;
    std::vector<std::string> slValues;
    std::vector<std::string> svValues;
    std::vector<std::string> osValues;
    std::vector<std::string> wvValues;
    std::vector<std::string> wlValues;
    std::vector<std::string> wsValues;
    // SHA256 key: lowercase hex digest of the plain bytes; empty: not checked.
    std::string expectedSha256;
    // The signed MANIFEST's digest of the patch file as stored (encrypted or
    // not); empty: the package was not verified.
    std::string packagedSha256;
    PatchVerdict verdict = PatchVerdict::Unjudged;
    std::vector<std::string> missingPrerequisites;  // when the verdict says so
    Refusal reason;                                 // why the verdict, unless compatible
    std::string jobId;                              // the print job that carried the patch
};

struct ProductEntry {
    std::string familyProductId;
    std::vector<std::string> prerequisiteIds;
};

struct MissingPrerequisiteEntry {
    std::vector<std::string> missingIds;
};

struct PatchContext {
    // Out of line: the session's type is complete only there.
    PatchContext();
    ~PatchContext();
    PatchContext(const PatchContext&) = delete;
    PatchContext& operator=(const PatchContext&) = delete;

    std::unique_ptr<WizardState> wizard;
    std::unique_ptr<ServerSession> server;
    // Records are held by pointer so that downloadList entries stay valid.
    std::vector<std::unique_ptr<PatchRecord>> catalogue;
    std::vector<PatchRecord*> downloadList;  // refers to catalogue entries
    std::vector<MissingPrerequisiteEntry> missingPrerequisites;
    std::vector<std::string> incompatiblePatches;
    std::vector<std::string> alreadyInstalled;
    std::string packageFolder;  // ends with "/"
    // A signed package's patches.ini, config.xml and parser library: the
    // name in the folder -> where the bytes that were checked are read.
    std::map<std::string, std::string> checkedCopies;
    std::string productId;
    std::vector<ProductEntry> descriptorProducts;
    std::string oxrSystem;
    // Why the run stopped before the transfer (connection, server check).
    Refusal stopReason;
    RunMode runMode = RunMode::Wizard;
    ServerAction restartAction = ServerAction::NoAction;
    ServerAction defaultAction = ServerAction::NoAction;
    int32_t localSilentInstall = 0;
};

// What the context knows of the server, for code that decides on it without
// talking to it; none when the context has no session.
const ServerFacts* ServerFactsOf(const PatchContext& context);

// A complete context (with its WizardState and ServerSession), or none.
std::unique_ptr<PatchContext> CreatePatchContext();
void SetContextDefaults(PatchContext& context);
// Folder of the running program file, ending with "/".
std::string GetPackageFolder();
// Frees the context and all it owns; none is fine.
void DestroyPatchContext(std::unique_ptr<PatchContext> context);

}  // namespace core
