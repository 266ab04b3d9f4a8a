/*
 * Wraps the job-library calls used once a patch has been sent: reading one job's status, releasing
 * a job from the hold queue, deleting a job, checking whether any job on the server is still being
 * processed, and restarting or rebooting the server. Each call goes through the session's job
 * session or connection and turns the library's result code into a core Status with
 * MapLibraryStatus. Text and attribute sets handed back by the library are freed here with
 * quorvel_free or freeQuorvelAttributes before returning, on success and on error alike.
 */
#include "transfer/job_followup.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

#include "core/log.h"
#include "server/library_status.h"

namespace transfer {

using core::QueueKind;
using core::ServerSession;
using core::Status;
using core::WriteLog;
using server::MapLibraryStatus;

namespace {

// Each job name gets a fixed slot of this many bytes in one shared block, into which the library
// writes the IDs.
constexpr int kJobIdBufferSize = 64;
// More jobs than this are not looked at: a server's count is not trusted with
// an allocation of any size.
constexpr int kMaxJobsChecked = 65536;

// The match ignores case, so "Printing" matches "printing"; a null value never matches.
bool StatusIs(const char* value, const char* text) {
    return value != nullptr && ::strcasecmp(value, text) == 0;
}

bool IsFinishedStatus(const char* value) {
    return StatusIs(value, "done printing") || StatusIs(value, "waiting to print");
}

bool IsProcessingStatus(const char* value) {
    return StatusIs(value, "ripping") || StatusIs(value, "printing") ||
           StatusIs(value, "waiting to print") || StatusIs(value, "spooling");
}

// The ID array holds a pointer into jobId's buffer, so jobId must stay alive and unchanged for the
// whole call.
int PerformAction(ServerSession& session, const std::string& jobId, int action) {
    const char* ids[1] = {jobId.c_str()};
    return JOBM_performAction(&session.jobSession, ids, 1, action, 0);
}

}  // namespace

// The status text is freed on every path. A job the server no longer knows counts as finished, and
// any other error comes back as a mapped Status.
tl::expected<bool, Status> GetProgressInfo(ServerSession& session, const std::string& jobId) {
    char* value = nullptr;
    const int result =
        JOBM_getJobAttribute(&session.jobSession, jobId.c_str(), "status", &value, 0);
    if (result == QUORVEL_OK) {
        const bool finished = IsFinishedStatus(value);
        quorvel_free(value);
        return finished;
    }
    // After a failed call the library may still have set value, so it is freed when it is not
    // null.
    if (value != nullptr) {
        quorvel_free(value);
    }
    if (result == QUORVEL_NO_SUCH_JOB) {
        // The server no longer knows the job: it has been processed.
        return true;
    }
    return tl::unexpected(MapLibraryStatus(result));
}

Status ProcessJobInHoldQueue(ServerSession& session, const std::string& jobId) {
    return MapLibraryStatus(PerformAction(session, jobId, QUORVEL_ACTION_PROCESS));
}

// On the patch, direct and print queues result stays 0 and that value is what gets mapped.
Status DeleteOrvexJob(ServerSession& session, const std::string& jobId) {
    WriteLog("DeleteOrvexJob: In DeleteOrvexJob..\n");
    int result = 0;
    const QueueKind kind = session.downloadQueueKind;
    // Jobs on the patch, direct and print queues are left to the server.
    if (kind != QueueKind::Patch && kind != QueueKind::Direct && kind != QueueKind::Print) {
        result = PerformAction(session, jobId, QUORVEL_ACTION_DELETE);
        WriteLog("DeleteOrvexJob: Called JOBM_performAction: DELETE..\n");
    }
    WriteLog("DeleteOrvexJob: Out DeleteOrvexJob..\n");
    return MapLibraryStatus(result);
}

// Takes the job count, sizes one buffer of name slots for that many jobs, asks only for each job's
// "status" attribute, and reports not idle as soon as any status reads as processing.
tl::expected<bool, Status> CheckProcessingJobs(ServerSession& session) {
    bool idle = true;
    int count = 0;
    const int counted = JOBM_getNumJobs(&session.jobSession, &count, /*reserved=*/0);
    if (counted != QUORVEL_OK) {
        return tl::unexpected(MapLibraryStatus(counted));
    }
    if (count <= 0) {
        return idle;
    }
    if (count > kMaxJobsChecked) {
        count = kMaxJobsChecked;
    }

    // names holds pointers into nameBlock, so neither vector may be resized after the loop below
    // fills them.
    std::vector<char> nameBlock;
    std::vector<char*> names;
    try {
        // For example, 10 jobs take 640 bytes; at the cap of 65536 jobs the block is 4 MiB.
        nameBlock.assign(static_cast<size_t>(count) * kJobIdBufferSize, '\0');
        names.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return idle;
    }
    for (int i = 0; i < count; ++i) {
        names[static_cast<size_t>(i)] =
            nameBlock.data() + static_cast<size_t>(i) * kJobIdBufferSize;
    }

    // A writable array, because the attribute structure wants char* rather than const char*.
    char statusName[] = "status";
    char* selectionNames[1] = {statusName};
    char* selectionValues[1] = {nullptr};
    const QuorvelAttributes selection{1, selectionNames, selectionValues};

    QuorvelAttributes** sets = nullptr;
    int returned = count;
    const int result = JOBM_getJobListWithSelectedAttributes(
        &session.jobSession, 0, count, names.data(), &selection, &sets, &returned, 0);
    // The loop does not stop at the first processing job, so every returned set is freed, and then
    // the array that held them.
    if (result == QUORVEL_OK && sets != nullptr) {
        for (int i = 0; i < returned; ++i) {
            QuorvelAttributes* set = sets[i];
            if (set == nullptr) {
                continue;
            }
            for (int k = 0; k < set->count; ++k) {
                // The names and values arrays are checked before indexing. The attribute name is
                // matched exactly, while its value is matched without regard to case.
                if (set->names != nullptr && set->values != nullptr && set->names[k] != nullptr &&
                    std::strcmp(set->names[k], "status") == 0 &&
                    IsProcessingStatus(set->values[k])) {
                    idle = false;
                }
            }
            freeQuorvelAttributes(set);
        }
        quorvel_free(sets);
    }
    // An error is returned only after anything the call handed back has been freed.
    if (result != QUORVEL_OK) {
        return tl::unexpected(MapLibraryStatus(result));
    }
    return idle;
}

Status RestartServer(ServerSession& session) {
    return MapLibraryStatus(SERVER_restart(session.connection, /*reserved=*/0));
}

Status RebootServer(ServerSession& session) {
    return MapLibraryStatus(SERVER_reboot(session.connection, /*reserved=*/0));
}

}  // namespace transfer
