#include "server/library_status.h"

#include "core/log.h"
#include "quorvel/quorvel.h"

namespace server {

using core::Status;
using core::WriteLog;

Status MapLibraryStatus(int libraryStatus) {
    if (libraryStatus == QUORVEL_OK) {
        return Status::Success;
    }
    if (libraryStatus == QUORVEL_ACCESS_DENIED) {
        return Status::AccessDenied;
    }
    // A failure like any other, but not a refusal: say so, or the log would
    // read as if the server had refused the call.
    if (libraryStatus == QUORVEL_NOT_OFFERED) {
        WriteLog(
            "MapLibraryStatus: the server does not offer this call (%d): it is older than "
            "this program\n",
            libraryStatus);
    }
    return Status::Failure;
}

}  // namespace server
