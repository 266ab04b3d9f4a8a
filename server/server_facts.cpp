/*
 * Gathers facts about a logged-on server into the ServerSession: names, logical printers, the
 * system version, the product file, a PC file name attribute and the installed patches. Each step
 * that needs a library sub-session opens its own and holds it in a SubSession, which closes it on
 * every return. AcceptText and the length limits decide which server text is kept. Two steps act
 * as gates: a system version unequal to context.oxrSystem, or a product file that matches none of
 * the package's products, stores a Refusal in context.stopReason and returns a mismatch or
 * prerequisite status.
 */
#include "server/server_facts.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/log.h"
#include "core/log_text.h"
#include "quorvel/quorvel.h"

namespace server {

using core::LogText;
using core::Ok;
using core::PatchContext;
using core::ProductEntry;
using core::Refusal;
using core::ServerSession;
using core::Status;
using core::WriteLog;

namespace {

// Local names for the statuses the steps below return, so each return reads by its cause.
constexpr Status kAttributeSessionFailed = Status::Failure;
constexpr Status kProductMissing = Status::ServerPrerequisite;
constexpr Status kNotCompatible = Status::ServerMismatch;
constexpr Status kOutOfMemory = Status::OutOfMemory;
constexpr Status kPatchInfoUnreadable = Status::InstalledPatchesUnreadable;
constexpr Status kDeviceInfoUnavailable = Status::DeviceUnreadable;
constexpr Status kPrintersUnavailable = Status::PrintersUnreadable;

// Whatever the server says is untrusted: these bound what we accept.
constexpr size_t kMaxServerText = 4096;
// Caps on sizes the server reports: the printer count from the name list, and the file lengths
// that ReadServerFile turns into a buffer of length + 1 bytes.
constexpr int kMaxLogicalPrinters = 4096;
constexpr int kMaxProductNameLength = 64 * 1024;
constexpr int kMaxPatchInfoLength = 1024 * 1024;

constexpr const char* kSystemDictionary = "XJ7_SYSTEM";
constexpr const char* kDefaultPatchInfoPath = "/not-scsi0/persist/patchInfo";
// GetPatchInfoPath swaps this prefix for kLocalPrefix, so "/scsi0/persist/x" becomes
// "/not-scsi0/persist/x"; a value without this prefix is not used.
constexpr const char* kServerPrefix = "/scsi0/";
constexpr const char* kLocalPrefix = "/not-scsi0/";

// Deleter that hands library-allocated memory back through quorvel_free; it serves both
// LibraryText and the printer name list.
struct LibraryFree {
    void operator()(void* p) const { quorvel_free(p); }
};
using LibraryText = std::unique_ptr<char, LibraryFree>;

// Closes a sub-session on every way out of the step that opened it.
template <int (*Close)(QuorvelSession*, int)>
class SubSession {
public:
    SubSession() = default;
    // Closes only after markOpen, so a session whose open call failed is never closed.
    ~SubSession() {
        if (open_) {
            Close(&block_, 0);
        }
    }
    SubSession(const SubSession&) = delete;
    SubSession& operator=(const SubSession&) = delete;
    QuorvelSession* get() { return &block_; }
    // Call only after the open call succeeded; until then the destructor does nothing.
    void markOpen() { open_ = true; }

private:
    // Value-initialised and handed to the library by address, which is why copying is deleted.
    QuorvelSession block_{};
    bool open_ = false;
};

// A text from the server that we are willing to keep.
bool AcceptText(const char* text) {
    // strnlen stops after kMaxServerText + 1 bytes, so a long or unterminated text is refused
    // without scanning further: 4096 characters pass, 4097 do not.
    return text != nullptr && strnlen(text, kMaxServerText + 1) <= kMaxServerText;
}

// An empty part is found in every text, which GetServerProduct relies on.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Reads a whole server file of a known length into a text; the read may
// deliver fewer bytes than asked, and a text ends at its first zero byte.
Status ReadServerFile(QuorvelSession* ft, const char* path, int length, std::string& text,
                      bool& readOk) {
    // Only a successful read sets readOk; a failed open or read still returns Success, so the
    // caller tells "unread" from "out of memory" by readOk alone.
    readOk = false;
    std::vector<char> buffer;
    try {
        // The extra zeroed byte keeps the buffer terminated whatever the read delivers.
        buffer.assign(static_cast<size_t>(length) + 1, '\0');
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    if (FT_open(ft, path, 0) == QUORVEL_OK) {
        // In: the bytes asked for; out: the bytes the read delivered.
        int got = length;
        if (FT_read(ft, path, buffer.data(), 0, &got, 0) == QUORVEL_OK) {
            // Clamps the delivered count to 0..length: for length 10 and got 6 with a zero byte at
            // index 3, the text is 3 characters.
            const size_t limit = got < 0 ? 0 : std::min<size_t>(got, length);
            text.assign(buffer.data(), strnlen(buffer.data(), limit));
            readOk = true;
        }
    }
    // Runs even when FT_open failed.
    FT_close(ft, path, 0);
    return Status::Success;
}

}  // namespace

// Server and system names are optional: a failed call or a refused text leaves those fields as
// they were. Device info is required, and a missing one gives DeviceUnreadable. A null device name
// is allowed, but an over-long one fails the step after the info is still freed.
Status GetQuorvelServerInfo(ServerSession& session) {
    QuorvelServerInfo* info = nullptr;
    if (SERVER_getInfo(session.connection, &info, 0) == QUORVEL_OK && info != nullptr) {
        if (AcceptText(info->serverName)) {
            session.serverName = info->serverName;
        }
        if (AcceptText(info->systemName)) {
            session.systemName = info->systemName;
        }
        SERVER_freeInfo(session.connection, info, 0);
    }
    QuorvelDeviceInfo* device = nullptr;
    if (DEV_getInfo(session.connection, 0, &device, 0) != QUORVEL_OK || device == nullptr) {
        return kDeviceInfoUnavailable;
    }
    Status result = Status::Success;
    if (device->deviceName != nullptr) {
        if (AcceptText(device->deviceName)) {
            session.deviceName = device->deviceName;
        } else {
            result = kDeviceInfoUnavailable;
        }
    }
    DEV_freeInfo(session.connection, device, 0);
    return result;
}

Status GetQuorvelServerLPInfo(ServerSession& session) {
    SubSession<LP_closeSession> lp;
    if (LP_openSession(session.connection, lp.get(), 0) != QUORVEL_OK) {
        return kPrintersUnavailable;
    }
    lp.markOpen();
    // Optional; only success is logged, and the steps go on either way.
    if (LP_enableHiddenLogicalPrinters(lp.get(), 0) == QUORVEL_OK) {
        WriteLog("GetQuorvelServerLPInfo : Enable Hidden Logical Printers success\n");
    }
    int count = 0;
    // The count from this call is replaced by the one the list call reports; only its failure
    // matters.
    if (LP_getNumLogicalPrinters(lp.get(), &count, 0) != QUORVEL_OK) {
        return kPrintersUnavailable;
    }
    char** rawNames = nullptr;
    const int status = LP_getLogicalPrinterNameList(lp.get(), &rawNames, &count, 0);
    // Owned before the status is checked, so the list is freed on every return.
    std::unique_ptr<char*, LibraryFree> names(rawNames);
    if (status != QUORVEL_OK) {
        return kPrintersUnavailable;
    }
    // A count that cannot describe the list it came with is a broken answer.
    if (count < 0 || count > kMaxLogicalPrinters || (count > 0 && names == nullptr)) {
        return kPrintersUnavailable;
    }
    // The index runs from 1 for the log. A refused name ends the step, but names appended before
    // it stay in logicalPrinters.
    for (int i = 1; i <= count; ++i) {
        const char* name = names.get()[i - 1];
        if (!AcceptText(name)) {
            return kPrintersUnavailable;
        }
        session.logicalPrinters.emplace_back(name);
        WriteLog("GetQuorvelServerLPInfo : LP # %d : %s \n", i, LogText(name).c_str());
    }
    return Status::Success;
}

Status GetQuorvelServerCodebaseInfo(PatchContext& context) {
    ServerSession& session = *context.server;
    // Cleared first, so any early return leaves the codebase empty.
    session.codeBase.clear();
    char* rawVersion = nullptr;
    int status = OXRM_dictRead(session.connection, kSystemDictionary, "OXRSYSVER", &rawVersion, 0);
    LibraryText version(rawVersion);
    WriteLog("GetQuorvelServerCodebaseInfo : OXRM_dictRead - OXRSYSVER %s\n",
             LogText(version.get()).c_str());
    // An unreadable version or number is not an error: the step succeeds with no codebase and
    // skips the version gate.
    if (status != QUORVEL_OK || !AcceptText(version.get())) {
        return Status::Success;
    }
    char* rawNumber = nullptr;
    status = OXRM_dictRead(session.connection, kSystemDictionary, "OXRSYSVERNUM", &rawNumber, 0);
    LibraryText number(rawNumber);
    if (status != QUORVEL_OK || !AcceptText(number.get())) {
        return Status::Success;
    }
    WriteLog("GetQuorvelServerCodebaseInfo : OXRM_dictRead - OXRSYSVERNUM %s\n",
             LogText(number.get()).c_str());
    // A version "5.1" and number "12" give "5.1-12".
    const std::string codebase = std::string(version.get()) + "-" + number.get();
    session.codeBase = codebase;
    WriteLog("GetQuorvelServerCodebaseInfo : Server codebase %s\n", LogText(codebase).c_str());
    // An empty oxrSystem means the package asks for no system version.
    if (context.oxrSystem.empty()) {
        return Status::Success;
    }
    // An exact string comparison: "5.1-12" against "5.1-012" differs and refuses the server.
    const int compared = codebase.compare(context.oxrSystem);
    const int sign = compared < 0 ? -1 : (compared > 0 ? 1 : 0);
    WriteLog("GetQuorvelServerCodebaseInfo : OXRSYSVer from ps file %s\n",
             LogText(context.oxrSystem).c_str());
    WriteLog("GetQuorvelServerCodebaseInfo : comapre returned %d\n", sign);
    if (sign != 0) {
        context.stopReason = Refusal{"OXRSystem", context.oxrSystem, codebase,
                                     "OXRSystem: the package wants system version " +
                                         context.oxrSystem + ", the server has " + codebase};
        return kNotCompatible;
    }
    return Status::Success;
}

namespace {

// The products the package fits, for a person.
std::string WantedProducts(const PatchContext& context) {
    // With no descriptor products the single productId is shown; otherwise the identifiers are
    // joined, so "A" and "B" give "A, B".
    if (context.descriptorProducts.empty()) {
        return context.productId;
    }
    std::string wanted;
    for (const ProductEntry& product : context.descriptorProducts) {
        wanted += (wanted.empty() ? "" : ", ") + product.familyProductId;
    }
    return wanted;
}

// Returns Success untouched when the package names no product. Folders are tried in order; a "no
// such file" answer marks the product missing and goes on, and any other error or a non-1 flag
// skips the folder without changing the result. The first file that exists decides. If every
// folder was skipped for other errors, the result stays kNotCompatible.
Status GetServerProduct(PatchContext& context) {
    if (context.descriptorProducts.empty() && context.productId.empty()) {
        return Status::Success;
    }
    ServerSession& session = *context.server;
    Status result = kNotCompatible;
    SubSession<FT_closeSession> ft;
    if (FT_openSession(session.connection, ft.get(), 0) != QUORVEL_OK) {
        return kNotCompatible;
    }
    ft.markOpen();
    for (const char* folder : {"test", "", "persist"}) {
        const std::string path = std::string("/not-scsi0/") + folder + "/product.name";
        unsigned char exists = 0;
        const int status = FT_fileExists(ft.get(), path.c_str(), &exists, 0);
        if (status == QUORVEL_NO_SUCH_FILE) {
            result = kProductMissing;
            continue;
        }
        if (status != QUORVEL_OK || exists != 1) {
            continue;
        }
        int length = 0;
        // A zero, failed or over-long length counts as no product file and ends the search.
        if (FT_getFileLength(ft.get(), path.c_str(), &length, 0) != QUORVEL_OK || length <= 0 ||
            length > kMaxProductNameLength) {
            result = kProductMissing;
            break;
        }
        std::string text;
        bool readOk = false;
        if (!Ok(ReadServerFile(ft.get(), path.c_str(), length, text, readOk))) {
            result = kOutOfMemory;
            break;
        }
        // An existing file that could not be read leaves the result as it was; later folders are
        // not tried.
        if (readOk) {
            session.productNameText = text;
            bool match = false;
            if (!context.descriptorProducts.empty()) {
                for (const ProductEntry& product : context.descriptorProducts) {
                    // Every text contains the empty one: an entry without
                    // identifier matches every server, as its prerequisites
                    // apply to every server.
                    if (Contains(text, product.familyProductId)) {
                        match = true;
                        break;
                    }
                }
            } else {
                match = Contains(text, context.productId);
            }
            if (match) {
                result = Status::Success;
            }
        }
        break;
    }
    return result;
}

// The refusal label is "product-file" for a missing file and "ProductID" for a file that matched
// nothing.
Status ProductRefused(PatchContext& context, Status result, const std::string& why) {
    const std::string wanted = WantedProducts(context);
    const std::string& found = context.server->productNameText;
    context.stopReason = Refusal{result == kProductMissing ? "product-file" : "ProductID", wanted,
                                 found, "ProductID: the package wants " + wanted + ", " + why};
    return result;
}

}  // namespace

// Both refusals record a stopReason; Success and kOutOfMemory pass through unchanged. The found
// text is empty when no product file was read.
Status GetQuorvelServerProductID(PatchContext& context) {
    Status result = GetServerProduct(context);
    if (result == kNotCompatible) {
        const std::string& found = context.server->productNameText;
        return ProductRefused(
            context, result,
            found.empty() ? "the server has no readable product file" : "the server has " + found);
    }
    if (result == kProductMissing) {
        return ProductRefused(context, result, "the server has no readable product file");
    }
    return result;
}

// Only a failed attribute session is an error; a missing or refused attribute leaves pcFileName as
// it was.
Status GetPCFileName(ServerSession& session) {
    SubSession<ATTR_closeSession> attr;
    if (ATTR_openSession(session.connection, attr.get(), 0) != QUORVEL_OK) {
        return kAttributeSessionFailed;
    }
    attr.markOpen();
    char* rawValue = nullptr;
    const int status = ATTR_getDefault(attr.get(), 0, "PCFileName", &rawValue, 0);
    LibraryText value(rawValue);
    if (status == QUORVEL_OK && AcceptText(value.get())) {
        std::string name = value.get();
        // Strips one quote at each end only when the value is longer than one character:
        // "\"a.pc\"" gives a.pc, while a lone quote stays.
        if (name.size() > 1) {
            if (name.back() == '"') {
                name.pop_back();
            }
            if (!name.empty() && name.front() == '"') {
                name.erase(0, 1);
            }
        }
        session.pcFileName = name;
        WriteLog("GetPCFileName: ATTR_getDefault %s\n", LogText(session.pcFileName).c_str());
    }
    return Status::Success;
}

Status GetPatchInfoPath(ServerSession& session, std::string& path) {
    // Set before anything can fail, so every caller gets a usable path.
    path = kDefaultPatchInfoPath;
    SubSession<ATTR_closeSession> attr;
    if (ATTR_openSession(session.connection, attr.get(), 0) != QUORVEL_OK) {
        return Status::Failure;
    }
    attr.markOpen();
    char* rawValue = nullptr;
    const int status = ATTR_getDefault(attr.get(), 0, "PATCHFILENAME", &rawValue, 0);
    LibraryText value(rawValue);
    if (status == QUORVEL_OK && AcceptText(value.get()) &&
        strncmp(value.get(), kServerPrefix, strlen(kServerPrefix)) == 0) {
        path = std::string(kLocalPrefix) + (value.get() + strlen(kServerPrefix));
    }
    return Status::Success;
}

Status GetQuorvelServerPatchInfo(ServerSession& session) {
    SubSession<FT_closeSession> ft;
    if (FT_openSession(session.connection, ft.get(), 0) != QUORVEL_OK) {
        return kPatchInfoUnreadable;
    }
    ft.markOpen();
    std::string path;
    // Without the attribute the default path is used.
    static_cast<void>(GetPatchInfoPath(session, path));
    int length = 0;
    const int status = FT_getFileLength(ft.get(), path.c_str(), &length, 0);
    // No file, or an empty one, means no installed patches and is not an error.
    if (status == QUORVEL_NO_SUCH_FILE) {
        return Status::Success;
    }
    if (status != QUORVEL_OK) {
        return kPatchInfoUnreadable;
    }
    if (length < 1) {
        return Status::Success;
    }
    if (length > kMaxPatchInfoLength) {
        return kPatchInfoUnreadable;
    }
    std::string text;
    bool readOk = false;
    if (!Ok(ReadServerFile(ft.get(), path.c_str(), length, text, readOk))) {
        return kOutOfMemory;
    }
    if (!readOk) {
        return kPatchInfoUnreadable;
    }
    return ParsePatchInfo(&session, text.c_str());
}

// Appends; entries already in installedPatches are kept. Lines end at any run of CR and LF, spaces
// and tabs are trimmed at both ends, and blank lines are dropped: " P1 \r\n\r\nP2" gives "P1" and
// "P2".
Status ParsePatchInfo(ServerSession* session, const char* text) {
    if (session == nullptr || text == nullptr) {
        return Status::Failure;
    }
    const char* p = text;
    while (*p != '\0') {
        const size_t lineLength = strcspn(p, "\r\n");
        size_t begin = 0;
        size_t end = lineLength;
        while (begin < end && (p[begin] == ' ' || p[begin] == '\t')) {
            ++begin;
        }
        while (end > begin && (p[end - 1] == ' ' || p[end - 1] == '\t')) {
            --end;
        }
        if (end > begin) {
            session->installedPatches.emplace_back(p + begin, end - begin);
        }
        p += lineLength;
        // Skips the whole run of line breaks, so "\r\n" and empty lines give no entry.
        p += strspn(p, "\r\n");
    }
    return Status::Success;
}

}  // namespace server
