#include "server/connection.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>

#include <functional>
#include <new>

#include "core/log.h"
#include "platform/clock.h"
#include "quorvel/quorvel.h"
#include "server/library_status.h"
#include "server/server_facts.h"

namespace {

constexpr const char* kAppName = "VadarAV";
constexpr const char* kAdministratorsGroup = "Administrators";
constexpr int kRetryStepSeconds = kConnectRetryPauseMs / 1000;

// Closes the authentication sub-session whether or not it was opened.
class AuthSessionCloser {
public:
    explicit AuthSessionCloser(QuorvelSession* session) : session_(session) {}
    ~AuthSessionCloser() { AUTH_closeSession(session_, 0); }
    AuthSessionCloser(const AuthSessionCloser&) = delete;
    AuthSessionCloser& operator=(const AuthSessionCloser&) = delete;

private:
    QuorvelSession* session_;
};

// One connect call on either road; repeated by a silent run until the server
// answers or the time-out is used up.
int RetryConnect(const std::function<int()>& connect, bool localRoad, int timeoutMinutes) {
    const int limit = timeoutMinutes * 60;
    if (localRoad) {
        WriteLog("ConnectToServer: trying OXRM_connect ... Max Timeout = %d\n", limit);
    } else {
        WriteLog("ConnectToServer: trying OXRM_connect2 ...Max Timeout = %d\n", limit);
    }
    int attempt = 1;
    int elapsed = 0;
    int status = QUORVEL_FAILURE;
    for (;;) {
        status = connect();
        if (status == QUORVEL_OK) {
            break;
        }
        if (localRoad) {
            WriteLog("ConnectToServer: trying OXRM_connect ... %d times\n", attempt);
            platform::SleepMs(kConnectRetryPauseMs);
        } else {
            platform::SleepMs(kConnectRetryPauseMs);
            WriteLog("ConnectToServer: trying OXRM_connect2 ...%d times\n", attempt);
        }
        elapsed += kRetryStepSeconds;
        if (elapsed >= limit) {
            break;
        }
        ++attempt;
    }
    WriteLog("ConnectToServer: Total Time elapsed %d sec\n", elapsed);
    return status;
}

int ConnectLocal(ServerSession& session, RunMode runMode) {
    void* area = session.localConnectionArea;
    const char* host = session.hostName.c_str();
    int status;
    if (runMode == Silent) {
        status = RetryConnect([&] { return OXRM_connect(host, -1, 1, area, 0); }, true,
                              session.connectTimeoutMinutes);
    } else {
        status = OXRM_connect(host, -1, 2, area, 0);
    }
    if (status == QUORVEL_OK) {
        session.connection = area;
        status = JOBM_openSession(session.connection, &session.jobSession, 0);
    }
    return status;
}

int ConnectRemote(ServerSession& session, RunMode runMode, int32_t& isAdministrator) {
    const char* host = session.hostName.c_str();
    QuorvelConnection c = nullptr;
    auto connect = [&] {
        return OXRM_connect2(host, kAppName, kAppName, kApplicationKey, -1, 1, &c, 0);
    };
    int status =
        runMode == Silent ? RetryConnect(connect, false, session.connectTimeoutMinutes) : connect();
    if (status != QUORVEL_OK) {
        return status;
    }
    status = AuthenticateUser(c, session, isAdministrator);
    if (status == QUORVEL_NO_USER_AUTHENTICATION) {
        // The server knows no users: log on through the plain road instead.
        INIT_disconnect(c, 0);
        c = nullptr;
        status = INIT_connect(host, session.userName.c_str(), session.password.c_str(), "", "",
                              "trpc", -1, -1, -1, -1, 0, &c, 0);
        if (status != QUORVEL_OK && c != nullptr) {
            INIT_disconnect(c, 0);
            c = nullptr;
        }
        if (session.userName == "admin") {
            isAdministrator = 1;
        }
    } else if (status != QUORVEL_OK) {
        // Not recorded in the session, so nobody else would ever close it.
        INIT_disconnect(c, 0);
        return status;
    }
    if (status == QUORVEL_OK) {
        session.connection = c;
        status = JOBM_openSession(c, &session.jobSession, 0);
    }
    return status;
}

}  // namespace

