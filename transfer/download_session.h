// Sending a patch to the server as a print job on the best-suited queue.
#pragma once

#include <cstdint>
#include <string>

#include "server/server_session.h"

// Name ends with keyword (ignoring case) and is at least two characters longer.
bool EndsWithKeyword(const char* name, const char* keyword);
int QuorvelDownloadOpenSessionEx(ServerSession& session, const std::string& patchId);
int QuorvelDownloadSendData(ServerSession& session, const void* buffer, int32_t length);
int QuorvelDownloadCancel(ServerSession& session);
// Fetches the job identifier, then closes the session (the job is committed).
int QuorvelDownloadCloseSession(ServerSession& session, std::string& jobId);
// Marks the open session's job "delete when done ripping" (wizard runs).
int QuorvelDownloadSetJobAttr(ServerSession& session);
