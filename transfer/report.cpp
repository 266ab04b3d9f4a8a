/*
 * Gathers the facts of one patch run into a RunReport and writes them as a JSON document.
 * RecordCatalogue builds the patch entries and the byRecord_ index; the per-patch callbacks
 * (RecordVerdicts, OnStep, OnPatchDone, OnInstallChecked, OnPatchChecked) find their entry through
 * Find and do nothing for a record that was never catalogued, so RecordCatalogue must come first.
 * RecordExit stamps the end time and derives the exit meaning from the stage, the code and the
 * patches' recorded results and errors. ToJson renders everything in a fixed key order, and Write
 * replaces the target file through a temporary file beside it.
 */
#include "transfer/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/exit_status.h"
#include "core/server_session.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "transfer/read_only_file.h"

namespace transfer {

using core::Code;
using core::DefaultExitMeaning;
using core::ExitMeaningName;
using core::ExitMeaningRow;
using core::ExitStatusRow;
using core::FindExitMeaning;
using core::FindExitStatus;
using core::Ok;
using core::PatchContext;
using core::PatchRecord;
using core::PatchVerdict;
using core::Refusal;
using core::ServerAction;
using core::ServerSession;
using core::Status;

namespace {

using Json = nlohmann::ordered_json;

constexpr int kReportSchema = 1;
constexpr const char* kProgramName = "orvex-patch";
constexpr int kTemporaryNameAttempts = 100;

// Whole seconds since the Unix epoch, taken from the system clock.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A time gmtime_r cannot convert falls back to the epoch text. The 32-byte buffer is enough for
// the 20 characters of a four-digit year.
std::string IsoTime(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (gmtime_r(&time, &utc) == nullptr) {
        return "1970-01-01T00:00:00Z";
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Absent knowledge is null, not an empty text.
Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// Any action other than restart or reboot is reported as "none".
const char* ActionName(ServerAction action) {
    switch (action) {
        case ServerAction::Restart:
            return "restart";
        case ServerAction::Reboot:
            return "reboot";
        default:
            return "none";
    }
}

// An unknown verdict gives an empty text, which TextOrNull then renders as null.
const char* VerdictName(PatchVerdict verdict) {
    switch (verdict) {
        case PatchVerdict::Compatible:
            return "compatible";
        case PatchVerdict::Incompatible:
            return "incompatible";
        case PatchVerdict::MissingPrerequisites:
            return "missing-prerequisites";
        case PatchVerdict::AlreadyInstalled:
            return "already-installed";
        default:
            return "";
    }
}

// The plain size of a patch file, when it can be opened as a delivery opens
// it (an encrypted file is as long as its plain bytes).
std::optional<uint64_t> FileSize(const std::string& path) {
    ReadOnlyFile file;
    if (!file.Open(path.c_str())) {
        return std::nullopt;
    }
    return file.size();
}

// A refusal without a check is rendered as null. The key for the check is the caller's: "gate" for
// a patch reason and "cause" for the exit detail.
Json RefusalJson(const Refusal& refusal, const char* name) {
    if (refusal.check.empty()) {
        return nullptr;
    }
    return Json{{name, refusal.check},
                {"package", TextOrNull(refusal.package)},
                {"server", TextOrNull(refusal.server)},
                {"text", refusal.text}};
}

}  // namespace

// A read failure that was caught by the integrity check is named "integrity", the text Meaning
// looks for under ReadFailure.
const char* ErrorName(const PatchOutcome& outcome) {
    switch (outcome.step) {
        case DeliveryStep::FileFailed:
            return "file";
        case DeliveryStep::SessionFailed:
            return "session";
        case DeliveryStep::ReadFailed:
            return outcome.integrityFailed ? "integrity" : "read";
        case DeliveryStep::SendFailed:
            return "send";
        case DeliveryStep::Cancelled:
            return "cancelled";
        case DeliveryStep::CloseFailed:
            return "close";
        case DeliveryStep::ReleaseFailed:
            return "release";
        case DeliveryStep::ExtractionFailed:
            return "follow-up";
        default:
            return "failed";
    }
}

// A recorded stop reason wins. Otherwise the refused patches are joined, for example "patch A
// incompatible: r1; patch B missing-prerequisites: r2", which is empty when none was refused.
std::string ExplainStop(const PatchContext& context) {
    if (!context.stopReason.check.empty()) {
        return context.stopReason.text;
    }
    std::string text;
    for (const std::unique_ptr<PatchRecord>& record : context.catalogue) {
        if (record->verdict != PatchVerdict::Incompatible &&
            record->verdict != PatchVerdict::MissingPrerequisites) {
            continue;
        }
        text += (text.empty() ? "" : "; ") + std::string("patch ") + record->patchId + " " +
                VerdictName(record->verdict) + ": " + record->reason.text;
    }
    return text;
}

// The end time starts equal to the start time, so a report written before RecordExit shows a run
// of zero length.
RunReport::RunReport(std::string version) : version_(std::move(version)) {
    started_ = NowSeconds();
    ended_ = started_;
}

void RunReport::RecordCommandLine(const PatchContext& context, bool dryRun) {
    dryRun_ = dryRun;
    action_ = context.restartAction;
    if (context.server) {
        host_ = context.server->hostName;
        user_ = context.server->userName;
    }
}

void RunReport::RecordSignature(std::string status, std::string signer, std::string issuer,
                                std::string reason) {
    signature_ =
        Signature{std::move(status), std::move(signer), std::move(issuer), std::move(reason)};
}

// Rebuilding clears the old entries and index. byRecord_ keys on the addresses of the catalogue's
// records and stores indices rather than pointers, because push_back may move patches_.
void RunReport::RecordCatalogue(const PatchContext& context) {
    patches_.clear();
    byRecord_.clear();
    for (const std::unique_ptr<PatchRecord>& record : context.catalogue) {
        Patch patch;
        patch.id = record->patchId;
        patch.file = record->patchFilePath;
        const std::string& folder = context.packageFolder;
        // A file under the package folder is shown relative to it: with folder "/pkg/",
        // "/pkg/a.bin" becomes "a.bin". The match is a plain prefix test.
        if (!folder.empty() && patch.file.compare(0, folder.size(), folder) == 0) {
            patch.file.erase(0, folder.size());
        }
        patch.size = FileSize(record->patchFilePath);
        patch.encrypted = record->encryptionOn != 0;
        patch.expectedSha256 = record->expectedSha256;
        byRecord_[record.get()] = patches_.size();
        patches_.push_back(std::move(patch));
    }
}

void RunReport::RecordServer(const ServerSession& session) {
    Server server;
    server.name = session.serverName;
    server.system = session.systemName;
    server.device = session.deviceName;
    server.codeBase = session.codeBase;
    server.productText = session.productNameText;
    server.installedPatches = session.installedPatches;
    server.queues = session.logicalPrinters;
    server_ = std::move(server);
}

void RunReport::RecordVerdicts(const PatchContext& context) {
    for (const std::unique_ptr<PatchRecord>& record : context.catalogue) {
        // Only catalogued records get a verdict. Patches judged compatible or already installed
        // are marked to be sent.
        if (Patch* patch = Find(*record)) {
            patch->verdict = VerdictName(record->verdict);
            patch->missing = record->missingPrerequisites;
            patch->reason = record->reason;
            patch->toSend = record->verdict == PatchVerdict::Compatible ||
                            record->verdict == PatchVerdict::AlreadyInstalled;
        }
    }
}

void RunReport::RecordStopReason(const Refusal& reason) {
    stopReason_ = reason;
}

void RunReport::RecordExit(RunStage stage, int code) {
    ended_ = NowSeconds();
    exitCode_ = code;
    exitMeaning_ = Meaning(stage, code);
}

RunReport::Patch* RunReport::Find(const PatchRecord& record) {
    const auto found = byRecord_.find(&record);
    return found == byRecord_.end() ? nullptr : &patches_[found->second];
}

void RunReport::OnStep(const PatchRecord& record, DeliveryStep step) {
    Patch* patch = Find(record);
    if (patch != nullptr && step == DeliveryStep::Started) {
        patch->attempted = true;
    }
}

// A committed outcome keeps the record's job ID, while any other leaves the ID empty, so it
// renders as null. The time comes from elapsedMs, so 1500 becomes 1.5 seconds.
void RunReport::OnPatchDone(const PatchRecord& record, const PatchOutcome& outcome) {
    Patch* patch = Find(record);
    if (patch == nullptr) {
        return;
    }
    patch->attempted = true;
    RecordSize(*patch, outcome);
    patch->sent = outcome.committed;
    patch->queue = outcome.queue;
    patch->jobId = outcome.committed ? record.jobId : std::string();
    patch->bytesSent = outcome.bytesAcknowledged;  // only what the server said it took
    patch->sha256 = outcome.sha256;
    patch->result = Code(outcome.status);
    patch->error = Ok(outcome.status) ? std::string() : ErrorName(outcome);
    patch->seconds = static_cast<double>(outcome.elapsedMs) / 1000.0;
}

// On a failed check the error is "not-installed" when an answer was obtained and
// "installed-patches" when the installed list could not be had. Meaning looks for "not-installed"
// under Failure.
void RunReport::OnInstallChecked(const PatchRecord& record, std::optional<bool> installed,
                                 Status status) {
    Patch* patch = Find(record);
    if (patch == nullptr) {
        return;
    }
    patch->installed = installed;
    if (!Ok(status)) {
        patch->result = Code(status);
        patch->error = installed.has_value() ? "not-installed" : "installed-patches";
    }
}

void RunReport::OnRestart(ServerAction action, bool accepted) {
    action_ = action;
    restarted_ = accepted;
}

void RunReport::OnPatchChecked(const PatchRecord& record, const PatchOutcome& outcome) {
    Patch* patch = Find(record);
    if (patch == nullptr) {
        return;
    }
    RecordSize(*patch, outcome);
    // Nothing was attempted, so the result stays null; a file that a delivery
    // would fail on names the step it would fail at.
    if (!Ok(outcome.status)) {
        patch->error = ErrorName(outcome);
    }
}

// When the file could not be opened the size is cleared, so it renders as null rather than as a
// stale number.
void RunReport::RecordSize(Patch& patch, const PatchOutcome& outcome) {
    if (outcome.step == DeliveryStep::FileFailed) {
        patch.size.reset();
    } else {
        patch.size = outcome.size;
    }
}

// The command-line, package and check stages map straight to names. For the check stage, one
// incompatible patch outweighs any number of missing prerequisites, and with neither the result is
// "failed". Every other stage goes through the exit-status row for the code.
std::string RunReport::Meaning(RunStage stage, int code) const {
    if (stage == RunStage::CommandLine) {
        return ExitMeaningName("usage");
    }
    if (stage == RunStage::Package) {
        return code == 0 ? ExitMeaningName("delivered") : ExitMeaningName("package");
    }
    if (stage == RunStage::Check) {
        bool missing = false;
        for (const Patch& patch : patches_) {
            if (patch.verdict == "incompatible") {
                return ExitMeaningName("incompatible");
            }
            missing = missing || patch.verdict == "missing-prerequisites";
        }
        return missing ? ExitMeaningName("missing-prerequisites") : ExitMeaningName("failed");
    }
    // The run's status is that of the last patch that failed (in a dry run:
    // would fail).
    const Patch* lastFailed = nullptr;
    // A patch counts as failed when its result equals the exit code, or in a dry run when it has
    // any error; the last such patch wins. With code 0 none is chosen, and outside the delivery
    // stage none is looked for.
    if (stage == RunStage::Delivery) {
        for (const Patch& patch : patches_) {
            const bool failed =
                dryRun_ ? !patch.error.empty() : patch.result.has_value() && *patch.result == code;
            if (failed && code != 0) {
                lastFailed = &patch;
            }
        }
    }
    // A code with no exit-status row means "failed". Otherwise a Failure whose last failed patch
    // says "not-installed", or a ReadFailure whose last one says "integrity", gets that more
    // specific name, and anything else gets the default name for the status.
    const ExitStatusRow* exit = FindExitStatus(code);
    if (exit == nullptr) {
        return ExitMeaningName("failed");
    }
    const std::string lastError = lastFailed != nullptr ? lastFailed->error : std::string();
    switch (exit->status) {
        case Status::Success:
            return dryRun_ ? ExitMeaningName("ready") : ExitMeaningName("delivered");
        case Status::Failure:
            if (lastError == "not-installed") {
                return ExitMeaningName("not-installed");
            }
            break;
        case Status::ReadFailure:
            if (lastError == "integrity") {
                return ExitMeaningName("integrity");
            }
            break;
        default:
            break;
    }
    return DefaultExitMeaning(exit->status).name;
}

// Any exception while building or dumping the document yields an empty text, which Write treats as
// a failure.
std::string RunReport::ToJson() const {
    try {
        Json report;
        report["schema"] = kReportSchema;
        report["program"] = {{"name", kProgramName}, {"version", version_}};
        report["started"] = IsoTime(started_);
        report["ended"] = IsoTime(ended_);
        report["mode"] = dryRun_ ? "dryrun" : "deliver";
        report["host"] = TextOrNull(host_);
        report["user"] = TextOrNull(user_);
        report["signature"] = {{"status", signature_.status},
                               {"signer", TextOrNull(signature_.signer)},
                               {"issuer", TextOrNull(signature_.issuer)},
                               {"reason", TextOrNull(signature_.reason)}};
        if (server_) {
            report["server"] = {
                {"name", TextOrNull(server_->name)},
                {"system", TextOrNull(server_->system)},
                {"device", TextOrNull(server_->device)},
                {"code_base", TextOrNull(server_->codeBase)},
                {"product_text", TextOrNull(server_->productText)},
                {"installed_patches", server_->installedPatches},
                {"queues", server_->queues},
            };
        } else {
            report["server"] = nullptr;
        }
        Json patches = Json::array();
        for (const Patch& patch : patches_) {
            Json entry;
            entry["id"] = patch.id;
            entry["file"] = patch.file;
            entry["size"] = patch.size ? Json(*patch.size) : Json(nullptr);
            entry["encrypted"] = patch.encrypted;
            entry["expected_sha256"] = TextOrNull(patch.expectedSha256);
            entry["verdict"] = TextOrNull(patch.verdict);
            entry["missing_prerequisites"] = patch.missing;
            entry["reason"] = RefusalJson(patch.reason, "gate");
            entry["to_send"] = patch.toSend;
            entry["sent"] = patch.sent;
            entry["queue"] = TextOrNull(patch.queue);
            entry["job_id"] = TextOrNull(patch.jobId);
            entry["bytes_sent"] = patch.bytesSent;
            entry["sha256"] = TextOrNull(patch.sha256);
            entry["result"] = patch.result ? Json(*patch.result) : Json(nullptr);
            entry["error"] = TextOrNull(patch.error);
            entry["seconds"] = patch.seconds ? Json(*patch.seconds) : Json(nullptr);
            entry["installed"] = patch.installed ? Json(*patch.installed) : Json(nullptr);
            patches.push_back(std::move(entry));
        }
        report["patches"] = std::move(patches);
        report["restart"] = {{"action", ActionName(action_)}, {"performed", restarted_}};
        // An unknown meaning name borrows the outcome and text of the Failure default, while
        // "meaning" still shows the recorded name.
        const ExitMeaningRow* meaning = FindExitMeaning(exitMeaning_);
        if (meaning == nullptr) {
            meaning = &DefaultExitMeaning(Status::Failure);
        }
        report["exit"] = {{"code", exitCode_},
                          {"meaning", exitMeaning_},
                          {"outcome", meaning->outcome},
                          {"text", meaning->text},
                          {"detail", RefusalJson(stopReason_, "cause")}};
        report["log_error"] = TextOrNull(logProblem_);
        // Texts from the package and the server are bytes, not always UTF-8.
        return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    } catch (const std::exception&) {
        return std::string();
    }
}

// Writes the report to a new temporary file, syncs it, closes it and renames it over path, so that
// on POSIX a reader sees either the old file or the complete new one.
bool RunReport::Write(const std::string& path, std::string& error) const {
    const std::string text = ToJson();
    if (text.empty()) {
        error = "the report could not be composed";
        return false;
    }
    // Beside the target, so that the rename stays on one file system.
    std::string temporary;
    int fd = -1;
    // Names take the form path.tmp.<pid>.<attempt>, and O_EXCL refuses one that already exists.
    // Only EEXIST moves on to the next attempt, up to 100 of them; any other error stops the loop
    // at once.
    for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
        temporary = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    platform::UniqueFd file(fd);
    bool ok = platform::WriteAll(file.get(), text) && ::fsync(file.get()) == 0;
    // Close is called before ok is tested, so the descriptor is always closed and a failing close
    // also fails the write.
    ok = file.Close() && ok;
    if (!ok) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        ok = false;
    }
    // On any failure after the temporary file was created it is removed, and the target file is
    // left as it was.
    if (!ok) {
        ::unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace transfer