Status ConnectToServer(ServerSession& session, RunMode runMode) {
    if (session.hostName.empty() || session.userName.empty()) {
        return Status::InvalidArgument;
    }
    int32_t isAdministrator = 1;
    const int status = session.localConnection ? ConnectLocal(session, runMode)
                                               : ConnectRemote(session, runMode, isAdministrator);
    switch (MapLibraryStatus(status)) {
        case Status::Success:
            return isAdministrator == 1 ? Status::Success : Status::NotAdministrator;
        case Status::AccessDenied:
            return Status::AccessDenied;
        default:
            return Status::NoConnection;
    }
}

int AuthenticateUser(QuorvelConnection connection, ServerSession& session,
                     int32_t& isAdministrator) {
    isAdministrator = 0;
    int32_t authId = 0;
    int32_t authKind = 1;
    int status = AUTH_getAuthIDEx(connection, session.userName.c_str(), session.domainName.c_str(),
                                  1, 0, &authId, &authKind, 1);
    if (status != QUORVEL_OK) {
        return status;
    }
    status = AUTH_verifyPasswordUTF8(connection, authId, session.password.c_str(), 0);
    if (status != QUORVEL_OK) {
        return status;
    }
    QuorvelSession authSession{};
    AuthSessionCloser closer(&authSession);
    status = AUTH_openSession(connection, &authSession, 0);
    if (status == QUORVEL_OK) {
        int count = 0;
        status = AUTH_list(&authSession, authId, authKind, kAdministratorsGroup, 2, 0, &count, 0);
        if (count > 0) {
            isAdministrator = 1;
        }
    }
    return status;
}

Status DoServerConnection(PatchContext& context) {
    ServerSession& session = *context.server;
    // A process that holds a password is kept out of core dumps.
    if (!session.password.empty()) {
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
    // Logging on again (the wizard's Back, then Next) replaces the earlier
    // connection instead of leaking it, and the lists are gathered anew.
    CloseServerConnection(&session);
    session.logicalPrinters.clear();
    session.installedPatches.clear();
    Status code = Status::Success;
    try {
        const struct {
            const char* name;
            std::function<Status()> run;
        } steps[] = {
            {"ConnectToServer", [&] { return ConnectToServer(session, context.runMode); }},
            {"GetQuorvelServerInfo", [&] { return GetQuorvelServerInfo(session); }},
            {"GetQuorvelServerLPInfo", [&] { return GetQuorvelServerLPInfo(session); }},
            {"GetQuorvelServerCodebaseInfo", [&] { return GetQuorvelServerCodebaseInfo(context); }},
            {"GetQuorvelServerProductID", [&] { return GetQuorvelServerProductID(context); }},
            {"GetPCFileName", [&] { return GetPCFileName(session); }},
            {"GetQuorvelServerPatchInfo", [&] { return GetQuorvelServerPatchInfo(session); }},
        };
        for (const auto& step : steps) {
            code = step.run();
            WriteLog("DoServerConnection: %s %d\n", step.name, Code(code));
            if (!Ok(code)) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        code = Status::OutOfMemory;
    }
    if (!Ok(code)) {
        WriteLog("DoServerConnection: Error Disconnecting\n");
        CloseServerConnection(&session);
    }
    WriteLog("DoServerConnection: %d\n", Code(code));
    // A silent run logs on exactly once (the retries are inside), so whatever
    // the outcome the password is not needed again. The wizard's logon page
    // may log on again after Back and keeps the password for that.
    if (context.runMode == Silent) {
        ForgetPassword(session);
    }
    return code;
}

void ForgetPassword(ServerSession& session) {
    std::string& password = session.password;
    password.resize(password.capacity());
    OPENSSL_cleanse(password.data(), password.size());
    password.clear();
}

void CloseServerConnection(ServerSession* session) {
    if (session == nullptr || session->connection == nullptr) {
        return;
    }
    JOBM_closeSession(&session->jobSession, 0);
    session->jobSession = QuorvelSession{};
    if (session->localConnection) {
        INIT_disconnectFromServer(session->connection, 0);
    } else {
        INIT_disconnect(session->connection, 0);
    }
    session->connection = nullptr;
}
