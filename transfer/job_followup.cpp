#include "transfer/job_followup.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

#include "app/log.h"
#include "server/library_status.h"

namespace {

constexpr int kJobIdBufferSize = 64;
// More jobs than this are not looked at: a server's count is not trusted with
// an allocation of any size.
constexpr int kMaxJobsChecked = 65536;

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

int PerformAction(ServerSession& session, const std::string& jobId, int action) {
    const char* ids[1] = {jobId.c_str()};
    return JOBM_performAction(&session.jobSession, ids, 1, action, 0);
}

}  // namespace

int GetProgressInfo(ServerSession& session, const std::string& jobId, int32_t& finished) {
    finished = 0;
    char* value = nullptr;
    const int result =
        JOBM_getJobAttribute(&session.jobSession, jobId.c_str(), "status", &value, 0);
    if (result == QUORVEL_OK) {
        if (IsFinishedStatus(value)) {
            finished = 1;
        }
        quorvel_free(value);
        return 0;
    }
    if (value != nullptr) {
        quorvel_free(value);
    }
    if (result == QUORVEL_NO_SUCH_JOB) {
        // The server no longer knows the job: it has been processed.
        finished = 1;
        return 0;
    }
    return MapLibraryStatus(result);
}

int ProcessJobInHoldQueue(ServerSession& session, const std::string& jobId) {
    return MapLibraryStatus(PerformAction(session, jobId, QUORVEL_ACTION_PROCESS));
}

int DeleteOrvexJob(ServerSession& session, const std::string& jobId) {
    WriteLog("DeleteOrvexJob: In DeleteOrvexJob..\n");
    int result = 0;
    const int kind = session.downloadQueueKind;
    // Jobs on the patch, direct and print queues are left to the server.
    if (kind != 1 && kind != 2 && kind != 3) {
        result = PerformAction(session, jobId, QUORVEL_ACTION_DELETE);
        WriteLog("DeleteOrvexJob: Called JOBM_performAction: DELETE..\n");
    }
    WriteLog("DeleteOrvexJob: Out DeleteOrvexJob..\n");
    return MapLibraryStatus(result);
}

int CheckProcessingJobs(ServerSession& session, int32_t& idle) {
    idle = 1;
    int count = 0;
    const int counted = JOBM_getNumJobs(&session.jobSession, &count, 0);
    if (counted != QUORVEL_OK) {
        return MapLibraryStatus(counted);
    }
    if (count <= 0) {
        return 0;
    }
    if (count > kMaxJobsChecked) {
        count = kMaxJobsChecked;
    }

    std::vector<char> nameBlock;
    std::vector<char*> names;
    try {
        nameBlock.assign(static_cast<size_t>(count) * kJobIdBufferSize, '\0');
        names.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        names[static_cast<size_t>(i)] =
            nameBlock.data() + static_cast<size_t>(i) * kJobIdBufferSize;
    }

    char statusName[] = "status";
    char* selectionNames[1] = {statusName};
    char* selectionValues[1] = {nullptr};
    const QuorvelAttributes selection{1, selectionNames, selectionValues};

    QuorvelAttributes** sets = nullptr;
    int returned = count;
    const int result = JOBM_getJobListWithSelectedAttributes(
        &session.jobSession, 0, count, names.data(), &selection, &sets, &returned, 0);
    if (result == QUORVEL_OK && sets != nullptr) {
        for (int i = 0; i < returned; ++i) {
            QuorvelAttributes* set = sets[i];
            if (set == nullptr) {
                continue;
            }
            for (int k = 0; k < set->count; ++k) {
                if (set->names != nullptr && set->values != nullptr && set->names[k] != nullptr &&
                    std::strcmp(set->names[k], "status") == 0 &&
                    IsProcessingStatus(set->values[k])) {
                    idle = 0;
                }
            }
            freeQuorvelAttributes(set);
        }
        quorvel_free(sets);
    }
    return MapLibraryStatus(result);
}

int RestartServer(ServerSession& session) {
    SERVER_restart(session.connection, 0);
    return 0;
}

int RebootServer(ServerSession& session) {
    SERVER_reboot(session.connection, 0);
    return 0;
}
