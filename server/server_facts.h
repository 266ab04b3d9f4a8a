// What the program learns about the server after logon, and the two gates
// (system version, product) that refuse an unsuitable server.
#pragma once

#include <string>

#include "core/context.h"
#include "core/server_session.h"
#include "core/status.h"

namespace server {

core::Status GetQuorvelServerInfo(core::ServerSession& session);                 // 0, 9
core::Status GetQuorvelServerLPInfo(core::ServerSession& session);               // 0, 10
core::Status GetQuorvelServerCodebaseInfo(core::PatchContext& context);          // 0, 6
core::Status GetQuorvelServerProductID(core::PatchContext& context);             // 0, 5, 6, 7
core::Status GetPCFileName(core::ServerSession& session);                        // 0, 1
core::Status GetQuorvelServerPatchInfo(core::ServerSession& session);            // 0, 7, 8
core::Status GetPatchInfoPath(core::ServerSession& session, std::string& path);  // 0, 1
// Appends the identifiers of an installed-patch file; 1 when text is missing.
core::Status ParsePatchInfo(core::ServerSession* session, const char* text);

}  // namespace server
