// SERVER_ and DEV_: server and device information, restart and reboot.
#include <cstdlib>

#include "quorvel/api_internal.h"

using namespace quorvel;

extern "C" int SERVER_getInfo(QuorvelConnection c, QuorvelServerInfo** info, int /*reserved*/) {
    return Guard([&] {
        if (!info) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *info = nullptr;
        return WithConnection(c, [&](Connection& connection) {
            pb::ServerInfoReply reply;
            int status = Call(connection, &Stub::ServerGetInfo, RefOf(connection), &reply);
            if (status != QUORVEL_OK) {
                return status;
            }
            if (TooLong(reply.server_name()) || TooLong(reply.system_name()) ||
                TooLong(reply.server_version()) || TooLong(reply.host_name())) {
                return QUORVEL_FAILURE;
            }
            *info = NewInfoBlock<QuorvelServerInfo>(
                        {&QuorvelServerInfo::serverName, &QuorvelServerInfo::systemName,
                         &QuorvelServerInfo::serverVersion, &QuorvelServerInfo::hostName},
                        {reply.server_name(), reply.system_name(), reply.server_version(),
                         reply.host_name()})
                        .release();
            return QUORVEL_OK;
        });
    });
}

// The info is one block of the library's own; it is released whatever c is.
extern "C" int SERVER_freeInfo(QuorvelConnection, QuorvelServerInfo* info, int /*reserved*/) {
    std::free(info);
    return QUORVEL_OK;
}

extern "C" int SERVER_restart(QuorvelConnection c, int /*reserved*/) {
    return Guard([&] {
        return WithConnection(c, [&](Connection& connection) {
            pb::Status reply;
            return Call(connection, &Stub::ServerRestart, RefOf(connection), &reply);
        });
    });
}

extern "C" int SERVER_reboot(QuorvelConnection c, int /*reserved*/) {
    return Guard([&] {
        return WithConnection(c, [&](Connection& connection) {
            pb::Status reply;
            return Call(connection, &Stub::ServerReboot, RefOf(connection), &reply);
        });
    });
}

extern "C" int DEV_getInfo(QuorvelConnection c, int device, QuorvelDeviceInfo** dev,
                           int /*reserved*/) {
    return Guard([&] {
        if (!dev) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *dev = nullptr;
        return WithConnection(c, [&](Connection& connection) {
            pb::DeviceInfoRequest request;
            request.set_token(connection.token());
            request.set_device(device);
            pb::DeviceInfoReply reply;
            int status = Call(connection, &Stub::DevGetInfo, request, &reply);
            if (status != QUORVEL_OK) {
                return status;
            }
            if (TooLong(reply.vendor()) || TooLong(reply.model()) ||
                TooLong(reply.serial_number()) || TooLong(reply.firmware()) ||
                TooLong(reply.location()) || TooLong(reply.device_name())) {
                return QUORVEL_FAILURE;
            }
            MallocPtr<QuorvelDeviceInfo> block = NewInfoBlock<QuorvelDeviceInfo>(
                {&QuorvelDeviceInfo::vendor, &QuorvelDeviceInfo::model,
                 &QuorvelDeviceInfo::serialNumber, &QuorvelDeviceInfo::firmware,
                 &QuorvelDeviceInfo::location, &QuorvelDeviceInfo::deviceName},
                {reply.vendor(), reply.model(), reply.serial_number(), reply.firmware(),
                 reply.location(), reply.device_name()});
            block->deviceIndex = reply.device_index();
            *dev = block.release();
            return QUORVEL_OK;
        });
    });
}

extern "C" int DEV_freeInfo(QuorvelConnection, QuorvelDeviceInfo* dev, int /*reserved*/) {
    std::free(dev);
    return QUORVEL_OK;
}
