// LP_: logical printers.
#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/api_internal.h"

using namespace quorvel;

extern "C" int LP_openSession(QuorvelConnection c, QuorvelSession* l, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, l, Kind::Printer, &Stub::LpOpenSession); });
}

extern "C" int LP_enableHiddenLogicalPrinters(QuorvelSession* l, int /*reserved*/) {
    return Guard(
        [&] { return SimpleSubCall(l, Kind::Printer, &Stub::LpEnableHiddenLogicalPrinters); });
}

extern "C" int LP_getNumLogicalPrinters(QuorvelSession* l, int* count, int /*reserved*/) {
    return Guard([&] { return CountOf(l, Kind::Printer, &Stub::LpGetNumLogicalPrinters, count); });
}

extern "C" int LP_getLogicalPrinterNameList(QuorvelSession* l, char*** names, int* count,
                                            int /*reserved*/) {
    return Guard([&] {
        if (!names || !count) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *names = nullptr;
        *count = 0;
        return WithSub(l, Kind::Printer, [&](SubSession& sub) {
            pb::PrinterNamesReply reply;
            int status =
                Call(*sub.connection, &Stub::LpGetLogicalPrinterNameList, RefOf(sub), &reply);
            if (status != QUORVEL_OK) {
                return status;
            }
            if (std::any_of(reply.names().begin(), reply.names().end(), TooLong)) {
                return QUORVEL_FAILURE;
            }
            std::vector<std::string> list(reply.names().begin(), reply.names().end());
            *names = NewNameBlock(list).release();
            *count = static_cast<int>(list.size());
            return QUORVEL_OK;
        });
    });
}

extern "C" int LP_closeSession(QuorvelSession* l, int /*reserved*/) {
    return Guard([&] { return CloseSub(l, Kind::Printer, &Stub::LpCloseSession); });
}
