#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

namespace {

constexpr int kMessageBufferSize = 1024;
constexpr int16_t kDebugThreshold = 10;

// Serialises every write, from the main thread and the wizard's worker alike.
std::mutex logMutex;
std::ofstream logStream;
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

}  // namespace

bool OpenLog(const char* name) {
    std::lock_guard<std::mutex> lock(logMutex);
    std::string fileName = name ? std::string(name).substr(0, 1023) : kDefaultLogName;
    logStream.close();
    logStream.clear();
    logStream.open(fileName, std::ios::out | std::ios::trunc | std::ios::binary);
    logActive = true;
    return logStream.is_open();
}

void WriteLog(const char* format, ...) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!logActive || !logStream.is_open()) {
        return;
    }
    char buffer[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    logStream << ToCrLf(buffer);
    logStream.flush();
}

void CloseLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    logActive = false;
    if (logStream.is_open()) {
        logStream.close();
    }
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
