#include "server/server_facts.h"

int GetQuorvelServerInfo(ServerSession&) { return 9; }
int GetQuorvelServerLPInfo(ServerSession&) { return 10; }
int GetQuorvelServerCodebaseInfo(PatchContext&) { return 6; }
int GetQuorvelServerProductID(PatchContext&) { return 6; }
int GetPCFileName(ServerSession&) { return 1; }
int GetQuorvelServerPatchInfo(ServerSession&) { return 8; }
int GetPatchInfoPath(ServerSession&, std::string& path) {
    path = "/not-scsi0/persist/patchInfo";
    return 1;
}
int ParsePatchInfo(ServerSession*, const char*) { return 1; }
