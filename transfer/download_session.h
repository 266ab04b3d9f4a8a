// Sending a patch to the server as a print job on the best-suited queue.
#pragma once

#include <cstdint>
#include <string>

#include "core/server_session.h"
#include "core/status.h"

namespace transfer {

// Name ends with keyword (ignoring case) and is at least two characters longer.
bool EndsWithKeyword(const char* name, const char* keyword);
core::Status QuorvelDownloadOpenSessionEx(core::ServerSession& session, const std::string& patchId);
core::Status QuorvelDownloadSendData(core::ServerSession& session, const void* buffer,
                                     int32_t length);
// Waits until the server has answered every block sent; its refusal shows
// here, before the close, however few blocks there were.
core::Status QuorvelDownloadFlush(core::ServerSession& session);
// The bytes the server has acknowledged taking so far (0 without a session).
uint64_t QuorvelDownloadAcknowledged(core::ServerSession& session);
core::Status QuorvelDownloadCancel(core::ServerSession& session);
// How a close went, and the job it made: the identifier is fetched before
// the close, so it is there (or empty) whatever the close answered.
struct ClosedDownload {
    core::Status status;
    std::string jobId;
};
// Fetches the job identifier, then closes the session (the job is committed).
ClosedDownload QuorvelDownloadCloseSession(core::ServerSession& session);
// Marks the open session's job "delete when done ripping" (wizard runs).
core::Status QuorvelDownloadSetJobAttr(core::ServerSession& session);

}  // namespace transfer
