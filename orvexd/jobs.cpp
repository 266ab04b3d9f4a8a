/*
 * Keeps the server's jobs in a map ordered by IdLess, plus a map of identifiers reserved by NextId
 * whose data is still being received, with the attributes set before Commit. A job's status is not
 * stored: StatusAt computes it from the processing steps and the time since startMs, and every
 * caller passes nowMs in. Time-driven changes happen only in Advance. Once a processing job passes
 * InstallPointMs, Advance removes its data file, hands it to install_ and may erase it. Status,
 * Attribute, Process and Commit call Advance, so their answers include every transition due at
 * nowMs.
 */
#include "orvexd/jobs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

namespace orvexd {
namespace {

// Casts to unsigned char first, since std::tolower on a negative char value is undefined.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// An empty string is not all digits, so it sorts with the non-numeric identifiers.
bool AllDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Rounds to the nearest millisecond: 2.5 seconds gives 2500.
int64_t Ms(double seconds) {
    return static_cast<int64_t>(std::llround(seconds * 1000.0));
}

}  // namespace

// Case-insensitive suffix match: "HOLD" and "Print Hold" both count.
bool IsHoldQueue(const std::string& queue) {
    std::string q = Lower(queue);
    return q.ends_with("hold");
}

// Numeric identifiers come before all others, and among them the shorter is smaller, so "9" < "10"
// < "100" as numbers would be; non-numeric ones compare as plain strings, e.g. "42" < "a1" < "b".
bool JobTable::IdLess::operator()(const std::string& a, const std::string& b) const {
    bool da = AllDigits(a), db = AllDigits(b);
    if (da != db) {
        return da;
    }
    if (da && a.size() != b.size()) {
        return a.size() < b.size();
    }
    return a < b;
}

JobTable::JobTable(std::vector<ProcessingStep> steps, InstallFn install)
    : steps_(std::move(steps)), install_(std::move(install)) {
    // With no steps, one zero-second step keeps front() and back() valid and puts the install
    // point at 0 ms.
    if (steps_.empty()) {
        steps_.push_back({"done printing", 0});
    }
}

void JobTable::AddProfileJob(const ProfileJob& pj) {
    // A profile job is neither held nor processing and counts as installed, so StatusAt gives
    // fixedStatus and Advance skips it.
    Job job;
    job.id = pj.id;
    job.queue = pj.queue;
    job.document = pj.name;
    job.fixedStatus = pj.status;
    job.installed = true;  // was there before this server started
    // The 18-digit cap keeps std::stoull and the +1 inside uint64_t; profile id "41" makes the
    // next reserved id at least "42".
    if (AllDigits(pj.id) && pj.id.size() <= 18) {
        nextId_ = std::max<uint64_t>(nextId_, std::stoull(pj.id) + 1);
    }
    jobs_[job.id] = std::move(job);
}

std::string JobTable::NextId() {
    std::string id = std::to_string(nextId_++);
    // An empty attribute map, so SetAttribute accepts the id before Commit.
    receiving_[id];
    return id;
}

void JobTable::Commit(Job job, int64_t nowMs) {
    if (auto pending = receiving_.find(job.id); pending != receiving_.end()) {
        // std::map::merge moves only keys the job lacks, so the committed job's own value wins
        // over one set while receiving.
        job.attributes.merge(pending->second);
        receiving_.erase(pending);
    }
    job.held = IsHoldQueue(job.queue);
    job.processing = !job.held;
    job.startMs = nowMs;
    std::string id = job.id;
    jobs_[id] = std::move(job);
    // Advancing at once installs the job within this call when the install point is 0 ms.
    Advance(nowMs);
}

int64_t JobTable::InstallPointMs() const {
    int64_t cum = 0;
    for (size_t i = 0; i < steps_.size(); ++i) {
        // Case-insensitive; with spooling 2 s, ripping 3 s, printing 5 s the point is 2000 + 3000
        // = 5000 ms.
        if (Lower(steps_[i].status) == "ripping") {
            return cum + Ms(steps_[i].seconds);
        }
        // The last step's seconds are never added, so without ripping the point is where the last
        // status begins: steps of 2 s and 3 s give 2000 ms.
        if (i + 1 < steps_.size()) {
            cum += Ms(steps_[i].seconds);
        }
    }
    return cum;  // start of the last status
}

std::string JobTable::StatusAt(const Job& job, int64_t nowMs) const {
    // Held outranks install failed, which outranks a fixed status, then neverFinish, then elapsed
    // time.
    if (job.held) {
        return "held";
    }
    if (job.installFailed) {
        return "install failed";
    }
    if (!job.processing) {
        return job.fixedStatus;
    }
    if (job.neverFinish) {
        return steps_.size() > 1 ? steps_.front().status : "spooling";
    }
    int64_t elapsed = nowMs - job.startMs;
    int64_t cum = 0;
    // Each step but the last ends at the running sum. With steps of 2 s, 3 s and 5 s and 4500 ms
    // elapsed, 4500 is not below 2000 but is below 5000, giving the second status. From 5000 ms
    // on, the last status holds for good.
    for (size_t i = 0; i + 1 < steps_.size(); ++i) {
        cum += Ms(steps_[i].seconds);
        if (elapsed < cum) {
            return steps_[i].status;
        }
    }
    return steps_.back().status;
}

void JobTable::Remove(Map::iterator it) {
    if (!it->second.dataPath.empty()) {
        std::error_code ec;
        // Removal errors go into ec and are ignored, so the job is erased even when the file is
        // already gone.
        std::filesystem::remove(it->second.dataPath, ec);
    }
    jobs_.erase(it);
}

void JobTable::Advance(int64_t nowMs) {
    const int64_t point = InstallPointMs();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        Job& job = it->second;
        // Held and profile jobs are skipped, as are jobs still short of the install point.
        if (!job.processing || job.installed || job.neverFinish || nowMs - job.startMs < point) {
            ++it;
            continue;
        }
        // Set before install_ runs, so no later Advance installs this job again.
        job.installed = true;
        // The server keeps no spool data once the job is ripped.
        if (!job.dataPath.empty()) {
            std::error_code ec;
            std::filesystem::remove(job.dataPath, ec);
            job.dataPath.clear();
        }
        if (install_) {
            install_(job);
        }
        // A job whose patch did not go in stays, so that its failure can be seen.
        auto del = job.attributes.find("delete when done ripping");
        // The key is matched exactly, the value "yes" in any case; the data file is already gone,
        // so a plain erase suffices.
        if (!job.installFailed && del != job.attributes.end() && Lower(del->second) == "yes") {
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

bool JobTable::Exists(const std::string& id) const {
    return jobs_.count(id) != 0;
}

bool JobTable::InstallFailed(const std::string& id) const {
    auto it = jobs_.find(id);
    return it != jobs_.end() && it->second.installFailed;
}

std::optional<std::string> JobTable::Status(const std::string& id, int64_t nowMs) {
    // Advance may have erased the job, which is then reported as absent.
    Advance(nowMs);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return std::nullopt;
    }
    return StatusAt(it->second, nowMs);
}

StatusCode JobTable::Attribute(const std::string& id, const std::string& name, int64_t nowMs,
                               std::string* value) {
    Advance(nowMs);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return StatusCode::kNoSuchJob;
    }
    const Job& job = it->second;
    // Only the derived names are case-insensitive; other names are looked up exactly as given.
    // *value is written only on kOk.
    std::string key = Lower(name);
    if (key == "status") {
        *value = StatusAt(job, nowMs);
    } else if (key == "queue") {
        *value = job.queue;
    } else if (key == "name" || key == "document name") {
        *value = job.document;
    } else if (key == "user") {
        *value = job.user;
    } else {
        auto a = job.attributes.find(name);
        if (a == job.attributes.end()) {
            return StatusCode::kNoSuchKey;
        }
        *value = a->second;
    }
    return StatusCode::kOk;
}

void JobTable::Abandon(const std::string& id) {
    receiving_.erase(id);
}

StatusCode JobTable::SetAttribute(const std::string& id, const std::string& name,
                                  const std::string& value) {
    auto it = jobs_.find(id);
    // A committed job takes precedence over a reservation with the same id. No Advance runs here.
    auto pending = receiving_.find(id);
    if (it == jobs_.end() && pending == receiving_.end()) {
        return StatusCode::kNoSuchJob;
    }
    std::string key = Lower(name);
    // Derived attributes are the server's to say.
    if (key == "status" || key == "queue" || key == "name" || key == "document name" ||
        key == "user") {
        return StatusCode::kInvalidArgument;
    }
    if (it != jobs_.end()) {
        it->second.attributes[name] = value;
    } else {
        pending->second[name] = value;
    }
    return StatusCode::kOk;
}

StatusCode JobTable::Process(const std::string& id, int64_t nowMs) {
    Advance(nowMs);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return StatusCode::kNoSuchJob;
    }
    // A job already processing, or a profile job, gets kFailure.
    if (!it->second.held) {
        return StatusCode::kFailure;
    }
    it->second.held = false;
    it->second.processing = true;
    it->second.startMs = nowMs;
    // Restarts the step clock at nowMs; this Advance installs at once when the point is 0 ms.
    Advance(nowMs);
    return StatusCode::kOk;
}

bool JobTable::Delete(const std::string& id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return false;
    }
    Remove(it);
    return true;
}

std::vector<std::string> JobTable::Ids() const {
    std::vector<std::string> ids;
    ids.reserve(jobs_.size());
    // In IdLess order: numeric identifiers first, in numeric order.
    for (const auto& [id, job] : jobs_) {
        ids.push_back(id);
    }
    return ids;
}

}  // namespace orvexd
