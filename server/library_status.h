// Client-library statuses as the program's own codes.
#pragma once

// 0 stays 0; -2 (access denied) becomes 3; anything else becomes 1.
int MapLibraryStatus(int libraryStatus);
