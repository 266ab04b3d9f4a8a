// Connecting to the print server and logging on as an administrator.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/server_session.h"
#include "core/status.h"

namespace server {

// Pause between connection attempts of a silent run.
inline constexpr int kConnectRetryPauseMs = 10000;
// The application key the program presents to the server.
inline constexpr const char* kApplicationKey = "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e";

// Success, NoConnection (no connection / library failure), AccessDenied,
// InvalidArgument (host or user empty) or NotAdministrator.
core::Status ConnectToServer(core::ServerSession& session, core::RunMode runMode);
// A raw library status; isAdministrator set from membership of "Administrators".
int AuthenticateUser(QuorvelConnection connection, core::ServerSession& session,
                     int32_t& isAdministrator);
// Connects and gathers the server facts; Success or the status of the first
// failing step.
core::Status DoServerConnection(core::PatchContext& context);
// A silent run's password is wiped from the session afterwards.
// Overwrites the session's password and leaves it empty.
void ForgetPassword(core::ServerSession& session);
// Closes the job sub-session and the connection; none or unconnected is a no-op.
void CloseServerConnection(core::ServerSession* session);

}  // namespace server
