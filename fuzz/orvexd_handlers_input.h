// The input of the orvexd handler harness, shared with its seed writer: a
// sequence of calls on one fresh server, each
//   op (1 byte) | flags (1 byte) | length (2 bytes, little endian) | body
// The body is the serialized request of the op's handler; for kDownload it is
// the client's stream, each message as length (2 bytes) | serialized
// DownloadClientMessage; for kAdvanceClock the milliseconds, little endian.
// An op byte beyond the last op wraps; a length beyond the input takes what
// is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvexd_fuzz {

enum class Op : uint8_t {
    kOxrmConnect,
    kOxrmConnect2,
    kInitConnect,
    kDictRead,
    kInitDisconnect,
    kInitDisconnectFromServer,
    kAuthGetAuthIdEx,
    kAuthVerifyPassword,
    kAuthOpenSession,
    kAuthList,
    kAuthCloseSession,
    kJobmOpenSession,
    kJobmCloseSession,
    kJobmGetNumJobs,
    kJobmGetJobList,
    kJobmGetJobAttribute,
    kJobmSetJobAttribute,
    kJobmPerformAction,
    kServerGetInfo,
    kServerRestart,
    kServerReboot,
    kDevGetInfo,
    kAttrOpenSession,
    kAttrGetDefault,
    kAttrCloseSession,
    kFtOpenSession,
    kFtFileExists,
    kFtGetFileLength,
    kFtOpen,
    kFtRead,
    kFtClose,
    kFtCloseSession,
    kLpOpenSession,
    kLpEnableHiddenLogicalPrinters,
    kLpGetNumLogicalPrinters,
    kLpGetLogicalPrinterNameList,
    kLpCloseSession,
    kDownload,
    kAdvanceClock,
    kCount,
};

// What the harness puts into a request before the call: random bytes rarely
// make a token the server handed out.
enum Flag : uint8_t {
    kUseToken = 1,    // the last token a connect returned (connects: the current protocol version)
    kUseSession = 2,  // the last sub-session of the op's kind
    kUseJob = 4,      // the last job id the server named
    kUseAuthId = 8,   // the last id AUTH_getAuthIDEx answered
    kBrokenStream = 16,  // kDownload: the client is gone, every answer is lost
};

// The server the harness runs. Its users, keys, queues, paths and faults are
// also in fuzz/dict/orvexd_handlers.dict.
inline constexpr std::string_view kProfile = R"({
  "serverName": "Orvex-F", "applicationKey": "k3y",
  "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]},
            {"name": "jane", "domain": "LAB", "password": "pw", "groups": ["Operators"]},
            {"name": {"hex": "636166e9"}, "password": {"hex": "ff00"}, "groups": ["administrators"]}],
  "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
  "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
  "files": {"/not-scsi0/persist/patchInfo": "1-AAA", "/not-scsi0/persist/product.name": "FAMILY-X1"},
  "logicalPrinters": [{"name": "A1_print"}, {"name": "A1_hold"}, {"name": "A1_patch", "hidden": true}],
  "jobs": [{"id": "17", "queue": "A1_print", "name": "report.pdf", "status": "printing"}],
  "processing": [{"status": "spooling", "seconds": 0.2}, {"status": "ripping", "seconds": 0.5},
                 {"status": "done printing", "seconds": 0}],
  "restartSeconds": 2,
  "connectionIdleSeconds": 60,
  "faults": [{"call": "DL_openSession", "match": {"document": "flaky"}, "status": -1, "count": 1},
             {"call": "DL_writeBuffer", "match": {"document": "refused"}, "status": -9},
             {"call": "DL_writeBuffer", "match": {"document": "dropme"}, "dropAfterBytes": 10},
             {"call": "DL_closeSession", "match": {"queue": "A1_hold", "document": "late"}, "status": -6},
             {"call": "JOBM_getJobAttribute", "match": {"document": "stuck"}, "neverFinish": true},
             {"call": "FT_read", "match": {"path": "/not-scsi0/persist/product.name"}, "status": -1,
              "count": 2},
             {"call": "INIT_connect", "match": {"user": "ghost"}, "status": -13}]
})";

// The installed-patch file of kProfile, under the state directory.
inline constexpr std::string_view kPatchFile = "files/not-scsi0/persist/patchInfo";

inline void AppendLength(std::string* out, size_t length) {
    out->push_back(char(length & 0xff));
    out->push_back(char((length >> 8) & 0xff));
}

// One call of the input; the body is at most 65,535 bytes.
inline void AppendCall(std::string* input, Op op, uint8_t flags, std::string_view body) {
    input->push_back(char(op));
    input->push_back(char(flags));
    AppendLength(input, body.size());
    input->append(body);
}

}  // namespace orvexd_fuzz
