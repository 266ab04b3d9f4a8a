// What the program learns about the server after logon, and the two gates
// (system version, product) that refuse an unsuitable server.
#pragma once

#include <string>

#include "core/context.h"

int GetQuorvelServerInfo(ServerSession& session);                 // 0, 9
int GetQuorvelServerLPInfo(ServerSession& session);               // 0, 10
int GetQuorvelServerCodebaseInfo(PatchContext& context);          // 0, 6
int GetQuorvelServerProductID(PatchContext& context);             // 0, 5, 6, 7
int GetPCFileName(ServerSession& session);                        // 0, 1
int GetQuorvelServerPatchInfo(ServerSession& session);            // 0, 7, 8
int GetPatchInfoPath(ServerSession& session, std::string& path);  // 0, 1
// Appends the identifiers of an installed-patch file; 1 when text is missing.
int ParsePatchInfo(ServerSession* session, const char* text);
