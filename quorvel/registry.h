// Every open connection and sub-session of the process, so that a handle or
// an 8-byte block coming from a caller is validated before it is used: the
// library never dereferences a handle it did not register.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorvel/connection.h"
#include "quorvel/download.h"

namespace quorvel {

enum class Kind { Auth, Job, Download, Attr, File, Printer };

struct SubSession {
    std::shared_ptr<Connection> connection;
    uint64_t serverId = 0;
    Kind kind = Kind::Auth;
    std::mutex mutex;                          // one call at a time on a download
    std::unique_ptr<DownloadStream> download;  // Kind::Download only
};

class Registry {
public:
    static Registry& Instance();

    // Registers a connection; the handle is an opaque key.
    QuorvelConnection AddConnection(std::shared_ptr<Connection> connection);
    // Registers a connection whose handle is the caller's connection area,
    // which receives a small record naming it. A connection the area still
    // held is unregistered and returned, with its sub-sessions, so the
    // caller can end it.
    std::shared_ptr<Connection> AddAreaConnection(void* area,
                                                  std::shared_ptr<Connection> connection,
                                                  std::vector<std::shared_ptr<SubSession>>* subs);

    // 0, QUORVEL_INVALID_ARGUMENT (never handed out) or QUORVEL_NOT_CONNECTED
    // (handed out, since disconnected).
    int FindConnection(QuorvelConnection handle, std::shared_ptr<Connection>* out);
    // Removes the connection and hands back its sub-sessions, now unregistered.
    int RemoveConnection(QuorvelConnection handle, std::shared_ptr<Connection>* out,
                         std::vector<std::shared_ptr<SubSession>>* subs);

    // Registers a sub-session and writes its id into the caller's block.
    void AddSub(QuorvelSession* block, std::shared_ptr<SubSession> sub);
    // QUORVEL_INVALID_ARGUMENT for a null block, QUORVEL_NOT_CONNECTED for a
    // block that is not an open sub-session of this kind.
    int FindSub(const QuorvelSession* block, Kind kind, std::shared_ptr<SubSession>* out);
    // Like FindSub, and unregisters it; the block is cleared.
    int TakeSub(QuorvelSession* block, Kind kind, std::shared_ptr<SubSession>* out);

    // Empties the registry (unload); the poller too, so that the caller
    // stops it outside the registry's lock.
    void TakeAll(std::vector<std::shared_ptr<Connection>>* connections,
                 std::vector<std::shared_ptr<SubSession>>* subs,
                 std::unique_ptr<BackgroundPoller>* poller);

private:
    Registry();
    uint64_t KeyOf(QuorvelConnection handle, int* status);
    std::vector<std::shared_ptr<SubSession>> TakeSubsOf(const Connection* connection);

    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
    std::unordered_map<uintptr_t, uint64_t> areas_;  // area address -> key
    std::unordered_set<uintptr_t> retiredAreas_;
    std::unordered_map<uint64_t, std::shared_ptr<SubSession>> subs_;
    std::unique_ptr<BackgroundPoller> poller_;  // while any connection is open
    uint64_t nextKey_ = 1;
    uint64_t nextSub_;
};

}  // namespace quorvel
