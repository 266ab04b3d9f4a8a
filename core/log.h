// The diagnostic log: zirorodeverozo.log in the current working directory,
// created anew at every start. Each message is stored exactly as formatted
// (cut to 1,023 characters), with every "\n" stored as CR LF.
#pragma once

#include <cstdint>
#include <string>

namespace core {

inline constexpr const char* kDefaultLogName = "zirorodeverozo.log";

// name: none gives kDefaultLogName. A file that cannot be created leaves the
// program running without a log; the result then is false and LogProblem()
// says why. The log is never opened through a symbolic link, and only a
// regular file of the running user (or root) with no other name is emptied.
bool OpenLog(const char* name = nullptr);
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CloseLog();
// Why the last OpenLog failed, or why the log stopped being written ("cannot
// write the log NAME: reason"); empty while the log is fine. The first write
// that fails is said once on standard error and ends the log.
std::string LogProblem();
// Traces for a developer (standard error); levels above 10 are dropped.
void DebugTrace(int16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace core
