#include "transfer/delivery.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "platform/clock.h"
#include "transfer/download_session.h"
#include "transfer/job_followup.h"
#include "transfer/patch_file.h"

namespace {

constexpr int kLogLineSize = 1024;

// The engine's own log lines all begin with "DoDownload: ".
void Log(DeliveryObserver& observer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(DeliveryObserver& observer, const char* format, ...) {
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    observer.OnLogLine(line);
}

class Delivery {
public:
    Delivery(ServerSession& server, PatchRecord& record, std::span<uint8_t> buffer,
             const DeliveryOptions& options, DeliveryObserver& observer)
        : server_(server),
          record_(record),
          buffer_(buffer),
          options_(options),
          observer_(observer) {}

    PatchOutcome Run();

private:
    void Step(DeliveryStep step) {
        outcome_.step = step;
        observer_.OnStep(record_, step);
    }
    void Fail(DeliveryStep step, Status status) {
        outcome_.status = status;
        Step(step);
    }
    // Reads and sends every block; false when the patch was abandoned.
    bool SendBlocks(PatchFileHandle* file);
    void Commit();
    void FollowUp();
    Status FollowJob(bool& abandoned);

    ServerSession& server_;
    PatchRecord& record_;
    std::span<uint8_t> buffer_;
    const DeliveryOptions& options_;
    DeliveryObserver& observer_;
    PatchOutcome outcome_;
};

PatchOutcome Delivery::Run() {
    Step(DeliveryStep::Started);
    std::unique_ptr<PatchFileHandle> file;
    Status status =
        OpenPatchFile(&file, record_.encryptionOn, record_.patchFilePath.c_str(), &outcome_.size);
    Log(observer_, "DoDownload: OpenPatchFile %d\n", Code(status));
    if (!Ok(status)) {
        Fail(DeliveryStep::FileFailed, status);
        return outcome_;
    }

    status = QuorvelDownloadOpenSessionEx(server_, record_.patchId);
    Log(observer_, "DoDownload: QuorvelDownloadOpenSessionEx %d\n", Code(status));
    if (!Ok(status)) {
        Fail(DeliveryStep::SessionFailed, status);
    } else {
        Step(DeliveryStep::Sending);
        if (SendBlocks(file.get())) {
            Commit();
        }
    }

    static_cast<void>(ClosePatchFile(std::move(file)));  // only releases the handle
    Log(observer_, "DoDownload: ClosePatchFile\n");
    return outcome_;
}

bool Delivery::SendBlocks(PatchFileHandle* file) {
    int32_t endOfFile = 0;
    while (outcome_.bytesSent < outcome_.size) {
        if (observer_.CancelRequested()) {
            Fail(DeliveryStep::Cancelled, Status::Failure);
            static_cast<void>(QuorvelDownloadCancel(server_));  // nothing more to do on failure
            return false;
        }
        int32_t length = kTransferBlockSize;
        const Status read = ReadPatchFile(file, buffer_.data(), &length, &endOfFile);
        if (!Ok(read)) {
            Log(observer_, "DoDownload: ReadPatchFile %d\n", Code(read));
            Fail(DeliveryStep::ReadFailed, Status::ReadFailure);
            static_cast<void>(QuorvelDownloadCancel(server_));
            return false;
        }
        if (length <= 0) {
            break;
        }
        const Status sent = QuorvelDownloadSendData(server_, buffer_.data(), length);
        if (!Ok(sent)) {
            Log(observer_, "DoDownload: QuorvelDownloadSendData %d\n", Code(sent));
            Fail(DeliveryStep::SendFailed, sent);
            static_cast<void>(QuorvelDownloadCancel(server_));
            return false;
        }
        outcome_.bytesSent += static_cast<uint32_t>(length);
        observer_.OnBlockSent(outcome_.bytesSent, outcome_.size);
    }
    return true;
}

void Delivery::Commit() {
    if (options_.markDeleteWhenDone) {
        // A job left behind after a failed mark is still deleted by the follow-up.
        static_cast<void>(QuorvelDownloadSetJobAttr(server_));
    }
    const Status closed = QuorvelDownloadCloseSession(server_, record_.jobId);
    Log(observer_, "DoDownload: QuorvelDownloadCloseSession %d, bytes %x\n", Code(closed),
        outcome_.bytesSent);
    if (!Ok(closed)) {
        // A session the server did not close holds no job to follow.
        Fail(DeliveryStep::CloseFailed, closed);
        return;
    }
    outcome_.committed = true;
    Step(DeliveryStep::Sent);
    FollowUp();
}

void Delivery::FollowUp() {
    if (server_.downloadQueueKind == QueueKind::Hold) {
        const Status released = ProcessJobInHoldQueue(server_, record_.jobId);
        Log(observer_, "DoDownload: ProcessJobInHoldQueue %d\n", Code(released));
        if (!Ok(released)) {
            Fail(DeliveryStep::ReleaseFailed, released);
            static_cast<void>(DeleteOrvexJob(server_, record_.jobId));  // best effort
            Log(observer_, "DoDownload: DeleteOrvexJob\n");
            return;
        }
    }
    Step(DeliveryStep::Extracting);
    bool abandoned = false;
    const Status followed = FollowJob(abandoned);
    if (abandoned) {
        Fail(DeliveryStep::Abandoned, Status::Failure);
        return;
    }
    if (Ok(followed)) {
        outcome_.finished = true;
        Step(DeliveryStep::Extracted);
    } else {
        Fail(DeliveryStep::ExtractionFailed, followed);
    }
    static_cast<void>(DeleteOrvexJob(server_, record_.jobId));  // best effort
    Log(observer_, "DoDownload: DeleteOrvexJob\n");
}

// Queries the job until the server reports it processed, the query fails, or
// the follow-up limit has passed.
Status Delivery::FollowJob(bool& abandoned) {
    const int64_t start = platform::NowMs();
    for (;;) {
        if (observer_.StopFollowUp()) {
            abandoned = true;
            return Status::Failure;
        }
        const tl::expected<bool, Status> finished = GetProgressInfo(server_, record_.jobId);
        if (!finished) {
            Log(observer_, "DoDownload: GetProgressInfo %d\n", Code(finished.error()));
            return finished.error();
        }
        if (*finished) {
            Log(observer_, "DoDownload: GetProgressInfo done %d\n", Code(Status::Success));
            return Status::Success;
        }
        if (platform::NowMs() - start >= kJobFollowUpLimitMs) {
            // A job that never finishes must not hold the run for ever.
            Log(observer_, "DoDownload: GetProgressInfo gave up after %d minutes\n",
                static_cast<int>(kJobFollowUpLimitMs / 60000));
            return Status::Failure;
        }
        observer_.OnFollowUpPoll();
        platform::SleepMs(kJobPollIntervalMs);
    }
}

}  // namespace

PatchOutcome DeliverPatch(ServerSession& server, PatchRecord& record, std::span<uint8_t> buffer,
                          const DeliveryOptions& options, DeliveryObserver& observer) {
    return Delivery(server, record, buffer, options, observer).Run();
}
