// JOBM_: the job list, job attributes and job actions.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "quorvel/api_internal.h"

using namespace quorvel;

// Opening records the server's id for the block; every later JOBM_ call looks the block up as
// Kind::Job.
extern "C" int JOBM_openSession(QuorvelConnection c, QuorvelSession* j, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, j, Kind::Job, &Stub::JobmOpenSession); });
}

extern "C" int JOBM_closeSession(QuorvelSession* j, int /*reserved*/) {
    return Guard([&] { return CloseSub(j, Kind::Job, &Stub::JobmCloseSession); });
}

// CountOf refuses a negative count from the server and writes *count only on success.
extern "C" int JOBM_getNumJobs(QuorvelSession* j, int* count, int /*reserved*/) {
    return Guard([&] { return CountOf(j, Kind::Job, &Stub::JobmGetNumJobs, count); });
}

// On entry *numJobs is how many jobIds buffers the caller supplied, each of at least kListIdSize
// bytes; on success it is the number of jobs returned, and *sets holds one attribute set per job,
// NULL where the server sent none, matching jobIds by index.
extern "C" int JOBM_getJobListWithSelectedAttributes(QuorvelSession* j, int first, int maxJobs,
                                                     char** jobIds,
                                                     const QuorvelAttributes* selection,
                                                     QuorvelAttributes*** sets, int* numJobs,
                                                     int /*reserved*/) {
    return Guard([&] {
        if (!sets || !numJobs) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *sets = nullptr;
        // The capacity is read before the outputs are reset, so any rejected call reports zero
        // jobs and a NULL array.
        int capacity = *numJobs;
        *numJobs = 0;
        if (capacity < 0 || first < 0 || maxJobs < 0) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        if (capacity > 0 && !jobIds) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        // Every id buffer up to the capacity is checked here, so the copy loop below never writes
        // through a null pointer.
        for (int i = 0; i < capacity; ++i) {
            if (!jobIds[i]) {
                return QUORVEL_INVALID_ARGUMENT;
            }
        }
        if (selection && (selection->count < 0 || (selection->count > 0 && !selection->names))) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(j, Kind::Job, [&](SubSession& sub) {
            // The request asks for the smaller of maxJobs and the buffers available; maxJobs 50
            // with 20 buffers asks for 20.
            int wanted = std::min(maxJobs, capacity);
            pb::JobListRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_first(first);
            request.set_max_jobs(wanted);
            for (int i = 0; selection && i < selection->count; ++i) {
                // A null name inside the selection is found only here, after the session look-up,
                // and fails the whole call before anything is sent.
                if (!selection->names[i]) {
                    return QUORVEL_INVALID_ARGUMENT;
                }
                request.add_selected_attributes(selection->names[i]);
            }
            pb::JobListReply reply;
            int status = Call(*sub.connection, &Stub::JobmGetJobList, request, &reply);
            if (status != QUORVEL_OK) {
                return status;
            }
            // A server answering with more jobs than asked gets only what fits.
            int n = std::min(reply.jobs_size(), wanted);
            // Attribute sets are built into owning pointers first, so a failure or bad_alloc
            // partway frees those already built and leaves the outputs untouched.
            std::vector<AttributesPtr> built(n);
            std::vector<AttributeText> attributes;
            for (int i = 0; i < n; ++i) {
                const pb::JobEntry& job = reply.jobs(i);
                // A job without attributes keeps a null entry in built, which becomes a NULL
                // pointer in the returned array.
                if (!job.has_attributes()) {
                    continue;
                }
                if (!AttributesOf(job, &attributes)) {
                    return QUORVEL_FAILURE;
                }
                built[i] = NewAttributes(attributes);
            }
            MallocPtr<QuorvelAttributes*> array;
            // With no jobs nothing is allocated, so *sets stays NULL with *numJobs zero.
            if (n > 0) {
                array.reset(
                    static_cast<QuorvelAttributes**>(std::calloc(n, sizeof(QuorvelAttributes*))));
                // A failed calloc becomes bad_alloc, which Guard turns into QUORVEL_OUT_OF_MEMORY.
                if (!array) {
                    throw std::bad_alloc();
                }
            }
            // This loop has no failure path, so the ids, the sets and the count are handed over
            // together.
            for (int i = 0; i < n; ++i) {
                CopyBounded(reply.jobs(i).job_id(), jobIds[i], kListIdSize);
                array.get()[i] = built[i].release();
            }
            *sets = array.release();
            *numJobs = n;
            return QUORVEL_OK;
        });
    });
}

extern "C" int JOBM_getJobAttribute(QuorvelSession* j, const char* jobId, const char* name,
                                    char** value, int /*reserved*/) {
    return Guard([&] {
        if (!value) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *value = nullptr;
        if (!jobId || !name) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(j, Kind::Job, [&](SubSession& sub) {
            pb::JobAttributeRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_job_id(jobId);
            request.set_name(name);
            pb::TextReply reply;
            // A missing attribute leaves *value NULL; a present one is handed out through
            // HandOutText for the caller to free.
            return HandOutText(Call(*sub.connection, &Stub::JobmGetJobAttribute, request, &reply),
                               reply, value);
        });
    });
}

extern "C" int JOBM_setJobAttribute(QuorvelSession* j, const char* jobId, const char* name,
                                    const char* value, int /*reserved*/) {
    return Guard([&] {
        // value is required, so this call cannot send an attribute without a value.
        if (!jobId || !name || !value) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(j, Kind::Job, [&](SubSession& sub) {
            pb::JobAttributeRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_job_id(jobId);
            request.set_name(name);
            request.set_value(value);
            pb::Status reply;
            return Call(*sub.connection, &Stub::JobmSetJobAttribute, request, &reply);
        });
    });
}

extern "C" int JOBM_performAction(QuorvelSession* j, const char* const* jobIds, int count,
                                  int action, int /*reserved*/) {
    return Guard([&] {
        // An empty list is refused rather than sent, and every id must be non-null before the
        // request is built.
        if (!jobIds || count <= 0) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        for (int i = 0; i < count; ++i) {
            if (!jobIds[i]) {
                return QUORVEL_INVALID_ARGUMENT;
            }
        }
        return WithSub(j, Kind::Job, [&](SubSession& sub) {
            pb::JobActionRequest request;
            *request.mutable_session() = RefOf(sub);
            for (int i = 0; i < count; ++i) {
                request.add_job_ids(jobIds[i]);
            }
            // action is passed on as an int without a check here; the QUORVEL_ACTION_ constants
            // equal the protocol's job actions.
            request.set_action(action);
            pb::Status reply;
            return Call(*sub.connection, &Stub::JobmPerformAction, request, &reply);
        });
    });
}
