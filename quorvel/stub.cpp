// Placeholder until the client library lands: every call fails.
#include "quorvel/quorvel.h"

// Returns at once without writing the connection area, so ConnectLocal never records the area as
// its connection.
extern "C" int OXRM_connect(const char*, int, int, void*, int) { return QUORVEL_UNREACHABLE; }
// The handle output is left as the caller set it. ConnectRemote starts it at nullptr, so this
// failure leaves it nothing to disconnect.
extern "C" int OXRM_connect2(const char*, const char*, const char*, const char*, int, int, QuorvelConnection*, int) { return QUORVEL_UNREACHABLE; }
// The value output is not written, so a caller must not read it after this status.
extern "C" int OXRM_dictRead(QuorvelConnection, const char*, const char*, char**, int) { return QUORVEL_UNREACHABLE; }
// The handle is not written. ConnectRemote's fallback checks c != nullptr after a failure, finds
// it still nullptr and calls no disconnect.
extern "C" int INIT_connect(const char*, const char*, const char*, const char*, const char*, const char*, int, int, int, int, int, QuorvelConnection*, int) { return QUORVEL_UNREACHABLE; }
// Disconnects report the same status as connects. CloseServerConnection ignores that status and
// clears the session's connection anyway.
extern "C" int INIT_disconnect(QuorvelConnection, int) { return QUORVEL_UNREACHABLE; }
extern "C" int INIT_disconnectFromServer(QuorvelConnection, int) { return QUORVEL_UNREACHABLE; }
// authId and authKind are not written, so the starting values AuthenticateUser gives them (0 and
// 1) remain.
extern "C" int AUTH_getAuthIDEx(QuorvelConnection, const char*, const char*, int, int, int32_t*, int32_t*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int AUTH_verifyPasswordUTF8(QuorvelConnection, int32_t, const char*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int AUTH_openSession(QuorvelConnection, QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
// count is not written. AuthenticateUser starts it at 0, so no user is counted as an
// administrator.
extern "C" int AUTH_list(QuorvelSession*, int32_t, int32_t, const char*, int, int, int*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int AUTH_closeSession(QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
// The job block is not filled with a sub-session id.
extern "C" int JOBM_openSession(QuorvelConnection, QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int JOBM_closeSession(QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int JOBM_getNumJobs(QuorvelSession*, int*, int) { return QUORVEL_UNREACHABLE; }
// Neither the job id buffers, the sets array nor numJobs is written.
extern "C" int JOBM_getJobListWithSelectedAttributes(QuorvelSession*, int, int, char**, const QuorvelAttributes*, QuorvelAttributes***, int*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int JOBM_getJobAttribute(QuorvelSession*, const char*, const char*, char**, int) { return QUORVEL_UNREACHABLE; }
extern "C" int JOBM_setJobAttribute(QuorvelSession*, const char*, const char*, const char*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int JOBM_performAction(QuorvelSession*, const char* const*, int, int, int) { return QUORVEL_UNREACHABLE; }
extern "C" int DL_openSession(QuorvelConnection, const char*, const char*, const char*, QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
// No bytes are taken and the length is not checked.
extern "C" int DL_writeBuffer(QuorvelSession*, const void*, int, int) { return QUORVEL_UNREACHABLE; }
extern "C" int DL_cancel(QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
// The job id buffer is left untouched, terminator included.
extern "C" int DL_getJobID(QuorvelSession*, char*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int DL_closeSession(QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int SERVER_getInfo(QuorvelConnection, QuorvelServerInfo**, int) { return QUORVEL_UNREACHABLE; }
extern "C" int SERVER_freeInfo(QuorvelConnection, QuorvelServerInfo*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int SERVER_restart(QuorvelConnection, int) { return QUORVEL_UNREACHABLE; }
extern "C" int SERVER_reboot(QuorvelConnection, int) { return QUORVEL_UNREACHABLE; }
extern "C" int DEV_getInfo(QuorvelConnection, int, QuorvelDeviceInfo**, int) { return QUORVEL_UNREACHABLE; }
extern "C" int DEV_freeInfo(QuorvelConnection, QuorvelDeviceInfo*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int ATTR_openSession(QuorvelConnection, QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int ATTR_getDefault(QuorvelSession*, int, const char*, char**, int) { return QUORVEL_UNREACHABLE; }
extern "C" int ATTR_closeSession(QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int FT_openSession(QuorvelConnection, QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int FT_fileExists(QuorvelSession*, const char*, unsigned char*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int FT_getFileLength(QuorvelSession*, const char*, int*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int FT_open(QuorvelSession*, const char*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int FT_read(QuorvelSession*, const char*, char*, int, int*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int FT_close(QuorvelSession*, const char*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int FT_closeSession(QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int LP_openSession(QuorvelConnection, QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int LP_enableHiddenLogicalPrinters(QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int LP_getNumLogicalPrinters(QuorvelSession*, int*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int LP_getLogicalPrinterNameList(QuorvelSession*, char***, int*, int) { return QUORVEL_UNREACHABLE; }
extern "C" int LP_closeSession(QuorvelSession*, int) { return QUORVEL_UNREACHABLE; }
// Does nothing. Because no call here hands out memory, there is nothing of the library's to
// release, and a null pointer is taken like any other.
extern "C" void quorvel_free(void*) {}
extern "C" void freeQuorvelAttributes(QuorvelAttributes*) {}
// Nothing is held, so unloading has nothing to end.
extern "C" void quorvel_unload(void) {}
