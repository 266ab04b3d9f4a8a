// What the program learns about the server after logon, and the two gates
// (system version, product) that refuse an unsuitable server.
#pragma once

#include <string>

#include "core/context.h"
#include "core/server_session.h"
#include "core/status.h"

namespace server {

Status GetQuorvelServerInfo(ServerSession& session);                 // 0, 9
Status GetQuorvelServerLPInfo(ServerSession& session);               // 0, 10
Status GetQuorvelServerCodebaseInfo(PatchContext& context);          // 0, 6
Status GetQuorvelServerProductID(PatchContext& context);             // 0, 5, 6, 7
Status GetPCFileName(ServerSession& session);                        // 0, 1
Status GetQuorvelServerPatchInfo(ServerSession& session);            // 0, 7, 8
Status GetPatchInfoPath(ServerSession& session, std::string& path);  // 0, 1
// Appends the identifiers of an installed-patch file; 1 when text is missing.
Status ParsePatchInfo(ServerSession* session, const char* text);

}  // namespace server
