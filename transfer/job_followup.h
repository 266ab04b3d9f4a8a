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
tl::expected<bool, core::Status> GetProgressInfo(core::ServerSession& session,
                                                 const std::string& jobId);
core::Status ProcessJobInHoldQueue(core::ServerSession& session, const std::string& jobId);
core::Status DeleteOrvexJob(core::ServerSession& session, const std::string& jobId);
// Whether no job of the server is being processed.
tl::expected<bool, core::Status> CheckProcessingJobs(core::ServerSession& session);
// The server's answer to the call. The server goes away either way, so no
// caller changes course on it; only a report says whether it was accepted.
core::Status RestartServer(core::ServerSession& session);
core::Status RebootServer(core::ServerSession& session);

}  // namespace transfer
