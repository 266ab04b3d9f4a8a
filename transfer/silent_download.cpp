#include "transfer/silent_download.h"

#include <new>
#include <vector>

#include "core/log.h"
#include "platform/clock.h"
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

private:
    DeliveryObserver* next_;
};

void RestartOrReboot(PatchContext& context) {
    ServerSession& server = *context.server;
    switch (context.restartAction) {
        case Restart:
            WriteLog("DoDownload: 5 second delay ...before restarting server\n");
            platform::SleepMs(kRestartDelayMs);
            WriteLog("DoDownload: Restarting Now\n");
            static_cast<void>(RestartServer(server));  // the server goes away either way
            break;
        case Reboot:
            WriteLog("DoDownload: 5 second delay ...before rebooting server\n");
            platform::SleepMs(kRestartDelayMs);
            WriteLog("DoDownload: Rebooting Now\n");
            static_cast<void>(RebootServer(server));
            break;
        default:
            WriteLog("DoDownload: Skip restarting/rebooting..\n");
            break;
    }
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
        RestartOrReboot(*context);
    }

    WriteLog("DoDownload: --->\n");
    return status;
}
