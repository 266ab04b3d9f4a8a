// Following a sent job until the server has processed it; restarting the
// server afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "server/server_session.h"

inline constexpr int kJobPollIntervalMs = 500;
// A job still not finished after this long is given up.
inline constexpr int64_t kJobFollowUpLimitMs = 60LL * 60 * 1000;

int GetProgressInfo(ServerSession& session, const std::string& jobId, int32_t& finished);
int ProcessJobInHoldQueue(ServerSession& session, const std::string& jobId);
int DeleteOrvexJob(ServerSession& session, const std::string& jobId);
int CheckProcessingJobs(ServerSession& session, int32_t& idle);
int RestartServer(ServerSession& session);
int RebootServer(ServerSession& session);
