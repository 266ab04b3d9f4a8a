// Jobs: the job-management calls and the installation of a processed patch.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "orvexd/service.h"
#include "orvexd/service_serve.h"
#include "platform/clock.h"

namespace orvexd {
using nlohmann::json;
using ::orvex::protocol::JobAction;

namespace {

constexpr int kMaxJobsPerCall = 10000;
constexpr int kMaxSelected = 64;

}  // namespace

grpc::Status Service::JobmOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                      pb::SubSessionReply* rep) {
    const CallScope scope(ctx);
    ServeOpenSubSession("JOBM_openSession", *req, Kind::Jobm, rep);
    return grpc::Status::OK;
}

grpc::Status Service::JobmCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                       pb::Status* rep) {
    const CallScope scope(ctx);
    ServeCloseSubSession("JOBM_closeSession", *req, Kind::Jobm, rep);
    return grpc::Status::OK;
}

grpc::Status Service::JobmGetNumJobs(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                     pb::CountReply* rep) {
    const CallScope scope(ctx);
    StatusCode status =
        ServeSession("JOBM_getNumJobs", json::object(), *req, Kind::Jobm, {},
                     [&](SubSession&, Connection&, json& out) {
                         jobs_.Advance(platform::NowMs());
                         rep->set_count(int(std::min<size_t>(jobs_.Count(), INT32_MAX)));
                         out["count"] = rep->count();
                         return StatusCode::kOk;
                     });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::JobmGetJobList(grpc::ServerContext* ctx, const pb::JobListRequest* req,
                                     pb::JobListReply* rep) {
    const CallScope scope(ctx);
    json args = {{"first", req->first()}, {"maxJobs", req->max_jobs()}};
    bool tooLong = req->selected_attributes_size() > kMaxSelected;
    for (const auto& a : req->selected_attributes()) {
        tooLong = tooLong || a.size() > kMaxTextBytes;
    }
    StatusCode status = ServeSession(
        "JOBM_getJobListWithSelectedAttributes", args, req->session(), Kind::Jobm, {},
        [&](SubSession&, Connection&, json& out) {
            if (tooLong || req->first() < 0 || req->max_jobs() < 0) {
                return StatusCode::kInvalidArgument;
            }
            int64_t now = platform::NowMs();
            jobs_.Advance(now);
            auto ids = jobs_.Ids();
            int limit = std::min(req->max_jobs(), kMaxJobsPerCall);
            // The reply is bounded before it is built: every entry carries at
            // least the attribute names asked for.
            constexpr size_t kEntryOverhead = 16;
            size_t perEntry = kEntryOverhead;
            for (const auto& name : req->selected_attributes()) {
                perEntry += name.size() + kEntryOverhead;
            }
            size_t listed = size_t(req->first()) < ids.size()
                                ? std::min(ids.size() - size_t(req->first()), size_t(limit))
                                : 0;
            if (listed * perEntry > kMaxReplyBytes) {
                out["error"] = "reply too large";
                return StatusCode::kFailure;
            }
            size_t replyBytes = 0;
            for (size_t i = size_t(req->first()); i < ids.size() && rep->jobs_size() < limit; ++i) {
                replyBytes += perEntry + ids[i].size();
                if (replyBytes > kMaxReplyBytes) {
                    out["error"] = "reply too large";
                    return StatusCode::kFailure;
                }
                pb::JobEntry* entry = rep->add_jobs();
                entry->set_job_id(ids[i]);
                entry->set_has_attributes(true);
                for (const auto& name : req->selected_attributes()) {
                    pb::Attribute* a = entry->add_attributes();
                    a->set_name(name);
                    std::string value;
                    if (jobs_.Attribute(ids[i], name, now, &value) == StatusCode::kOk) {
                        replyBytes += value.size();
                        if (replyBytes > kMaxReplyBytes) {
                            out["error"] = "reply too large";
                            return StatusCode::kFailure;
                        }
                        a->set_has_value(true);
                        a->set_value(value);
                    }
                }
            }
            out["count"] = rep->jobs_size();
            return StatusCode::kOk;
        });
    rep->set_status(ToWire(status));
    if (status != StatusCode::kOk) {
        rep->clear_jobs();
    }
    return grpc::Status::OK;
}

grpc::Status Service::JobmGetJobAttribute(grpc::ServerContext* ctx,
                                          const pb::JobAttributeRequest* req, pb::TextReply* rep) {
    const CallScope scope(ctx);
    json args = {{"job", req->job_id()}, {"name", req->name()}};
    StatusCode status = ServeSession(
        "JOBM_getJobAttribute", args, req->session(), Kind::Jobm, {&req->job_id(), &req->name()},
        [&](SubSession&, Connection&, json& out) {
            std::string value;
            StatusCode found =
                jobs_.Attribute(req->job_id(), req->name(), platform::NowMs(), &value);
            if (found != StatusCode::kOk) {
                return found;
            }
            // The client takes a failed status query as a failed job; a
            // status text alone would keep it polling.
            if (EqualNoCase(req->name(), "status") && jobs_.InstallFailed(req->job_id())) {
                out["value"] = value;
                return StatusCode::kFailure;
            }
            rep->set_has_value(true);
            rep->set_value(value);
            out["value"] = value;
            return StatusCode::kOk;
        });
    rep->set_status(ToWire(status));
    if (status != StatusCode::kOk) {
        rep->clear_value();
        rep->set_has_value(false);
    }
    return grpc::Status::OK;
}

grpc::Status Service::JobmSetJobAttribute(grpc::ServerContext* ctx,
                                          const pb::JobAttributeRequest* req, pb::Status* rep) {
    const CallScope scope(ctx);
    json args = {{"job", req->job_id()}, {"name", req->name()}, {"value", req->value()}};
    StatusCode status = ServeSession(
        "JOBM_setJobAttribute", args, req->session(), Kind::Jobm,
        {&req->job_id(), &req->name(), &req->value()}, [&](SubSession&, Connection&, json&) {
            jobs_.Advance(platform::NowMs());
            return jobs_.SetAttribute(req->job_id(), req->name(), req->value());
        });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::JobmPerformAction(grpc::ServerContext* ctx, const pb::JobActionRequest* req,
                                        pb::Status* rep) {
    const CallScope scope(ctx);
    bool bad = req->job_ids_size() == 0 || req->job_ids_size() > kMaxJobsPerCall;
    json ids = json::array();
    for (const auto& id : req->job_ids()) {
        bad = bad || id.size() > kMaxTextBytes;
        if (!bad) {
            ids.push_back(id);
        }
    }
    json args = {{"jobs", ids}, {"action", req->action()}};
    const bool process = req->action() == ToWire(JobAction::kProcess);
    const bool remove = req->action() == ToWire(JobAction::kDelete);
    StatusCode status = ServeSession("JOBM_performAction", args, req->session(), Kind::Jobm, {},
                                     [&](SubSession&, Connection&, json&) {
                                         if (bad || (!process && !remove)) {
                                             return StatusCode::kInvalidArgument;
                                         }
                                         int64_t now = platform::NowMs();
                                         jobs_.Advance(now);
                                         for (const auto& id : req->job_ids()) {
                                             if (!jobs_.Exists(id)) {
                                                 return StatusCode::kNoSuchJob;
                                             }
                                         }
                                         StatusCode result = StatusCode::kOk;
                                         for (const auto& id : req->job_ids()) {
                                             if (remove) {
                                                 jobs_.Delete(id);
                                             } else if (StatusCode st = jobs_.Process(id, now);
                                                        st != StatusCode::kOk) {
                                                 result = st;
                                             }
                                         }
                                         return result;
                                     });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

// Installing a patch --------------------------------------------------------------------

std::string Service::PatchFilePath() const {
    auto it = profile_.attributes.find("PATCHFILENAME");
    if (it == profile_.attributes.end() || it->second.empty()) {
        return "/not-scsi0/persist/patchInfo";
    }
    std::string path = it->second;
    if (StartsWith(path, "/scsi0/")) {
        path = "/not-scsi0/" + path.substr(std::string_view("/scsi0/").size());
    }
    return path;
}

void Service::Install(Job& job) {
    std::string path = PatchFilePath();
    std::string error;
    StatusCode status = files_.AppendLine(path, job.document, &error);
    json entry = {{"call", "install"},
                  {"jobId", job.id},
                  {"document", job.document},
                  {"path", path},
                  {"status", ToWire(status)}};
    if (status != StatusCode::kOk) {
        job.installFailed = true;
        entry["error"] = error;
        std::fprintf(stderr, "orvexd: job %s: install failed: %s\n", job.id.c_str(), error.c_str());
    }
    Record(std::move(entry));
}

}  // namespace orvexd
