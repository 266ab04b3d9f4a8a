#include "transfer/silent_download.h"

#include <new>
#include <optional>
#include <vector>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "server/server_facts.h"
#include "transfer/job_followup.h"

namespace {

// Writes the engine's lines to the log and passes everything on.
class SilentObserver : public DeliveryObserver {
public:
    explicit SilentObserver(DeliveryObserver* next) : next_(next) {}

    void OnLogLine(const std::string& line) override {
        WriteLog("%s", line.c_str());
        if (next_ != nullptr) {
            next_->OnLogLine(line);
        }
    }
    void OnStep(const PatchRecord& record, DeliveryStep step) override {
        if (next_ != nullptr) {
            next_->OnStep(record, step);
        }
    }
    void OnBlockSent(uint32_t sent, uint32_t total) override {
        if (next_ != nullptr) {
            next_->OnBlockSent(sent, total);
        }
    }
    bool WantsPayloadHash() override { return next_ != nullptr && next_->WantsPayloadHash(); }
    void OnPatchDone(const PatchRecord& record, const PatchOutcome& outcome) override {
        if (next_ != nullptr) {
            next_->OnPatchDone(record, outcome);
        }
    }
    void OnInstallChecked(const PatchRecord& record, std::optional<bool> installed,
                          Status status) override {
        if (next_ != nullptr) {
            next_->OnInstallChecked(record, installed, status);
        }
    }
    void OnRestart(ServerAction action) override {
        if (next_ != nullptr) {
            next_->OnRestart(action);
        }
    }

private:
    DeliveryObserver* next_;
};

void RestartOrReboot(PatchContext& context, DeliveryObserver& observer) {
    ServerSession& server = *context.server;
    switch (context.restartAction) {
        case Restart:
            WriteLog("DoDownload: 5 second delay ...before restarting server\n");
            platform::SleepMs(kRestartDelayMs);
            WriteLog("DoDownload: Restarting Now\n");
            static_cast<void>(RestartServer(server));  // the server goes away either way
            observer.OnRestart(Restart);
            break;
        case Reboot:
            WriteLog("DoDownload: 5 second delay ...before rebooting server\n");
            platform::SleepMs(kRestartDelayMs);
            WriteLog("DoDownload: Rebooting Now\n");
            static_cast<void>(RebootServer(server));
            observer.OnRestart(Reboot);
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
    std::vector<std::string> before;
    before.swap(server.installedPatches);
    const Status read = GetQuorvelServerPatchInfo(server);
    if (!Ok(read)) {
        server.installedPatches.swap(before);
        WriteLog("DoDownload: installed-patch file unreadable after patch %s: %d\n",
                 record.patchId.c_str(), Code(read));
        return read == Status::OutOfMemory ? Status::OutOfMemory
                                           : Status::InstalledPatchesUnreadable;
    }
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

// -dryrun: what would be sent, and nothing else.
Status DryRun(const std::vector<PatchRecord*>& patches) {
    bool any = false;
    for (const PatchRecord* record : patches) {
        if (record != nullptr) {
            WriteLog("DoDownload: dry run, patch %s would be sent\n", record->patchId.c_str());
            any = true;
        }
    }
    WriteLog("DoDownload: dry run, nothing sent and no restart\n");
    WriteLog("DoDownload: --->\n");
    return any ? Status::Success : Status::Failure;
}

}  // namespace

Status DoDownload(PatchContext* context, DeliveryObserver* observer) {
    WriteLog("DoDownload: <---\n");
    if (context == nullptr || !context->server) {
        WriteLog("pData is not valid..\n");
        return Status::Failure;
    }
    ServerSession& server = *context->server;

    std::vector<PatchRecord*> patches;
    std::vector<uint8_t> buffer;
    try {
        patches = context->downloadList;
        buffer.resize(kTransferBlockSize);
    } catch (const std::bad_alloc&) {
        WriteLog("DoDownload: Memory Error.<---\n");
        return Status::OutOfMemory;
    }
    if (context->dryRun) {
        return DryRun(patches);
    }

    SilentObserver silent(observer);
    const DeliveryOptions options;
    Status status = Status::Failure;
    Status latestFailure = Status::Success;
    bool finished = false;
    for (PatchRecord* record : patches) {
        if (record == nullptr) {
            continue;
        }
        const PatchOutcome outcome = DeliverPatch(server, *record, buffer, options, silent);
        status = outcome.status;
        finished = outcome.finished;
        if (context->verifyInstall && outcome.finished) {
            std::optional<bool> installed;
            status = CheckInstalled(server, *record, installed);
            silent.OnInstallChecked(*record, installed, status);
        }
        if (!Ok(status)) {
            // A later success does not hide an earlier failure.
            latestFailure = status;
        }
    }
    if (!Ok(latestFailure)) {
        status = latestFailure;
    }

    // The server is restarted only when every patch went through.
    if (Ok(status) && finished) {
        RestartOrReboot(*context, silent);
    }

    WriteLog("DoDownload: --->\n");
    return status;
}
