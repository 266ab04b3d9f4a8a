/*
 * Keeps, under one mutex, the process-wide tables that map what callers hold to live objects:
 * connection handles to Connection objects, and 8-byte sub-session blocks to SubSession records. A
 * connection is named either by an opaque number (AddConnection) or by the address of the caller's
 * 52-byte area, into which AddAreaConnection writes a marker and key. KeyOf turns either form back
 * into the table key and tells a handle that was never issued apart from one since closed.
 * Sub-sessions get ids from a counter and are looked up by id and kind. Removing a connection
 * hands its sub-sessions back so the caller ends them outside the lock, and TakeAll empties every
 * table at unload.
 */
#include "quorvel/registry.h"

#include <cstring>
#include <random>

namespace quorvel {
namespace {

// Opaque handles live in the non-canonical part of the address space, so
// they can never equal the address of a caller's connection area.
constexpr uint64_t kHandleBase = 0xC0DE000000000000ull;
// KeyOf splits a value with this mask. HandleOf(5) gives kHandleBase | 5, and masking the low 48
// bits yields key 5 again; the bits above the mask must equal kHandleBase exactly for a value to
// count as an opaque handle.
constexpr uint64_t kHandleMask = 0x0000FFFFFFFFFFFFull;

// What OXRM_connect writes into the caller's connection area.
constexpr char kAreaMagic[8] = {'Q', 'R', 'V', 'L', 'C', 'O', 'N', '1'};
// Laid over the first bytes of the caller's area. KeyOf accepts the area only while both the
// marker and the key still match the table.
struct AreaRecord {
    char magic[8];
    uint64_t key;
};
static_assert(sizeof(AreaRecord) <= QUORVEL_CONNECTION_AREA_SIZE);

QuorvelConnection HandleOf(uint64_t key) {
    // The handle is an opaque number that never points anywhere.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<QuorvelConnection>(static_cast<uintptr_t>(kHandleBase | key));
}

}  // namespace

// A function-local static, so the registry is built on first use and shared by every caller.
Registry& Registry::Instance() {
    static Registry registry;
    return registry;
}

// Sub-session ids start at a random point, so that a stale or uninitialised
// block is unlikely to name a live sub-session by chance.
Registry::Registry() : nextSub_((std::random_device{}() | 1ull) << 20) {}

// Keys come from nextKey_, which starts at 1 and is never reused, so KeyOf can tell a closed key
// (below nextKey_) from one never issued. The poller is made with the first registered connection
// and kept until TakeAll moves it out.
QuorvelConnection Registry::AddConnection(std::shared_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!poller_) {
        poller_ = std::make_unique<BackgroundPoller>();
    }
    uint64_t key = nextKey_++;
    connections_[key] = std::move(connection);
    return HandleOf(key);
}

std::shared_ptr<Connection> Registry::AddAreaConnection(
    void* area, std::shared_ptr<Connection> connection,
    std::vector<std::shared_ptr<SubSession>>* subs) {
    std::lock_guard<std::mutex> lock(mutex_);
    uintptr_t address = reinterpret_cast<uintptr_t>(area);
    std::shared_ptr<Connection> previous;
    auto old = areas_.find(address);
    // Connecting again into the same area: the old connection and its sub-sessions leave the
    // tables here, under the lock, and go back to the caller to be ended.
    if (old != areas_.end()) {
        auto it = connections_.find(old->second);
        if (it != connections_.end()) {
            previous = std::move(it->second);
            connections_.erase(it);
            *subs = TakeSubsOf(previous.get());
        }
    }
    if (!poller_) {
        poller_ = std::make_unique<BackgroundPoller>();
    }
    uint64_t key = nextKey_++;
    connections_[key] = std::move(connection);
    areas_[address] = key;
    // A live area is not also listed as retired; RemoveConnection or TakeAll lists it again.
    retiredAreas_.erase(address);
    AreaRecord record{};
    std::memcpy(record.magic, kAreaMagic, sizeof kAreaMagic);
    record.key = key;
    // The whole 52-byte area is zeroed first, so the bytes after the record hold nothing left from
    // earlier use.
    std::memset(area, 0, QUORVEL_CONNECTION_AREA_SIZE);
    std::memcpy(area, &record, sizeof record);
    return previous;
}

// The caller holds mutex_. Example with keys 1 to 3 issued (nextKey_ is 4) and key 2 removed: the
// handle of 2 gives NOT_CONNECTED, the handles of 9 and 0 give INVALID_ARGUMENT, and the handle of
// 3 gives OK.
uint64_t Registry::KeyOf(QuorvelConnection handle, int* status) {
    *status = QUORVEL_INVALID_ARGUMENT;
    if (!handle) {
        return 0;
    }
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & ~kHandleMask) == kHandleBase) {
        uint64_t key = value & kHandleMask;
        if (connections_.count(key)) {
            *status = QUORVEL_OK;
            return key;
        }
        if (key != 0 && key < nextKey_) {
            *status = QUORVEL_NOT_CONNECTED;
        }
        return 0;
    }
    // Any other value is taken as an area address, but only looked up in the table at first; the
    // memory behind it is read only once the address is found registered.
    auto area = areas_.find(value);
    if (area == areas_.end()) {
        if (retiredAreas_.count(value)) {
            *status = QUORVEL_NOT_CONNECTED;
        }
        return 0;
    }
    // The area is registered, so reading it is safe; a caller that wrote
    // over the record no longer holds a valid handle.
    AreaRecord record;
    std::memcpy(&record, handle, sizeof record);
    // A mismatch leaves the status at INVALID_ARGUMENT, not NOT_CONNECTED.
    if (std::memcmp(record.magic, kAreaMagic, sizeof kAreaMagic) != 0 ||
        record.key != area->second || !connections_.count(area->second)) {
        return 0;
    }
    *status = QUORVEL_OK;
    return area->second;
}

