// Placeholder until the transfer lands: nothing is ever reported as sent.
#include "transfer/download_session.h"
#include "transfer/job_followup.h"
#include "transfer/patch_file.h"
#include "transfer/silent_download.h"
#include "app/log.h"

// An empty handle type.
struct PatchFileHandle {};
// These stubs return 1 whatever they are given, except ClosePatchFile, RestartServer and
// RebootServer. EndsWithKeyword always answers false.
int OpenPatchFile(std::unique_ptr<PatchFileHandle>*, int32_t, const char*, uint32_t*) { return 1; }
int ReadPatchFile(PatchFileHandle*, uint8_t*, int32_t*, int32_t*) { return 1; }
// Returns 0 for a handle and 4 for a null pointer. The handle is taken by value, so it is
// destroyed on return.
int ClosePatchFile(std::unique_ptr<PatchFileHandle> h) { return h ? 0 : 4; }
bool EndsWithKeyword(const char*, const char*) { return false; }
int QuorvelDownloadOpenSessionEx(ServerSession&, const std::string&) { return 1; }
int QuorvelDownloadSendData(ServerSession&, const void*, int32_t) { return 1; }
int QuorvelDownloadCancel(ServerSession&) { return 1; }
int QuorvelDownloadCloseSession(ServerSession&, std::string&) { return 1; }
int QuorvelDownloadSetJobAttr(ServerSession&) { return 1; }
int GetProgressInfo(ServerSession&, const std::string&, int32_t&) { return 1; }
int ProcessJobInHoldQueue(ServerSession&, const std::string&) { return 1; }
int DeleteOrvexJob(ServerSession&, const std::string&) { return 1; }
// Sets idle to 1, then returns 1.
int CheckProcessingJobs(ServerSession&, int32_t& idle) { idle = 1; return 1; }
// RestartServer and RebootServer return 0 for any session.
int RestartServer(ServerSession&) { return 0; }
int RebootServer(ServerSession&) { return 0; }
// A one-argument DoDownload at global scope, apart from transfer::DoDownload. It logs that it is
// unavailable and returns 1.
int DoDownload(PatchContext*) {
    WriteLog("DoDownload: not available in this build\n");
    return 1;
}
