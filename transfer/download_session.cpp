/*
 * Picks an upload queue from the server's logical printer names by their endings and opens a
 * download session on it, then wraps the library's send, flush, acknowledgement, cancel, close and
 * job-attribute calls, each result mapped to a Status. All calls share the session held in
 * ServerSession, which QuorvelDownloadOpenSessionEx fills. The job identifier can be fetched only
 * while the session is open, so the close fetches it first and the attribute must be set before
 * the close.
 */
#include "transfer/download_session.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/log_text.h"
#include "server/library_status.h"
#include "transfer/queue_choice.h"

namespace transfer {

using core::LogText;
using core::QueueKind;
using core::ServerSession;
using core::Status;
using core::WriteLog;
using server::MapLibraryStatus;

namespace {

// The result when every candidate name is empty, so no open was tried.
constexpr int kNoQueueResult = -11;

int OpenOn(ServerSession& session, const std::string& queue, const std::string& patchId) {
    return DL_openSession(session.connection, queue.c_str(), patchId.c_str(),
                          session.userName.c_str(), &session.downloadSession, 0);
}

// The job identifier of the open download session; empty when none comes back.
std::string FetchJobId(ServerSession& session) {
    char buffer[QUORVEL_JOB_ID_SIZE] = {};
    DL_getJobID(&session.downloadSession, buffer, 0);
    // The zeroed buffer gives an empty identifier when nothing is written; forcing the last byte
    // ends a full buffer at QUORVEL_JOB_ID_SIZE - 1 characters.
    buffer[QUORVEL_JOB_ID_SIZE - 1] = '\0';
    return buffer;
}

}  // namespace

bool EndsWithKeyword(const char* name, const char* keyword) {
    if (name == nullptr || keyword == nullptr) {
        return false;
    }
    const size_t nameLength = std::strlen(name);
    const size_t keywordLength = std::strlen(keyword);
    // With keyword "patch" (5 characters), "apatch" (6) is refused because 6 < 7, while "q_patch"
    // (7) passes.
    if (nameLength < keywordLength + 2) {
        return false;
    }
    return ::strcasecmp(name + nameLength - keywordLength, keyword) == 0;
}

QueueCandidates FindQueueCandidates(const std::vector<std::string>& logicalPrinters) {
    QueueCandidates found;
    int counter = 0;
    for (const std::string& name : logicalPrinters) {
        // Queue names come from the server: logged escaped, matched as they are.
        const std::string logName = LogText(name);
        WriteLog("QuorvelDownloadOpenSessionEx: iter #%d value is %s\n", counter, logName.c_str());
        ++counter;
        const char* text = name.c_str();
        if (EndsWithKeyword(text, "patch")) {
            // A later name with the same ending replaces an earlier one, so the last match of each
            // kind is kept.
            found.patch = name;
            WriteLog("QuorvelDownloadOpenSessionEx: Available Q matches patch, value is %s\n",
                     logName.c_str());
        }
        // A name ending in "patch" matches none of these tests, so it also reaches the final else
        // and logs the no-queue line.
        if (EndsWithKeyword(text, "direct")) {
            found.direct = name;
            WriteLog("QuorvelDownloadOpenSessionEx: Available Q matches direct, value is %s\n",
                     logName.c_str());
        } else if (EndsWithKeyword(text, "print")) {
            found.print = name;
            WriteLog("QuorvelDownloadOpenSessionEx: Available Q matches print, value is %s\n",
                     logName.c_str());
        } else if (EndsWithKeyword(text, "hold")) {
            found.hold = name;
            WriteLog("QuorvelDownloadOpenSessionEx: Available Q matches hold value is %s\n",
                     logName.c_str());
        } else {
            WriteLog(
                "QuorvelDownloadOpenSessionEx: Strange!! seems like there is no available Q.\n");
        }
    }
    return found;
}

Status QuorvelDownloadOpenSessionEx(ServerSession& session, const std::string& patchId) {
    // Cleared first, so a run where no candidate queue is found leaves the kind None and an empty
    // name.
    session.downloadQueueKind = QueueKind::None;
    session.downloadQueueName.clear();
    const QueueCandidates queues = FindQueueCandidates(session.logicalPrinters);

    // Preference: patch, direct, print, hold; the first that opens is used.
    int result = kNoQueueResult;
    const std::pair<QueueKind, const std::string*> order[] = {
        {QueueKind::Patch, &queues.patch},
        {QueueKind::Direct, &queues.direct},
        {QueueKind::Print, &queues.print},
        {QueueKind::Hold, &queues.hold},
    };
    for (const auto& [kind, queue] : order) {
        if (queue->empty()) {
            continue;
        }
        result = OpenOn(session, *queue, patchId);
        // Kind and name are set before the result is checked: when every open fails, they name the
        // last queue tried and result holds its failure, e.g. direct failing and then hold failing
        // leaves Hold.
        session.downloadQueueKind = kind;
        session.downloadQueueName = *queue;
        if (result == 0) {
            break;
        }
    }
    WriteLog("QuorvelDownloadOpenSessionEx: downloaded to %d\n",
             static_cast<int>(session.downloadQueueKind));
    return MapLibraryStatus(result);
}

Status QuorvelDownloadSendData(ServerSession& session, const void* buffer, int32_t length) {
    return MapLibraryStatus(DL_writeBuffer(&session.downloadSession, buffer, length, 0));
}

Status QuorvelDownloadFlush(ServerSession& session) {
    return MapLibraryStatus(DL_flush(&session.downloadSession, 0));
}

uint64_t QuorvelDownloadAcknowledged(ServerSession& session) {
    uint64_t bytes = 0;
    static_cast<void>(
        DL_getBytesAcknowledged(&session.downloadSession, &bytes, 0));  // 0 on failure
    return bytes;
}

Status QuorvelDownloadCancel(ServerSession& session) {
    return MapLibraryStatus(DL_cancel(&session.downloadSession, 0));
}

ClosedDownload QuorvelDownloadCloseSession(ServerSession& session) {
    // The identifier is only to be had while the session is open.
    std::string jobId = FetchJobId(session);
    return {MapLibraryStatus(DL_closeSession(&session.downloadSession, 0)), std::move(jobId)};
}

Status QuorvelDownloadSetJobAttr(ServerSession& session) {
    // Fetched from the open session, so this call must come before the close; an empty identifier
    // is still passed on to the library.
    const std::string jobId = FetchJobId(session);
    const int result = JOBM_setJobAttribute(&session.jobSession, jobId.c_str(),
                                            "delete when done ripping", "yes", 0);
    WriteLog(
        "QuorvelDownloadSetJobAttr: Called JOBM_setJobAttribute [delete when done ripping][yes]: "
        "JobID : %s, Result %d \n",
        LogText(jobId).c_str(), result);
    return MapLibraryStatus(result);
}

}  // namespace transfer
