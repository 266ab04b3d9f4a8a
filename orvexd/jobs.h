// The server's jobs and their progress. Time is passed in (milliseconds of a
// monotonic clock) so that the lifecycle is driven the same way by the server's
// worker and by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvexd/profile.h"
#include "protocol/status.h"

namespace orvexd {

using ::orvex::protocol::StatusCode;

struct Job {
    std::string id;
    std::string queue;
    std::string document;
    std::string user;
    std::map<std::string, std::string> attributes;
    bool held = false;
    bool processing = false;  // going through the processing statuses
    int64_t startMs = 0;      // when processing started
    bool neverFinish = false;
    bool installed = false;
    bool installFailed = false;  // set by the install function: the patch is not on the server
    std::string fixedStatus;     // status of a job that does not progress (from the profile)
    std::string dataPath;        // received data, removed once the job is installed or deleted
};

// The lifecycle a job on a hold queue goes through: "held" until processed.
bool IsHoldQueue(const std::string& queue);

class JobTable {
public:
    // install(job) is called once per job when its ripping ends (or it reaches
    // its last status when the profile has no "ripping" step). It sets
    // job.installFailed when the patch could not be installed: such a job
    // stays, with status "install failed", even when marked for deletion.
    using InstallFn = std::function<void(Job&)>;

    JobTable(std::vector<ProcessingStep> steps, InstallFn install);

    void AddProfileJob(const ProfileJob& job);
    std::string NextId();  // reserves an identifier for a job being received
    // Attributes set while the job was received (the client marks a job before
    // it closes the download) carry over.
    void Commit(Job job, int64_t nowMs);
    // A job that was being received and is discarded leaves no trace.
    void Abandon(const std::string& id);

    // Applies every transition due at nowMs (install, delete when done ripping).
    void Advance(int64_t nowMs);

    bool Exists(const std::string& id) const;
    bool InstallFailed(const std::string& id) const;
    std::optional<std::string> Status(const std::string& id, int64_t nowMs);
    // kOk, kNoSuchJob, kNoSuchKey (no such attribute).
    StatusCode Attribute(const std::string& id, const std::string& name, int64_t nowMs,
                         std::string* value);
    // kOk, kNoSuchJob, kInvalidArgument (an attribute only the server sets).
    StatusCode SetAttribute(const std::string& id, const std::string& name,
                            const std::string& value);
    // kOk, kNoSuchJob, or kFailure when the job is not held.
    StatusCode Process(const std::string& id, int64_t nowMs);
    bool Delete(const std::string& id);
    std::vector<std::string> Ids() const;  // in identifier order
    size_t Count() const { return jobs_.size(); }

private:
    std::string StatusAt(const Job& job, int64_t nowMs) const;
    int64_t InstallPointMs() const;  // after start
    struct IdLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Map = std::map<std::string, Job, IdLess>;
    void Remove(Map::iterator it);

    std::vector<ProcessingStep> steps_;
    InstallFn install_;
    Map jobs_;
    // Jobs still being received: their identifiers and the attributes set so far.
    std::map<std::string, std::map<std::string, std::string>, IdLess> receiving_;
    uint64_t nextId_ = 1;
};

}  // namespace orvexd
