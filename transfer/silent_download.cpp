#include "transfer/silent_download.h"

#include <new>
#include <vector>

#include "app/log.h"
#include "platform/clock.h"
#include "transfer/download_session.h"
#include "transfer/job_followup.h"
#include "transfer/patch_file.h"

namespace {

constexpr int kHoldQueue = 4;
constexpr int kReadFailure = 11;

// Follows a closed job until the server reports it processed, the query
// fails, or the follow-up limit has passed. Returns the job's status.
int FollowJob(ServerSession& server, const std::string& jobId, int32_t& finished) {
    const int64_t start = platform::NowMs();
    for (;;) {
        const int status = GetProgressInfo(server, jobId, finished);
        if (status != 0) {
            WriteLog("DoDownload: GetProgressInfo %d\n", status);
            return status;
        }
        if (finished) {
            WriteLog("DoDownload: GetProgressInfo done %d\n", status);
            return 0;
        }
        if (platform::NowMs() - start >= kJobFollowUpLimitMs) {
            // A job that never finishes must not hold the run forever.
            WriteLog("DoDownload: GetProgressInfo gave up after %d minutes\n",
                     static_cast<int>(kJobFollowUpLimitMs / 60000));
            return 1;
        }
        platform::SleepMs(kJobPollIntervalMs);
    }
}

// Releases a held job, follows it, and hands it to DeleteOrvexJob.
int FollowUpClosedJob(ServerSession& server, const std::string& jobId, int32_t& finished) {
    if (server.downloadQueueKind == kHoldQueue) {
        const int released = ProcessJobInHoldQueue(server, jobId);
        WriteLog("DoDownload: ProcessJobInHoldQueue %d\n", released);
        if (released != 0) {
            DeleteOrvexJob(server, jobId);
            WriteLog("DoDownload: DeleteOrvexJob\n");
            return released;
        }
    }
    const int status = FollowJob(server, jobId, finished);
    DeleteOrvexJob(server, jobId);
    WriteLog("DoDownload: DeleteOrvexJob\n");
    return status;
}

// Sends one patch and follows its job. finished: whether the job was
// followed until the server reported it processed.
int DeliverPatch(ServerSession& server, PatchRecord& record, std::vector<uint8_t>& buffer,
                 int32_t& finished) {
    finished = 0;
    std::unique_ptr<PatchFileHandle> file;
    uint32_t size = 0;
    int status = OpenPatchFile(&file, record.encryptionOn, record.patchFilePath.c_str(), &size);
    WriteLog("DoDownload: OpenPatchFile %d\n", status);
    if (status != 0) {
        return status;
    }

    status = QuorvelDownloadOpenSessionEx(server, record.patchId);
    WriteLog("DoDownload: QuorvelDownloadOpenSessionEx %d\n", status);
    if (status == 0) {
        int32_t endOfFile = 0;
        uint32_t bytesSent = 0;
        bool sent = true;
        while (bytesSent < size) {
            int32_t length = static_cast<int32_t>(buffer.size());
            const int read = ReadPatchFile(file.get(), buffer.data(), &length, &endOfFile);
            if (read != 0) {
                WriteLog("DoDownload: ReadPatchFile %d\n", read);
                status = kReadFailure;
                QuorvelDownloadCancel(server);
                sent = false;
                break;
            }
            if (length == 0) {
                break;
            }
            const int send = QuorvelDownloadSendData(server, buffer.data(), length);
            if (send != 0) {
                WriteLog("DoDownload: QuorvelDownloadSendData %d\n", send);
                status = send;
                QuorvelDownloadCancel(server);
                sent = false;
                break;
            }
            bytesSent += static_cast<uint32_t>(length);
        }

        if (sent) {
            const int closed = QuorvelDownloadCloseSession(server, record.jobId);
            WriteLog("DoDownload: QuorvelDownloadCloseSession %d, bytes %x\n", closed, bytesSent);
            // A session the server did not close holds no job to follow.
            status = closed != 0 ? closed : FollowUpClosedJob(server, record.jobId, finished);
        }
    }

    ClosePatchFile(std::move(file));
    WriteLog("DoDownload: ClosePatchFile\n");
    return status;
}

}  // namespace

int DoDownload(PatchContext* context) {
    WriteLog("DoDownload: <---\n");
    if (context == nullptr || !context->server) {
        WriteLog("pData is not valid..\n");
        return 1;
    }
    ServerSession& server = *context->server;

    std::vector<PatchRecord*> patches;
    std::vector<uint8_t> buffer;
    try {
        patches = context->downloadList;
        buffer.resize(kTransferBlockSize);
    } catch (const std::bad_alloc&) {
        WriteLog("DoDownload: Memory Error.<---\n");
        return 7;
    }

    int status = 1;
    int latestFailure = 0;
    int32_t finished = 0;
    for (PatchRecord* record : patches) {
        if (record == nullptr) {
            continue;
        }
        status = DeliverPatch(server, *record, buffer, finished);
        if (status != 0) {
            // A later success does not hide an earlier failure.
            latestFailure = status;
        }
    }
    if (latestFailure != 0) {
        status = latestFailure;
    }

    // The server is restarted only when every patch went through.
    if (status == 0 && finished) {
        switch (context->restartAction) {
            case Restart:
                WriteLog("DoDownload: 5 second delay ...before restarting server\n");
                platform::SleepMs(kRestartDelayMs);
                WriteLog("DoDownload: Restarting Now\n");
                RestartServer(server);
                break;
            case Reboot:
                WriteLog("DoDownload: 5 second delay ...before rebooting server\n");
                platform::SleepMs(kRestartDelayMs);
                WriteLog("DoDownload: Rebooting Now\n");
                RebootServer(server);
                break;
            default:
                WriteLog("DoDownload: Skip restarting/rebooting..\n");
                break;
        }
    }

    WriteLog("DoDownload: --->\n");
    return status;
}
