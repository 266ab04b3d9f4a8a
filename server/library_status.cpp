#include "server/library_status.h"

#include "app/status.h"
#include "quorvel/quorvel.h"

int MapLibraryStatus(int libraryStatus) {
    if (libraryStatus == QUORVEL_OK) {
        return status::kSuccess;
    }
    if (libraryStatus == QUORVEL_ACCESS_DENIED) {
        return status::kAccessDenied;
    }
    return status::kFailure;
}
