/*
 * Logs on to the print server for one PatchContext and gathers the server facts the later steps
 * read. DoServerConnection first ends any earlier connection, then runs a fixed list of steps in
 * order and stops at the first one that does not return Ok. ConnectToServer takes one of two
 * roads: the local road fills the session's own connection area through OXRM_connect, and the
 * remote road uses OXRM_connect2 plus user authentication, falling back to INIT_connect when the
 * server has no users. In silent runs, RetryConnect repeats the connect. A failure becomes a
 * Refusal built from the thread's last connect cause.
 */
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

namespace server {

using core::Code;
using core::Ok;
using core::PatchContext;
using core::Refusal;
using core::RunMode;
using core::ServerSession;
using core::Status;
using core::WriteLog;

namespace {

// Passed as both the application name and the application user to OXRM_connect2.
constexpr const char* kAppName = "VadarAV";
constexpr const char* kAdministratorsGroup = "Administrators";
// Integer division truncates here: a 2500 ms pause would count as 2 seconds of the time-out.
constexpr int kRetryStepSeconds = kConnectRetryPauseMs / 1000;

// Closes the authentication sub-session whether or not it was opened.
class AuthSessionCloser {
public:
    explicit AuthSessionCloser(QuorvelSession* session) : session_(session) {}
    // The status is ignored, so a block whose open failed only yields a discarded error here.
    ~AuthSessionCloser() { AUTH_closeSession(session_, 0); }
    AuthSessionCloser(const AuthSessionCloser&) = delete;
    AuthSessionCloser& operator=(const AuthSessionCloser&) = delete;

private:
    QuorvelSession* session_;
};

struct CauseName {
    int cause;
    const char* name;
};
// Report names for the connect causes. A cause missing from the table keeps the name
// "unreachable". ACCESS_DENIED matches the "logon-refused" that DoServerConnection uses for
// Status::AccessDenied.
constexpr CauseName kCauseNames[] = {
    {QUORVEL_CAUSE_REFUSED, "refused"},
    {QUORVEL_CAUSE_TIMED_OUT, "timed-out"},
    {QUORVEL_CAUSE_NAME_NOT_FOUND, "name-not-found"},
    {QUORVEL_CAUSE_TLS_VERIFY, "tls-verify"},
    {QUORVEL_CAUSE_TLS_HOST_NAME, "tls-host-name"},
    {QUORVEL_CAUSE_TLS_ON_PLAIN, "tls-on-plain"},
    {QUORVEL_CAUSE_PLAIN_ON_TLS, "plain-on-tls"},
    {QUORVEL_CAUSE_TLS_FILES, "tls-files"},
    {QUORVEL_CAUSE_TLS, "tls"},
    {QUORVEL_CAUSE_UNREACHABLE, "unreachable"},
    {QUORVEL_CAUSE_PROTOCOL, "protocol"},
    {QUORVEL_CAUSE_ACCESS_DENIED, "logon-refused"},
    {QUORVEL_CAUSE_INVALID_HOST, "usage"},
};

// A cause that trying again cannot remove: a certificate, a file or the
// road chosen does not change in ten seconds.
bool Lasting(int cause) {
    // REFUSED, TIMED_OUT, NAME_NOT_FOUND, UNREACHABLE, PROTOCOL and ACCESS_DENIED fall to the
    // default and are tried again.
    switch (cause) {
        case QUORVEL_CAUSE_TLS_VERIFY:
        case QUORVEL_CAUSE_TLS_HOST_NAME:
        case QUORVEL_CAUSE_TLS_ON_PLAIN:
        case QUORVEL_CAUSE_PLAIN_ON_TLS:
        case QUORVEL_CAUSE_TLS_FILES:
        case QUORVEL_CAUSE_TLS:
        case QUORVEL_CAUSE_INVALID_HOST:
            return true;
        default:
            return false;
    }
}

int LastCause() {
    int cause = QUORVEL_CAUSE_NONE;
    // If the call fails, cause stays NONE. Lasting treats NONE as not lasting, so RetryConnect
    // keeps trying.
    static_cast<void>(quorvel_lastConnectCause(&cause, nullptr));  // NONE when it cannot say
    return cause;
}

// Why the latest connect of this thread failed, for the report and stderr.
Refusal ConnectRefusal(const ServerSession& session) {
    int cause = QUORVEL_CAUSE_NONE;
    char* rawText = nullptr;
    // quorvel_free is called even when rawText is still null; that pointer is then passed to free,
    // which accepts null.
    if (quorvel_lastConnectCause(&cause, &rawText) != QUORVEL_OK || cause == QUORVEL_CAUSE_NONE) {
        quorvel_free(rawText);
        return Refusal{"unreachable", "", session.hostName, "no connection to " + session.hostName};
    }
    std::string text = rawText != nullptr ? rawText : "";
    quorvel_free(rawText);
    const char* name = "unreachable";
    // The loop does not stop at a match. Each cause appears once in the table, so the only match
    // is also the last.
    for (const CauseName& known : kCauseNames) {
        if (known.cause == cause) {
            name = known.name;
        }
    }
    return Refusal{name, "", session.hostName, std::move(text)};
}

// One connect call on either road; repeated by a silent run until the server
// answers, the time-out is used up, or the cause is one that stays.
int RetryConnect(const std::function<int()>& connect, bool localRoad, int timeoutMinutes) {
    // limit is in seconds, and elapsed counts only the pauses, not the time the connect calls
    // take. With a 10 s step and timeoutMinutes 2, limit is 120, the loop breaks after the 12th
    // pause, and the status of the 12th call is returned.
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
        if (status == QUORVEL_OK || Lasting(LastCause())) {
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

// On success the area's address becomes session.connection, so every later call passes the area as
// the handle. A failing JOBM_openSession still leaves the connection recorded, so
// CloseServerConnection can end it.
int ConnectLocal(ServerSession& session, RunMode runMode) {
    void* area = session.localConnectionArea;
    const char* host = session.hostName.c_str();
    int status;
    if (runMode == RunMode::Silent) {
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

// The lambda captures c by reference, so each attempt writes the same handle. AuthenticateUser
// first sets isAdministrator to 0. On the INIT_connect road, only the user "admin" is set back to
// 1, whatever the status, so any other user comes out as NotAdministrator.
int ConnectRemote(ServerSession& session, RunMode runMode, int32_t& isAdministrator) {
    const char* host = session.hostName.c_str();
    QuorvelConnection c = nullptr;
    auto connect = [&] {
        return OXRM_connect2(host, kAppName, kAppName, kApplicationKey, -1, 1, &c, 0);
    };
    int status = runMode == RunMode::Silent
                     ? RetryConnect(connect, false, session.connectTimeoutMinutes)
                     : connect();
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

// isAdministrator starts at 1, so the local road, which runs no authentication, counts as an
// administrator logon. Every status that MapLibraryStatus turns into neither Success nor
// AccessDenied ends as NoConnection.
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

// The trailing 1 is the reserved value the header asks for with AUTH_getAuthIDEx. authKind is sent
// as 1 and may come back changed, and it is passed on to AUTH_list. The user counts as an
// administrator only when the list call reports count above 0. The list call's own status is still
// what is returned.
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

// ConnectToServer must run first, since every later step uses the session's connection. A
// bad_alloc thrown by any step ends the list as OutOfMemory. Without the CloseServerConnection
// call, a second logon would leave the first connection open.
Status DoServerConnection(PatchContext& context) {
    ServerSession& session = *context.server;
    // A process that holds a password is kept out of core dumps.
    if (!session.password.empty()) {
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
    // Logging on again (the wizard's Back, then Next) replaces the earlier
    // connection instead of leaking it, and the lists are gathered anew.
    CloseServerConnection(&session);
    context.stopReason = Refusal{};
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
    // A step that set its own stopReason keeps it. NoConnection from a later step also goes to
    // ConnectRefusal, but after a successful connect the cause is NONE, so the report falls back
    // to the generic "no connection" text.
    if (context.stopReason.check.empty()) {
        const std::string& user = session.userName;
        switch (code) {
            case Status::NoConnection:
                context.stopReason = ConnectRefusal(session);
                break;
            case Status::AccessDenied:
                context.stopReason =
                    Refusal{"logon-refused", user, "",
                            "the server refused the logon of user " + user +
                                " (wrong user name or password, or the application key)"};
                break;
            case Status::NotAdministrator:
                context.stopReason =
                    Refusal{"not-administrator", user, "",
                            "user " + user + " is not in the server's Administrators group"};
                break;
            default:
                break;
        }
    }
    if (!Ok(code)) {
        WriteLog("DoServerConnection: Error Disconnecting\n");
        CloseServerConnection(&session);
    }
    WriteLog("DoServerConnection: %d\n", Code(code));
    // A silent run logs on exactly once (the retries are inside), so whatever
    // the outcome the password is not needed again. The wizard's logon page
    // may log on again after Back and keeps the password for that.
    if (context.runMode == RunMode::Silent) {
        ForgetPassword(session);
    }
    return code;
}

// Growing the string to its capacity makes the cleanse also cover bytes beyond the current length
// that earlier, longer contents may have left. Without the resize, only size() bytes would be
// wiped.
void ForgetPassword(ServerSession& session) {
    std::string& password = session.password;
    password.resize(password.capacity());
    OPENSSL_cleanse(password.data(), password.size());
    password.clear();
}

// The job sub-session is closed before its connection is ended. The local road disconnects with
// INIT_disconnectFromServer and the remote road with INIT_disconnect. Because connection is set to
// nullptr at the end, a second call returns at once.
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

}  // namespace server
