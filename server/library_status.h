// Client-library statuses as the program's own codes.
#pragma once

#include "core/status.h"

namespace server {

// 0 stays Success; -2 (access denied) becomes AccessDenied; anything else Failure
// (-16, a call the server does not offer, also logs a line saying so).
core::Status MapLibraryStatus(int libraryStatus);

}  // namespace server
