#include "server/library_status.h"

#include "quorvel/quorvel.h"

namespace server {

Status MapLibraryStatus(int libraryStatus) {
    if (libraryStatus == QUORVEL_OK) {
        return Status::Success;
    }
    if (libraryStatus == QUORVEL_ACCESS_DENIED) {
        return Status::AccessDenied;
    }
    return Status::Failure;
}

}  // namespace server
