/*
 * Runs a silent run's whole transfer. DoDownload copies the download list, sizes one block buffer,
 * and wraps the caller's observer in a SilentObserver. That observer logs every engine line, draws
 * a ProgressLine on standard error and forwards each event it overrides. With -dryrun, DryRun only
 * reads and checks each patch file. Otherwise each patch is delivered with DeliverPatch, its
 * install is optionally re-checked by CheckInstalled, and RestartOrReboot runs when the final
 * status is Ok and the last job finished. Both paths keep the latest failure, so one failed patch
 * decides the result even when later ones pass.
 */
#include "transfer/silent_download.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_text.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "server/server_facts.h"
#include "transfer/job_followup.h"
#include "transfer/report.h"

namespace transfer {

using core::Code;
using core::LogText;
using core::Ok;
using core::PatchContext;
using core::PatchRecord;
using core::ServerAction;
using core::ServerSession;
using core::Status;
using core::WriteLog;
using server::GetQuorvelServerPatchInfo;

namespace {

// One line per patch on a terminal, rewritten as blocks go out: id, bytes
// sent of its size, rate; then the outcome. Never in the log.
class ProgressLine {
public:
    // When on is false, Sent and Done draw nothing, so the silent observer can call them
    // unconditionally.
    explicit ProgressLine(bool on) : on_(on) {}

    // Called on each patch's Started step. Resetting shown_ to the clock's epoch lets the patch's
    // first block pass the 200 ms check and appear at once.
    void Start(const std::string& id) {
        id_ = LogText(id);
        started_ = Clock::now();
        shown_ = Clock::time_point{};
    }
    // Redraws at most once every kEvery (200 ms). The last block, where sent reaches total, is
    // always drawn, so the line ends at the full count.
    void Sent(uint32_t sent, uint32_t total) {
        const Clock::time_point now = Clock::now();
        if (!on_ || (sent < total && now - shown_ < kEvery)) {
            return;
        }
        shown_ = now;
        Show(sent, total, "");
    }
    // error is printed only when the status failed. The line ends "done" when the job finished and
    // "sent" when the status is Ok without a finished job. The newline keeps the finished line and
    // starts the next patch on a fresh one.
    void Done(const PatchOutcome& outcome, const char* error) {
        if (!on_) {
            return;
        }
        const std::string end = Ok(outcome.status)
                                    ? std::string(outcome.finished ? "  done" : "  sent")
                                    : std::string("  failed (") + error + ")";
        // The final figures are the outcome's bytesAcknowledged of its size, not the last block
        // count passed to Sent.
        Show(outcome.bytesAcknowledged, outcome.size, end);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kEvery{200};

    void Show(uint32_t sent, uint32_t total, const std::string& end) const {
        // The rate is in KiB/s over the patch so far: 512000 bytes after 2 s gives 512000 / 2 /
        // 1024 = 250. It is 0 while no time has passed, which avoids dividing by zero.
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        const double rate = seconds > 0 ? static_cast<double>(sent) / seconds / 1024.0 : 0.0;
        // \r and "erase to the end": the line is rewritten in place.
        std::fprintf(stderr, "\r%s  %u / %u bytes  %.0f KiB/s%s\033[K", id_.c_str(), sent, total,
                     rate, end.c_str());
        std::fflush(stderr);
    }

    bool on_;
    std::string id_;
    Clock::time_point started_{};
    Clock::time_point shown_{};
};

// Writes the engine's lines to the log and passes everything on.
class SilentObserver : public DeliveryObserver {
public:
    // next may be null, in which case events are only logged or drawn. progress turns the progress
    // line on.
    SilentObserver(DeliveryObserver* next, bool progress) : next_(next), progress_(progress) {}

