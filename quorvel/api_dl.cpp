// DL_: the download sub-session; the stream itself is DownloadStream.
#include <cstring>
#include <mutex>

#include "quorvel/api_internal.h"

using namespace quorvel;

extern "C" int DL_openSession(QuorvelConnection c, const char* queue, const char* documentName,
                              const char* user, QuorvelSession* d, int /*reserved*/) {
    return Guard([&] {
        if (!d) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        // The block is zeroed as soon as it is known to be non-null, so a failed open leaves it
        // empty rather than holding stale contents.
        std::memset(d->opaque, 0, sizeof d->opaque);
        if (!queue || !documentName) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithConnection(c, [&](Connection& connection) {
            pb::DownloadOpen open;
            open.set_token(connection.token());
            open.set_queue(queue);
            open.set_document_name(documentName);
            open.set_user(Text(user));
            auto sub = std::make_shared<SubSession>();
            sub->kind = Kind::Download;
            sub->download = std::make_unique<DownloadStream>();
            // The stream is opened on the connection's stub before anything is registered; if this
            // fails the sub-session is dropped and the block stays zeroed.
            int status = sub->download->Open(connection.stub(), open);
            if (status != QUORVEL_OK) {
                return status;
            }
            // A second look-up gets an owning shared_ptr, since WithConnection only lends a
            // reference; if the connection left the registry while the stream opened, the call
            // answers NOT_CONNECTED.
            std::shared_ptr<Connection> owner;
            Registry::Instance().FindConnection(c, &owner);
            if (!owner) {
                return QUORVEL_NOT_CONNECTED;  // disconnected meanwhile
            }
            sub->connection = std::move(owner);
            Registry::Instance().AddSub(d, std::move(sub));
            return QUORVEL_OK;
        });
    });
}

extern "C" int DL_writeBuffer(QuorvelSession* d, const void* bytes, int length, int /*reserved*/) {
    return Guard([&] {
        // A zero length with a null pointer is accepted as an empty write; a negative length, or
        // missing bytes for a positive one, is refused.
        if (length < 0 || (length > 0 && !bytes)) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        return WithSub(d, Kind::Download, [&](SubSession& sub) {
            // The sub-session's mutex keeps Write, Flush, Acknowledged and End on one stream from
            // running at the same time.
            std::lock_guard<std::mutex> lock(sub.mutex);
            return sub.download->Write(static_cast<const char*>(bytes),
                                       static_cast<size_t>(length));
        });
    });
}

extern "C" int DL_flush(QuorvelSession* d, int /*reserved*/) {
    return Guard([&] {
        return WithSub(d, Kind::Download, [&](SubSession& sub) {
            std::lock_guard<std::mutex> lock(sub.mutex);
            return sub.download->Flush();
        });
    });
}

extern "C" int DL_getBytesAcknowledged(QuorvelSession* d, uint64_t* bytes, int /*reserved*/) {
    return Guard([&] {
        if (!bytes) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        *bytes = 0;
        // *bytes is zeroed first, so an unknown or wrong-kind handle reports zero acknowledged
        // bytes.
        return WithSub(d, Kind::Download, [&](SubSession& sub) {
            std::lock_guard<std::mutex> lock(sub.mutex);
            *bytes = sub.download->Acknowledged();
            return QUORVEL_OK;
        });
    });
}

extern "C" int DL_cancel(QuorvelSession* d, int /*reserved*/) {
    return Guard([&] {
        std::shared_ptr<SubSession> sub;
        // TakeSub unregisters the block before the stream ends, so later calls on it fail the
        // look-up; End(false) then closes the stream without committing it.
        int status = Registry::Instance().TakeSub(d, Kind::Download, &sub);
        if (status != QUORVEL_OK) {
            return status;
        }
        std::lock_guard<std::mutex> lock(sub->mutex);
        return sub->download->End(/*commit=*/false);
    });
}

extern "C" int DL_getJobID(QuorvelSession* d, char* buffer, int /*reserved*/) {
    return Guard([&] {
        if (!buffer) {
            return QUORVEL_INVALID_ARGUMENT;
        }
        // The buffer is emptied first, so a failed look-up still leaves a terminated string; it
        // must have room for QUORVEL_JOB_ID_SIZE bytes, the bound given to CopyBounded.
        buffer[0] = '\0';
        return WithSub(d, Kind::Download, [&](SubSession& sub) {
            CopyBounded(sub.download->jobId(), buffer, QUORVEL_JOB_ID_SIZE);
            return QUORVEL_OK;
        });
    });
}

extern "C" int DL_closeSession(QuorvelSession* d, int /*reserved*/) {
    return Guard([&] {
        std::shared_ptr<SubSession> sub;
        int status = Registry::Instance().TakeSub(d, Kind::Download, &sub);
        if (status != QUORVEL_OK) {
            return status;
        }
        std::lock_guard<std::mutex> lock(sub->mutex);
        // The same path as DL_cancel but with commit set, so this is the call that finishes a
        // download; the status returned is End's.
        return sub->download->End(/*commit=*/true);
    });
}
