// Who may make each call: one entry per RPC of orvex.proto, checked by the
// service before a handler's own work (ServeConnection, ServeSession). A
// call without an entry is refused; the suite fails on an RPC without one
// (tests/orvexd/rpc_table_test.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvexd {

enum class Access : uint8_t {
    kNone,      // no logon asked: the connects, the logon itself, the disconnects
    kLoggedOn,  // a connection that logged on (the local road, or a server without
                // user authentication, counts as logged on)
    kAdmin,     // logged on as a member of "Administrators" (or as above)
};

struct CallAccess {
    std::string_view rpc;   // the RPC's name in orvex.proto
    std::string_view call;  // the library call, as the journal names it
    Access access;
};

inline constexpr std::array kCallAccess = {
    CallAccess{"OxrmConnect", "OXRM_connect", Access::kNone},
    CallAccess{"OxrmConnect2", "OXRM_connect2", Access::kNone},
    CallAccess{"OxrmDictRead", "OXRM_dictRead", Access::kLoggedOn},
    CallAccess{"InitConnect", "INIT_connect", Access::kNone},
    CallAccess{"InitDisconnect", "INIT_disconnect", Access::kNone},
    CallAccess{"InitDisconnectFromServer", "INIT_disconnectFromServer", Access::kNone},
    CallAccess{"AuthGetAuthIdEx", "AUTH_getAuthIDEx", Access::kNone},
    CallAccess{"AuthVerifyPassword", "AUTH_verifyPasswordUTF8", Access::kNone},
    CallAccess{"AuthOpenSession", "AUTH_openSession", Access::kNone},
    CallAccess{"AuthList", "AUTH_list", Access::kNone},
    CallAccess{"AuthCloseSession", "AUTH_closeSession", Access::kNone},
    CallAccess{"JobmOpenSession", "JOBM_openSession", Access::kLoggedOn},
    CallAccess{"JobmCloseSession", "JOBM_closeSession", Access::kLoggedOn},
    CallAccess{"JobmGetNumJobs", "JOBM_getNumJobs", Access::kLoggedOn},
    CallAccess{"JobmGetJobList", "JOBM_getJobListWithSelectedAttributes", Access::kLoggedOn},
    CallAccess{"JobmGetJobAttribute", "JOBM_getJobAttribute", Access::kLoggedOn},
    CallAccess{"JobmSetJobAttribute", "JOBM_setJobAttribute", Access::kAdmin},
    CallAccess{"JobmPerformAction", "JOBM_performAction", Access::kAdmin},
    CallAccess{"Download", "DL_openSession", Access::kAdmin},
    CallAccess{"ServerGetInfo", "SERVER_getInfo", Access::kLoggedOn},
    CallAccess{"ServerRestart", "SERVER_restart", Access::kAdmin},
    CallAccess{"ServerReboot", "SERVER_reboot", Access::kAdmin},
    CallAccess{"DevGetInfo", "DEV_getInfo", Access::kLoggedOn},
    CallAccess{"AttrOpenSession", "ATTR_openSession", Access::kLoggedOn},
    CallAccess{"AttrGetDefault", "ATTR_getDefault", Access::kLoggedOn},
    CallAccess{"AttrCloseSession", "ATTR_closeSession", Access::kLoggedOn},
    CallAccess{"FtOpenSession", "FT_openSession", Access::kLoggedOn},
    CallAccess{"FtFileExists", "FT_fileExists", Access::kLoggedOn},
    CallAccess{"FtGetFileLength", "FT_getFileLength", Access::kLoggedOn},
    CallAccess{"FtOpen", "FT_open", Access::kLoggedOn},
    CallAccess{"FtRead", "FT_read", Access::kLoggedOn},
    CallAccess{"FtClose", "FT_close", Access::kLoggedOn},
    CallAccess{"FtCloseSession", "FT_closeSession", Access::kLoggedOn},
    CallAccess{"LpOpenSession", "LP_openSession", Access::kLoggedOn},
    CallAccess{"LpEnableHiddenLogicalPrinters", "LP_enableHiddenLogicalPrinters",
               Access::kLoggedOn},
    CallAccess{"LpGetNumLogicalPrinters", "LP_getNumLogicalPrinters", Access::kLoggedOn},
    CallAccess{"LpGetLogicalPrinterNameList", "LP_getLogicalPrinterNameList", Access::kLoggedOn},
    CallAccess{"LpCloseSession", "LP_closeSession", Access::kLoggedOn},
};

// The entry of a library call (the journal's name) or of an RPC; nullptr
// when there is none.
constexpr const CallAccess* AccessOfCall(std::string_view call) {
    for (const CallAccess& entry : kCallAccess) {
        if (entry.call == call) {
            return &entry;
        }
    }
    return nullptr;
}
constexpr const CallAccess* AccessOfRpc(std::string_view rpc) {
    for (const CallAccess& entry : kCallAccess) {
        if (entry.rpc == rpc) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace orvexd
