#include "transfer/delivery.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>

#include <tl/expected.hpp>

#include "platform/clock.h"
#include "platform/sha256.h"
#include "transfer/download_session.h"
#include "transfer/job_followup.h"
#include "transfer/patch_file.h"

namespace transfer {

using core::Code;
using core::Ok;
using core::PatchRecord;
using core::QueueKind;
using core::ServerSession;
using core::Status;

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
    // Ends the session without a job, noting first what the server took.
    void Cancel() {
        NoteAcknowledged();
        static_cast<void>(QuorvelDownloadCancel(server_));  // nothing more to do on failure
    }
    void NoteAcknowledged() {
        outcome_.bytesAcknowledged = static_cast<uint32_t>(
            std::min<uint64_t>(QuorvelDownloadAcknowledged(server_), outcome_.bytesSent));
    }
    void Deliver();
    // Reads and sends every block; false when the patch was abandoned.
    bool SendBlocks(PatchFileHandle* file);
    // False (logged, the session cancelled) when the server refused a block.
    bool Sent(Status sent);
    // false when the bytes sent are not the packaged ones (the download is
    // then cancelled, so the server never commits it).
    bool CheckPayload();
    void Commit();
    void FollowUp();
    // How a follow-up that did not fail ended.
    enum class Followed {
        Processed,  // the server reported the job processed
        Abandoned,  // the front end stopped following; the job is left to the server
    };
    tl::expected<Followed, Status> FollowJob();

    ServerSession& server_;
    PatchRecord& record_;
    std::span<uint8_t> buffer_;
    const DeliveryOptions& options_;
    DeliveryObserver& observer_;
    PatchOutcome outcome_;
    bool hashing_ = false;
    platform::Sha256 hash_;        // of the bytes sent; a failed start shows as no digest
    platform::Sha256 storedHash_;  // of the file's bytes as stored, for a signed package
};

PatchOutcome Delivery::Run() {
    const int64_t start = platform::NowMs();
    Deliver();
    outcome_.elapsedMs = platform::NowMs() - start;
    observer_.OnPatchDone(record_, outcome_);
    return outcome_;
}

void Delivery::Deliver() {
    Step(DeliveryStep::Started);
    tl::expected<OpenedPatchFile, Status> opened =
        OpenPatchFile(record_.encryptionOn, record_.patchFilePath.c_str());
    Log(observer_, "DoDownload: OpenPatchFile %d\n",
        Code(opened ? Status::Success : opened.error()));
    if (!opened) {
        Fail(DeliveryStep::FileFailed, opened.error());
        return;
    }
    std::unique_ptr<PatchFileHandle> file = std::move(opened->handle);
    outcome_.size = opened->size;

    const Status status = QuorvelDownloadOpenSessionEx(server_, record_.patchId);
    Log(observer_, "DoDownload: QuorvelDownloadOpenSessionEx %d\n", Code(status));
    if (!Ok(status)) {
        Fail(DeliveryStep::SessionFailed, status);
    } else {
        outcome_.queue = server_.downloadQueueName;
        Step(DeliveryStep::Sending);
        // Hashing costs time per block: only when somebody reads the digest.
        hashing_ = !record_.expectedSha256.empty() || observer_.WantsPayloadHash();
        // A signed package's file is checked as it is read, so that a file
        // changed since the package was verified is never committed.
        if (!record_.packagedSha256.empty()) {
            // A digest that cannot be made is none, and fails the check.
            SetStoredBytesSink(file.get(), [this](const uint8_t* data, size_t length) {
                storedHash_.Update(data, length);
            });
        }
        if (SendBlocks(file.get()) && CheckPayload()) {
            Commit();
        }
    }

    static_cast<void>(ClosePatchFile(std::move(file)));  // only releases the handle
    Log(observer_, "DoDownload: ClosePatchFile\n");
}

bool Delivery::SendBlocks(PatchFileHandle* file) {
    int32_t endOfFile = 0;
    while (outcome_.bytesSent < outcome_.size) {
        if (observer_.CancelRequested()) {
            Fail(DeliveryStep::Cancelled, Status::Failure);
            Cancel();
            return false;
        }
        int32_t length = kTransferBlockSize;
        const Status read = ReadPatchFile(file, buffer_.data(), &length, &endOfFile);
        if (!Ok(read)) {
            Log(observer_, "DoDownload: ReadPatchFile %d\n", Code(read));
            Fail(DeliveryStep::ReadFailed, Status::ReadFailure);
            // The count of what the server took settles before the cancel.
            static_cast<void>(QuorvelDownloadFlush(server_));
            Cancel();
            return false;
        }
        if (length <= 0) {
            break;
        }
        if (hashing_) {
            hash_.Update(buffer_.data(), static_cast<size_t>(length));
        }
        if (!Sent(QuorvelDownloadSendData(server_, buffer_.data(), length))) {
            return false;
        }
        outcome_.bytesSent += static_cast<uint32_t>(length);
        observer_.OnBlockSent(outcome_.bytesSent, outcome_.size);
    }
    // A block the library had taken may still be refused: the server's
    // answer to every block comes before the close, whatever the patch's size.
    return Sent(QuorvelDownloadFlush(server_));
}

bool Delivery::Sent(Status sent) {
    if (Ok(sent)) {
        return true;
    }
    Log(observer_, "DoDownload: QuorvelDownloadSendData %d\n", Code(sent));
    Fail(DeliveryStep::SendFailed, sent);
    Cancel();
    return false;
}

