// Following a sent job until the server has processed it; restarting the
// server afterwards.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "core/server_session.h"
#include "core/status.h"

namespace transfer {

inline constexpr int kJobPollIntervalMs = 500;
// A job still not finished after this long is given up.
inline constexpr int64_t kJobFollowUpLimitMs = 60LL * 60 * 1000;

// Whether the server has processed the job ("done printing", "waiting to
// print", or no such job any more).
tl::expected<bool, Status> GetProgressInfo(ServerSession& session, const std::string& jobId);
Status ProcessJobInHoldQueue(ServerSession& session, const std::string& jobId);
Status DeleteOrvexJob(ServerSession& session, const std::string& jobId);
// Whether no job of the server is being processed.
tl::expected<bool, Status> CheckProcessingJobs(ServerSession& session);
// The server's answer to the call. The server goes away either way, so no
// caller changes course on it; only a report says whether it was accepted.
Status RestartServer(ServerSession& session);
Status RebootServer(ServerSession& session);

}  // namespace transfer