    // Each engine line is written to the log before it is forwarded.
    void OnLogLine(const std::string& line) override {
        WriteLog("%s", line.c_str());
        if (next_ != nullptr) {
            next_->OnLogLine(line);
        }
    }
    void OnStep(const PatchRecord& record, DeliveryStep step) override {
        if (step == DeliveryStep::Started) {
            progress_.Start(record.patchId);
        }
        if (next_ != nullptr) {
            next_->OnStep(record, step);
        }
    }
    void OnBlockSent(uint32_t sent, uint32_t total) override {
        progress_.Sent(sent, total);
        if (next_ != nullptr) {
            next_->OnBlockSent(sent, total);
        }
    }
    // Answers false when there is no next observer.
    bool WantsPayloadHash() override { return next_ != nullptr && next_->WantsPayloadHash(); }
    // ErrorName is evaluated even with the progress line off; Done ignores it then.
    void OnPatchDone(const PatchRecord& record, const PatchOutcome& outcome) override {
        progress_.Done(outcome, ErrorName(outcome));
        if (next_ != nullptr) {
            next_->OnPatchDone(record, outcome);
        }
    }
    // This and the two events below are only forwarded. DoDownload and DryRun call
    // OnInstallChecked and OnPatchChecked through this object, so they reach the report this way.
    void OnInstallChecked(const PatchRecord& record, std::optional<bool> installed,
                          Status status) override {
        if (next_ != nullptr) {
            next_->OnInstallChecked(record, installed, status);
        }
    }
    void OnRestart(ServerAction action, bool accepted) override {
        if (next_ != nullptr) {
            next_->OnRestart(action, accepted);
        }
    }
    void OnPatchChecked(const PatchRecord& record, const PatchOutcome& outcome) override {
        if (next_ != nullptr) {
            next_->OnPatchChecked(record, outcome);
        }
    }

private:
    // Not owned; may be null.
    DeliveryObserver* next_;
    ProgressLine progress_;
};

// Runs after the transfer. A restart or reboot first waits kRestartDelayMs, then tells the
// observer whether the server's call returned Ok. Any other action only logs the skip.
void RestartOrReboot(PatchContext& context, DeliveryObserver& observer) {
    // context.server must be set; DoDownload checked it before any delivery.
    ServerSession& server = *context.server;
    switch (context.restartAction) {
        case ServerAction::Restart:
            WriteLog("DoDownload: 5 second delay ...before restarting server\n");
            platform::SleepMs(kRestartDelayMs);
            WriteLog("DoDownload: Restarting Now\n");
            // The server goes away either way: its answer only goes to the report.
            observer.OnRestart(ServerAction::Restart, Ok(RestartServer(server)));
            break;
        case ServerAction::Reboot:
            WriteLog("DoDownload: 5 second delay ...before rebooting server\n");
            platform::SleepMs(kRestartDelayMs);
            WriteLog("DoDownload: Rebooting Now\n");
            observer.OnRestart(ServerAction::Reboot, Ok(RebootServer(server)));
            break;
        default:
            WriteLog("DoDownload: Skip restarting/rebooting..\n");
            break;
    }
}

// -verify: a job that ended is not proof of an installed patch (an install
// may fail, a held job may be deleted first). Reads the server's
// installed-patch file again; the fresh list replaces the one from logon.
Status CheckInstalled(ServerSession& server, const PatchRecord& record,
                      std::optional<bool>& installed) {
    // The logon list is moved aside before the read, so a failed read can put it back unchanged
    // and the session still holds a list.
    std::vector<std::string> before;
    before.swap(server.installedPatches);
    const Status read = GetQuorvelServerPatchInfo(server);
    if (!Ok(read)) {
        server.installedPatches.swap(before);
        WriteLog("DoDownload: installed-patch file unreadable after patch %s: %d\n",
                 record.patchId.c_str(), Code(read));
        // Every read failure except OutOfMemory becomes InstalledPatchesUnreadable. installed
        // stays empty, meaning there is no answer.
        return read == Status::OutOfMemory ? Status::OutOfMemory
                                           : Status::InstalledPatchesUnreadable;
    }
    // From here installed is an answer: true on the first id that matches the patch's id, compared
    // case-insensitively in code page 1252; otherwise false, with Failure.
    installed = false;
    for (const std::string& id : server.installedPatches) {
        if (platform::EqualsIgnoreCase1252(id, record.patchId)) {
            installed = true;
            return Status::Success;
        }
    }
    WriteLog(
        "DoDownload: patch %s is not in the server's installed-patch file after its job "
        "ended\n",
        record.patchId.c_str());
    return Status::Failure;
}

// -dryrun: what would be sent, and nothing else. Each patch file is read as
// a delivery would read it: one that a delivery would fail on fails the dry
// run with the same status.
Status DryRun(const std::vector<PatchRecord*>& patches, std::span<uint8_t> buffer,
              DeliveryObserver& observer) {
    // status starts as Failure, so an empty list, or one holding only null records, ends the dry
    // run with Failure.
    Status status = Status::Failure;
    Status latestFailure = Status::Success;
    for (const PatchRecord* record : patches) {
        if (record == nullptr) {
            continue;
        }
        // The branches below only choose the log line: an open failure, a digest mismatch, or else
        // a read failure.
        const PatchOutcome outcome = CheckPatchFile(*record, buffer);
        const char* id = record->patchId.c_str();
        status = outcome.status;
        if (Ok(status)) {
            WriteLog("DoDownload: dry run, patch %s would be sent\n", id);
        } else if (outcome.step == DeliveryStep::FileFailed) {
            WriteLog("DoDownload: dry run, patch %s would fail: OpenPatchFile %d\n", id,
                     Code(status));
        } else if (outcome.integrityFailed) {
            WriteLog(
                "DoDownload: dry run, patch %s would fail: SHA256 mismatch: patches.ini has "
                "%s, the file's bytes have %s\n",
                id, record->expectedSha256.c_str(),
                outcome.sha256.empty() ? "no digest" : outcome.sha256.c_str());
        } else {
            WriteLog("DoDownload: dry run, patch %s would fail: ReadPatchFile %d\n", id,
                     Code(status));
        }
        // Sent for every non-null record, failed or not, so the report sees each check.
        observer.OnPatchChecked(*record, outcome);
        if (!Ok(status)) {
            latestFailure = status;
        }
    }
    WriteLog("DoDownload: dry run, nothing sent and no restart\n");
    WriteLog("DoDownload: --->\n");
    // Example: A fails with S and B passes. status is Success after B, latestFailure is S, and S
    // is returned.
    return Ok(latestFailure) ? status : latestFailure;
}

}  // namespace

Status DoDownload(PatchContext* context, const SilentSwitches& switches,
                  DeliveryObserver* observer) {
    WriteLog("DoDownload: <---\n");
    // Needs both a context and a server session; without either nothing is delivered.
    if (context == nullptr || !context->server) {
        WriteLog("pData is not valid..\n");
        return Status::Failure;
    }
    ServerSession& server = *context->server;

    std::vector<PatchRecord*> patches;
    std::vector<uint8_t> buffer;
    // Copying the list and sizing the single block buffer to kTransferBlockSize are the
    // allocations guarded here; bad_alloc from either becomes OutOfMemory.
    try {
        patches = context->downloadList;
        buffer.resize(kTransferBlockSize);
    } catch (const std::bad_alloc&) {
        WriteLog("DoDownload: Memory Error.<---\n");
        return Status::OutOfMemory;
    }
    // The progress line is never drawn in a dry run. observer may be null.
    SilentObserver silent(observer, switches.showProgress && !switches.dryRun);
    if (switches.dryRun) {
        // A dry run returns here: no delivery, no install check, no restart.
        return DryRun(patches, buffer, silent);
    }

    // Every patch is delivered with the same default options.
    const DeliveryOptions options;
    Status status = Status::Failure;
    Status latestFailure = Status::Success;
    // finished keeps only the last delivered patch's outcome.
    bool finished = false;
    for (PatchRecord* record : patches) {
        if (record == nullptr) {
            continue;
        }
        const PatchOutcome outcome = DeliverPatch(server, *record, buffer, options, silent);
        status = outcome.status;
        finished = outcome.finished;
        // With -verify, the install check's status replaces a finished job's status. A job that
        // did not finish is not checked.
        if (switches.verifyInstall && outcome.finished) {
            std::optional<bool> installed;
            status = CheckInstalled(server, *record, installed);
            silent.OnInstallChecked(*record, installed, status);
        }
        if (!Ok(status)) {
            // A later success does not hide an earlier failure.
            latestFailure = status;
        }
    }
    // Example: three patches where the second fails with S. status is the third's Success,
    // latestFailure is S, so S is returned and no restart follows. An empty list leaves status as
    // Failure.
    if (!Ok(latestFailure)) {
        status = latestFailure;
    }

    // The server is restarted only when every patch went through.
    if (Ok(status) && finished) {
        // Also needs the last patch's job to have finished. The restart call's own result goes
        // only to the observer and never changes the returned status.
        RestartOrReboot(*context, silent);
    }

    WriteLog("DoDownload: --->\n");
    return status;
}

}  // namespace transfer
