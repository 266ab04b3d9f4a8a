// Which logical printers may take a patch download, by the ending of their
// names. Used by the download session; separate so that it can be checked
// without a server.
#pragma once

#include <string>
#include <vector>

namespace transfer {

struct QueueCandidates {
    std::string patch;
    std::string direct;
    std::string print;
    std::string hold;
};

// Walks the names in order, logging each; the last name of each kind wins.
QueueCandidates FindQueueCandidates(const std::vector<std::string>& logicalPrinters);

}  // namespace transfer
