#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/write_all.h"

namespace core {

namespace {

constexpr int kMessageBufferSize = 1024;
constexpr int16_t kDebugThreshold = 10;

// Serialises every write, from the main thread and the wizard's worker alike.
std::mutex logMutex;
int logFd = -1;
std::string logName;
std::string logProblem;
// Between OpenLog and CloseLog; outside it WriteLog writes nothing.
bool logActive = false;

// The file keeps the text-mode form its readers know: LF becomes CR LF.
std::string ToCrLf(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            out += '\r';
        }
        out += *p;
    }
    return out;
}

void CloseFd() {
    if (logFd >= 0) {
        ::close(logFd);
        logFd = -1;
    }
}

// A log path is often in a folder others can write to (a shared working
// folder, "/" under cron): a link or a second name planted there must not
// make a run as root empty or fill another file. Empty when fit to use.
std::string Unfit(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "owned by another user";
    }
    if (st.st_nlink > 1) {
        return "the file has other names (hard links)";
    }
    return std::string();
}

// The descriptor of the emptied log, or -1 with the reason.
int OpenLogFile(const std::string& name, std::string* reason) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            *reason = "it is a symbolic link";
            return -1;
        }
        // Refused before it is opened: opening a device or a FIFO can act.
        if (std::string unfit = Unfit(st); !unfit.empty()) {
            *reason = unfit;
            return -1;
        }
    }
    // O_NOFOLLOW and the checks on the open file close the race with a link
    // planted after lstat; nothing is emptied before they pass.
    const int fd = ::open(
        name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return -1;
    }
    std::string unfit;
    if (::fstat(fd, &st) != 0) {
        unfit = std::strerror(errno);
    } else {
        unfit = Unfit(st);
    }
    if (unfit.empty() && ::ftruncate(fd, 0) != 0) {
        unfit = std::strerror(errno);
    }
    if (!unfit.empty()) {
        ::close(fd);
        *reason = unfit;
        return -1;
    }
    return fd;
}

}  // namespace

bool OpenLog(const char* name) {
    std::lock_guard<std::mutex> lock(logMutex);
    CloseFd();
    logName = name ? std::string(name).substr(0, 1023) : kDefaultLogName;
    logProblem.clear();
    logActive = true;
    std::string reason;
    logFd = OpenLogFile(logName, &reason);
    if (logFd < 0) {
        logProblem = "cannot write the log " + logName + ": " + reason;
        return false;
    }
    return true;
}

void WriteLog(const char* format, ...) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!logActive || logFd < 0) {
        return;
    }
    char buffer[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (!platform::WriteAll(logFd, ToCrLf(buffer))) {
        // A full disk must not pass unnoticed: said once, and the log ends.
        logProblem = "cannot write the log " + logName + ": " + std::strerror(errno);
        std::fprintf(stderr, "orvex-patch: %s; going on without it\n", logProblem.c_str());
        CloseFd();
    }
}

void CloseLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    logActive = false;
    CloseFd();
}

std::string LogProblem() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logProblem;
}

void DebugTrace(int16_t level, const char* format, ...) {
    if (level > kDebugThreshold) {
        return;
    }
    char buffer[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    fputs(buffer, stderr);
}

}  // namespace core
