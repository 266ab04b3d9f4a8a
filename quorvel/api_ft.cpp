// FT_: reading the server's files.
#include <algorithm>
#include <climits>

#include "quorvel/api_internal.h"

using namespace quorvel;

extern "C" int FT_openSession(QuorvelConnection c, QuorvelSession* f, int /*reserved*/) {
    return Guard([&] { return OpenSub(c, f, Kind::File, &Stub::FtOpenSession); });
}

extern "C" int FT_fileExists(QuorvelSession* f, const char* path, unsigned char* exists,
                             int /*reserved*/) {
    return Guard([&] {
        // *exists is cleared before the path check, so every failure from here on reads as a file
        // that does not exist.
        if (!exists) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *exists = 0;
        if (!path) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(f, Kind::File, [&](SubSession& sub) {
            pb::FilePathRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_path(path);
            pb::FileExistsReply reply;
            int status = Call(*sub.connection, &Stub::FtFileExists, request, &reply);
            if (status == QUORVEL_OK) {
                *exists = reply.exists() ? 1 : 0;
            }
            return status;
        });
    });
}

// Unlike FT_fileExists, *length is not reset here; it is written only after a successful reply
// whose length lies within 0..INT_MAX.
extern "C" int FT_getFileLength(QuorvelSession* f, const char* path, int* length,
                                int /*reserved*/) {
    return Guard([&] {
        if (!length || !path) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(f, Kind::File, [&](SubSession& sub) {
            pb::FilePathRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_path(path);
            pb::FileLengthReply reply;
            int status = Call(*sub.connection, &Stub::FtGetFileLength, request, &reply);
            if (status != QUORVEL_OK) {
                return status;
            }
            // A length an int cannot hold cannot be read through FT_read either.
            if (reply.length() < 0 || reply.length() > INT_MAX) {
                return QUORVEL_FAILURE;
            }
            *length = static_cast<int>(reply.length());
            return QUORVEL_OK;
        });
    });
}

// FT_open and FT_close send just the path through FileCall; FT_read sends the path with each of
// its own requests too.
extern "C" int FT_open(QuorvelSession* f, const char* path, int /*reserved*/) {
    return Guard([&] { return FileCall(f, path, &Stub::FtOpen); });
}

// On entry *length is the buffer's capacity in bytes; on success it becomes the number of bytes
// read, which is below the capacity only at end of file.
extern "C" int FT_read(QuorvelSession* f, const char* path, char* buffer, int offset, int* length,
                       int /*reserved*/) {
    return Guard([&] {
        if (!length) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        // The capacity is read before *length is zeroed, so a rejected argument or a failed read
        // still reports zero bytes.
        int capacity = *length;
        *length = 0;
        if (!path || capacity < 0 || offset < 0 || (capacity > 0 && !buffer)) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(f, Kind::File, [&](SubSession& sub) {
            int done = 0;
            pb::FileReadRequest request;
            *request.mutable_session() = RefOf(sub);
            request.set_path(path);
            // The read is split into requests of at most kFileChunkBytes; if that were 65536, a
            // capacity of 150000 at offset 10 would ask for 65536 at 10, 65536 at 65546, then
            // 18928 at 131082.
            while (done < capacity) {
                int asked = std::min(capacity - done, kFileChunkBytes);
                // The offset is widened to 64 bits before done is added, so their sum cannot
                // overflow an int.
                request.set_offset(static_cast<int64_t>(offset) + done);
                request.set_max_length(asked);
                pb::FileReadReply reply;
                int status = Call(*sub.connection, &Stub::FtRead, request, &reply);
                if (status != QUORVEL_OK) {
                    return status;
                }
                // More than asked would overrun the caller's buffer.
                if (reply.data().size() > static_cast<size_t>(asked)) {
                    return QUORVEL_FAILURE;
                }
                std::copy_n(reply.data().data(), reply.data().size(), buffer + done);
                done += static_cast<int>(reply.data().size());
                // A short chunk ends the loop and the bytes already copied are reported; a failing
                // chunk instead returns its status with *length still zero.
                if (reply.data().size() < static_cast<size_t>(asked)) {
                    break;  // end of file
                }
            }
            *length = done;
            return QUORVEL_OK;
        });
    });
}

extern "C" int FT_close(QuorvelSession* f, const char* path, int /*reserved*/) {
    return Guard([&] { return FileCall(f, path, &Stub::FtClose); });
}

// The block is released through CloseSub whatever the server answers.
extern "C" int FT_closeSession(QuorvelSession* f, int /*reserved*/) {
    return Guard([&] { return CloseSub(f, Kind::File, &Stub::FtCloseSession); });
}