int Registry::FindConnection(QuorvelConnection handle, std::shared_ptr<Connection>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    int status;
    uint64_t key = KeyOf(handle, &status);
    // The index cannot insert an entry here, because KeyOf returns OK only for a key that is
    // present.
    if (status == QUORVEL_OK) {
        *out = connections_[key];
    }
    return status;
}

// The caller holds mutex_. This is a linear scan over every sub-session, matching each one by its
// connection pointer.
std::vector<std::shared_ptr<SubSession>> Registry::TakeSubsOf(const Connection* connection) {
    std::vector<std::shared_ptr<SubSession>> taken;
    for (auto it = subs_.begin(); it != subs_.end();) {
        if (it->second->connection.get() == connection) {
            taken.push_back(std::move(it->second));
            it = subs_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

int Registry::RemoveConnection(QuorvelConnection handle, std::shared_ptr<Connection>* out,
                               std::vector<std::shared_ptr<SubSession>>* subs) {
    std::lock_guard<std::mutex> lock(mutex_);
    int status;
    uint64_t key = KeyOf(handle, &status);
    if (status != QUORVEL_OK) {
        return status;
    }
    *out = std::move(connections_[key]);
    connections_.erase(key);
    *subs = TakeSubsOf(out->get());
    uintptr_t address = reinterpret_cast<uintptr_t>(handle);
    // Only an area handle is in areas_. An opaque handle erases nothing, so the memset never
    // writes through a number that points nowhere.
    if (areas_.erase(address)) {
        // The caller's area no longer carries the record; the retired entry makes later calls with
        // this address report NOT_CONNECTED.
        std::memset(handle, 0, sizeof(AreaRecord));
        retiredAreas_.insert(address);
    }
    return QUORVEL_OK;
}

// Ids come from nextSub_ and are not reused; the 8 bytes of the id fill the block's opaque array.
void Registry::AddSub(QuorvelSession* block, std::shared_ptr<SubSession> sub) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t id = nextSub_++;
    subs_[id] = std::move(sub);
    std::memcpy(block->opaque, &id, sizeof id);
}

int Registry::FindSub(const QuorvelSession* block, Kind kind, std::shared_ptr<SubSession>* out) {
    if (!block) {
        return QUORVEL_INVALID_ARGUMENT;
    }
    uint64_t id;
    // The id is read before locking, since the block is the caller's memory and not the
    // registry's.
    std::memcpy(&id, block->opaque, sizeof id);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subs_.find(id);
    // A block of another family, such as a job block passed to a DL_ call, is refused the same way
    // as a closed one.
    if (it == subs_.end() || it->second->kind != kind) {
        return QUORVEL_NOT_CONNECTED;
    }
    *out = it->second;
    return QUORVEL_OK;
}

int Registry::TakeSub(QuorvelSession* block, Kind kind, std::shared_ptr<SubSession>* out) {
    if (!block) {
        return QUORVEL_INVALID_ARGUMENT;
    }
    uint64_t id;
    std::memcpy(&id, block->opaque, sizeof id);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subs_.find(id);
    if (it == subs_.end() || it->second->kind != kind) {
        return QUORVEL_NOT_CONNECTED;
    }
    *out = std::move(it->second);
    subs_.erase(it);
    // The block no longer carries the id that was just removed.
    std::memset(block->opaque, 0, sizeof block->opaque);
    return QUORVEL_OK;
}

// Moves everything out under the lock, so the caller can end the connections, sub-sessions and
// poller after the lock is released.
void Registry::TakeAll(std::vector<std::shared_ptr<Connection>>* connections,
                       std::vector<std::shared_ptr<SubSession>>* subs,
                       std::unique_ptr<BackgroundPoller>* poller) {
    std::lock_guard<std::mutex> lock(mutex_);
    *poller = std::move(poller_);
    for (auto& [key, connection] : connections_) {
        connections->push_back(std::move(connection));
    }
    for (auto& [id, sub] : subs_) {
        subs->push_back(std::move(sub));
    }
    // The areas are not touched: at unload their owners may be gone already.
    for (auto& [address, key] : areas_) {
        // Every area handle afterwards reports NOT_CONNECTED instead of INVALID_ARGUMENT.
        retiredAreas_.insert(address);
    }
    connections_.clear();
    areas_.clear();
    subs_.clear();
}

}  // namespace quorvel
