// The server's installed-patch file, as a hostile server may send it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/server_session.h"
#include "server/server_facts.h"

using core::Ok;
using core::ServerSession;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ServerSession session;
    if (!Ok(server::ParsePatchInfo(&session, text.c_str()))) {
        abort();
    }
    for (const std::string& id : session.installedPatches) {
        // Whole trimmed lines only: never empty, never a line break or edge blank.
        if (id.empty() || id.find_first_of("\r\n") != std::string::npos || id.front() == ' ' ||
            id.front() == '\t' || id.back() == ' ' || id.back() == '\t') {
            abort();
        }
    }
    return 0;
}
