/*
 * Keeps the string table in a map that is built on first use and answers lookups by id. An id the
 * map lacks, such as 145 (between 144 and 146), comes back empty instead of failing.
 */
#include "core/strings.h"

#include <map>

namespace core {

namespace {

// A function-local static is built on the first call, even when that call comes during another
// file's static initialisation. Since C++11 that first build is thread-safe.
const std::map<int, const char*>& StringTable() {
    // Keys are unique but texts are not: 110 and 131 share one text, as do 111 and 126. Entries
    // with %s are printf formats that the caller must fill. Some texts carry their own leading or
    // trailing newlines.
    static const std::map<int, const char*> table = {
        {106, "License Agreement"},
        {107, "Please read the following license agreement carefully."},
        {108, "Orvex Logon"},
        {109, "Please provide user name, password and hostname."},
        {110, "&Next >"},
        {111, "&Cancel"},
        {112, "Access Denied. Please check your user name and password."},
        {113, "Patch Downloader Error"},
        {114, "Unable to Connect."},
        {115, "Unable to download patch "},
        {116,
         "The Patch installation cannot continue, as one or more\nof the following prerequisite "
         "patches are missing from the system.\n"},
        {117, "\n  This Patch is already installed.\n"},
        {118, "No patch(es) to download."},
        {119, "Server Information."},
        {120, "Connected to %s"},
        {121, "Downloading patch"},
        {122, "Processing."},
        {123, "&Accept >"},
        {124, "&Decline"},
        {125, "C&onnect >"},
        {126, "&Cancel"},
        {127, "&Download >"},
        {128, "Patch ID"},
        {129, "Description"},
        {130, "Orvex Patch Downloader Error."},
        {131, "&Next >"},
        {132, "Not enough memory."},
        {133, "Unable to open patch file %s."},
        {134, "Unable to open download connection to the server."},
        {135, "Download Complete."},
        {136, "Download Aborted."},
        {137, "Error Reading %s."},
        {138, "Error downloading patch %s."},
        {139, "Initializing"},
        {140, "Downloading"},
        {141, "Cancelled"},
        {142, "Warning for patch "},
        {143, "Configuration File Error."},
        {144, "Error getting information from the server."},
        {146, "Cancel Download"},
        {147, "Do you wish to cancel patch download?"},
        {148, "\n This patch incompatible with the system. \n"},
        {149,
         "There are jobs in the system which are in processing state. If you restart these jobs "
         "may not complete processing.\n\nContinue with restart/reboot?"},
        {150, "Orvex Patch Downloader"},
        {151, "Please restart the system manually. Patch will take effect after restart. "},
        {152, "Extracting files..."},
        {153, "File extraction complete"},
        {154, "Error extracting file"},
        {155, "Error extracting patch %s."},
        {156,
         "This action requires administrator rights, please have a user with administrator "
         "rights to proceed. "},
        {157,
         "This Orvex System is missing a pre-requisite patch, preventing this patch from being "
         "installed."},
        {158, "This patch is not compatible with your Orvex System."},
        {159, "Please contact technical support for more information."},
        {160, "Installation was cancelled."},
        // Download page: why Cancel and Escape do nothing while a job is extracted.
        {161, "Cannot cancel while the server extracts the patch."},
        // A second request to close during the extraction wait: leaving is not cancelling.
        {162, "Stop waiting? The server goes on with patch %s; it may still install it."},
        // Download page lines after the user stopped waiting.
        {163, "Stopped waiting; the server may still install it."},
        {164, "Not sent."},
    };
    // Returns a reference, so each lookup avoids copying the map; the literals it points to have
    // static storage and outlive every lookup.
    return table;
}

}  // namespace

// Copies the text out, so the caller owns the result and may change it freely.
std::string LoadString(int id) {
    auto it = StringTable().find(id);
    // Both calls return the same static map, so comparing find's iterator with that map's end() is
    // valid; an absent id gives std::string().
    return it == StringTable().end() ? std::string() : std::string(it->second);
}

}  // namespace core
