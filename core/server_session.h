// The one connection record of a run: what the run knows of the server
// (ServerFacts) and the open connection with its job and download
// sub-sessions.
#pragma once

#include "core/server_facts.h"
#include "quorvel/quorvel.h"

namespace core {

struct ServerSession : ServerFacts {
    QuorvelConnection connection = nullptr;
    QuorvelSession downloadSession{};
    QuorvelSession jobSession{};
    alignas(8) unsigned char localConnectionArea[QUORVEL_CONNECTION_AREA_SIZE]{};
};

}  // namespace core
