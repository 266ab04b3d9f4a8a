// The input of the orvexd handler harness, shared with its seed writer: a
// sequence of calls on one fresh server, each
//   op (1 byte) | flags (1 byte) | length (2 bytes, little endian) | body
// The body is the serialized request of the op's handler; for kDownload it is
// the client's stream, each message as length (2 bytes) | serialized
// DownloadClientMessage; for kAdvanceClock the milliseconds, little endian.
// An op byte that names no op skips its call; a length beyond the input
// takes what is left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvexd_fuzz {

// Each op's number is fixed: the committed corpus is written in these
// numbers (orvexd_handlers_seeds --check fails when one moves). A new op
// takes the next number, at the end; none is ever renumbered or reused.
enum class Op : uint8_t {
    kOxrmConnect = 0,
    kOxrmConnect2 = 1,
    kInitConnect = 2,
    kDictRead = 3,
    kInitDisconnect = 4,
    kInitDisconnectFromServer = 5,
    kAuthGetAuthIdEx = 6,
    kAuthVerifyPassword = 7,
    kAuthOpenSession = 8,
    kAuthList = 9,
    kAuthCloseSession = 10,
    kJobmOpenSession = 11,
    kJobmCloseSession = 12,
    kJobmGetNumJobs = 13,
    kJobmGetJobList = 14,
    kJobmGetJobAttribute = 15,
    kJobmSetJobAttribute = 16,
    kJobmPerformAction = 17,
    kServerGetInfo = 18,
    kServerRestart = 19,
    kServerReboot = 20,
    kDevGetInfo = 21,
    kAttrOpenSession = 22,
    kAttrGetDefault = 23,
    kAttrCloseSession = 24,
    kFtOpenSession = 25,
    kFtFileExists = 26,
    kFtGetFileLength = 27,
    kFtOpen = 28,
    kFtRead = 29,
    kFtClose = 30,
    kFtCloseSession = 31,
    kLpOpenSession = 32,
    kLpEnableHiddenLogicalPrinters = 33,
    kLpGetNumLogicalPrinters = 34,
    kLpGetLogicalPrinterNameList = 35,
    kLpCloseSession = 36,
    kDownload = 37,
    kAdvanceClock = 38,
};

// Every op, in the order of its number, with the RPC it calls (none: the
// harness's own). The suite checks that every RPC of orvex.proto has one.
struct OpInfo {
    Op op;
    std::string_view rpc;
};
inline constexpr std::array kOps = {
    OpInfo{Op::kOxrmConnect, "OxrmConnect"},
    OpInfo{Op::kOxrmConnect2, "OxrmConnect2"},
    OpInfo{Op::kInitConnect, "InitConnect"},
    OpInfo{Op::kDictRead, "OxrmDictRead"},
    OpInfo{Op::kInitDisconnect, "InitDisconnect"},
    OpInfo{Op::kInitDisconnectFromServer, "InitDisconnectFromServer"},
    OpInfo{Op::kAuthGetAuthIdEx, "AuthGetAuthIdEx"},
    OpInfo{Op::kAuthVerifyPassword, "AuthVerifyPassword"},
    OpInfo{Op::kAuthOpenSession, "AuthOpenSession"},
    OpInfo{Op::kAuthList, "AuthList"},
    OpInfo{Op::kAuthCloseSession, "AuthCloseSession"},
    OpInfo{Op::kJobmOpenSession, "JobmOpenSession"},
    OpInfo{Op::kJobmCloseSession, "JobmCloseSession"},
    OpInfo{Op::kJobmGetNumJobs, "JobmGetNumJobs"},
    OpInfo{Op::kJobmGetJobList, "JobmGetJobList"},
    OpInfo{Op::kJobmGetJobAttribute, "JobmGetJobAttribute"},
    OpInfo{Op::kJobmSetJobAttribute, "JobmSetJobAttribute"},
    OpInfo{Op::kJobmPerformAction, "JobmPerformAction"},
    OpInfo{Op::kServerGetInfo, "ServerGetInfo"},
    OpInfo{Op::kServerRestart, "ServerRestart"},
    OpInfo{Op::kServerReboot, "ServerReboot"},
    OpInfo{Op::kDevGetInfo, "DevGetInfo"},
    OpInfo{Op::kAttrOpenSession, "AttrOpenSession"},
    OpInfo{Op::kAttrGetDefault, "AttrGetDefault"},
    OpInfo{Op::kAttrCloseSession, "AttrCloseSession"},
    OpInfo{Op::kFtOpenSession, "FtOpenSession"},
    OpInfo{Op::kFtFileExists, "FtFileExists"},
    OpInfo{Op::kFtGetFileLength, "FtGetFileLength"},
    OpInfo{Op::kFtOpen, "FtOpen"},
    OpInfo{Op::kFtRead, "FtRead"},
    OpInfo{Op::kFtClose, "FtClose"},
    OpInfo{Op::kFtCloseSession, "FtCloseSession"},
    OpInfo{Op::kLpOpenSession, "LpOpenSession"},
    OpInfo{Op::kLpEnableHiddenLogicalPrinters, "LpEnableHiddenLogicalPrinters"},
    OpInfo{Op::kLpGetNumLogicalPrinters, "LpGetNumLogicalPrinters"},
    OpInfo{Op::kLpGetLogicalPrinterNameList, "LpGetLogicalPrinterNameList"},
    OpInfo{Op::kLpCloseSession, "LpCloseSession"},
    OpInfo{Op::kDownload, "Download"},
    OpInfo{Op::kAdvanceClock, ""},
};

constexpr bool NumberedInOrder() {
    for (size_t i = 0; i < kOps.size(); ++i) {
        if (size_t(kOps[i].op) != i) {
            return false;
        }
    }
    return true;
}
static_assert(NumberedInOrder(), "kOps lists every op once, in the order of its number");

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
