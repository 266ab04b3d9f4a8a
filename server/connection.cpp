#include "server/connection.h"

#include "app/log.h"

// Placeholder until the connection lands: never pretends to connect.
int ConnectToServer(ServerSession&, RunMode) { return 2; }
int AuthenticateUser(QuorvelConnection, ServerSession&, int32_t& isAdministrator) {
    isAdministrator = 0;
    return QUORVEL_FAILURE;
}
int DoServerConnection(PatchContext&) {
    WriteLog("DoServerConnection: not available in this build\n");
    return 2;
}
void CloseServerConnection(ServerSession*) {}
