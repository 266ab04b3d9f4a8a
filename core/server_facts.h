// What the run knows of its server: the logon data and what was learned after
// logon. Plain data without the client library, for the code that decides on
// it (which patches fit, which are installed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core {

// The queue a download session was opened on, by the ending of its name.
enum class QueueKind : int32_t { None = 0, Patch = 1, Direct = 2, Print = 3, Hold = 4 };

struct ServerFacts {
    std::string hostName;
    std::string userName;
    std::string domainName;  // typed in front of the user name: "domain\user" or "domain/user"
    std::string password;
    std::string serverName;
    std::string pcFileName;
    std::string systemName;
    std::string deviceName;
    std::string codeBase;         // "OXRSYSVER-OXRSYSVERNUM" when the server gives both
    std::string productNameText;  // whole text of the server's product.name file
    std::vector<std::string> installedPatches;
    std::vector<std::string> logicalPrinters;
    QueueKind downloadQueueKind = QueueKind::None;
    std::string downloadQueueName;  // the queue of that download session
    int32_t localConnection = 0;    // 1: OXRM_connect, no user authentication
    int32_t connectTimeoutMinutes = 0;
};

}  // namespace core