bool Delivery::CheckPayload() {
    if (!record_.packagedSha256.empty()) {
        const std::string stored = storedHash_.HexDigest();
        if (stored != record_.packagedSha256) {
            Log(observer_,
                "DoDownload: SHA256 mismatch for patch %s: the signed MANIFEST has %s, the file "
                "read has %s; download cancelled\n",
                record_.patchId.c_str(), record_.packagedSha256.c_str(),
                stored.empty() ? "no digest" : stored.c_str());
            outcome_.integrityFailed = true;
            Fail(DeliveryStep::ReadFailed, Status::ReadFailure);
            Cancel();
            return false;
        }
    }
    if (!hashing_) {
        return true;
    }
    outcome_.sha256 = hash_.HexDigest();
    const std::string& expected = record_.expectedSha256;
    if (expected.empty() || outcome_.sha256 == expected) {
        return true;
    }
    // A wrong EncryptionOn, a damaged or replaced file: the server would
    // install bytes the author never packaged.
    Log(observer_,
        "DoDownload: SHA256 mismatch for patch %s: patches.ini has %s, the bytes sent have %s; "
        "download cancelled\n",
        record_.patchId.c_str(), expected.c_str(),
        outcome_.sha256.empty() ? "no digest" : outcome_.sha256.c_str());
    outcome_.integrityFailed = true;
    Fail(DeliveryStep::ReadFailed, Status::ReadFailure);
    Cancel();
    return false;
}

void Delivery::Commit() {
    if (options_.markDeleteWhenDone) {
        // A job left behind after a failed mark is still deleted by the follow-up.
        static_cast<void>(QuorvelDownloadSetJobAttr(server_));
    }
    NoteAcknowledged();
    ClosedDownload closing = QuorvelDownloadCloseSession(server_);
    record_.jobId = std::move(closing.jobId);
    const Status closed = closing.status;
    Log(observer_, "DoDownload: QuorvelDownloadCloseSession %d, bytes %x\n", Code(closed),
        outcome_.bytesSent);
    if (!Ok(closed)) {
        // A session the server did not close holds no job to follow.
        Fail(DeliveryStep::CloseFailed, closed);
        return;
    }
    // The commit's answer counted every byte.
    outcome_.bytesAcknowledged = outcome_.bytesSent;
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
    const tl::expected<Followed, Status> followed = FollowJob();
    if (followed == Followed::Abandoned) {
        Fail(DeliveryStep::Abandoned, Status::Failure);
        return;
    }
    if (followed) {
        outcome_.finished = true;
        Step(DeliveryStep::Extracted);
    } else {
        Fail(DeliveryStep::ExtractionFailed, followed.error());
    }
    static_cast<void>(DeleteOrvexJob(server_, record_.jobId));  // best effort
    Log(observer_, "DoDownload: DeleteOrvexJob\n");
}

// Queries the job until the server reports it processed or the front end
// stops following; fails when a query fails or the follow-up limit has passed.
tl::expected<Delivery::Followed, Status> Delivery::FollowJob() {
    const int64_t start = platform::NowMs();
    for (;;) {
        if (observer_.StopFollowUp()) {
            return Followed::Abandoned;
        }
        const tl::expected<bool, Status> finished = GetProgressInfo(server_, record_.jobId);
        if (!finished) {
            Log(observer_, "DoDownload: GetProgressInfo %d\n", Code(finished.error()));
            return tl::unexpected(finished.error());
        }
        if (*finished) {
            Log(observer_, "DoDownload: GetProgressInfo done %d\n", Code(Status::Success));
            return Followed::Processed;
        }
        if (platform::NowMs() - start >= kJobFollowUpLimitMs) {
            // A job that never finishes must not hold the run for ever.
            Log(observer_, "DoDownload: GetProgressInfo gave up after %d minutes\n",
                static_cast<int>(kJobFollowUpLimitMs / 60000));
            return tl::unexpected(Status::Failure);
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

PatchOutcome CheckPatchFile(const PatchRecord& record, std::span<uint8_t> buffer) {
    PatchOutcome outcome;
    const int64_t start = platform::NowMs();
    tl::expected<OpenedPatchFile, Status> opened =
        OpenPatchFile(record.encryptionOn, record.patchFilePath.c_str());
    if (!opened) {
        outcome.status = opened.error();
        outcome.step = DeliveryStep::FileFailed;
        return outcome;
    }
    std::unique_ptr<PatchFileHandle> file = std::move(opened->handle);
    outcome.size = opened->size;
    platform::Sha256 hash;
    const bool hashing = !record.expectedSha256.empty();
    int32_t endOfFile = 0;
    uint32_t read = 0;
    while (read < outcome.size) {
        int32_t length = kTransferBlockSize;
        if (!Ok(ReadPatchFile(file.get(), buffer.data(), &length, &endOfFile))) {
            outcome.status = Status::ReadFailure;
            outcome.step = DeliveryStep::ReadFailed;
            break;
        }
        if (length <= 0) {
            break;
        }
        if (hashing) {
            hash.Update(buffer.data(), static_cast<size_t>(length));
        }
        read += static_cast<uint32_t>(length);
    }
    static_cast<void>(ClosePatchFile(std::move(file)));  // only releases the handle
    if (Ok(outcome.status) && !record.expectedSha256.empty()) {
        outcome.sha256 = hash.HexDigest();
        if (outcome.sha256 != record.expectedSha256) {
            outcome.integrityFailed = true;
            outcome.status = Status::ReadFailure;
            outcome.step = DeliveryStep::ReadFailed;
        }
    }
    outcome.elapsedMs = platform::NowMs() - start;
    return outcome;
}

}  // namespace transfer
