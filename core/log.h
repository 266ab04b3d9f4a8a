// The diagnostic log: zirorodeverozo.log in the current working directory,
// created anew at every start. Each message is stored exactly as formatted
// (cut to 1,023 characters), with every "\n" stored as CR LF.
#pragma once

#include <cstdint>

inline constexpr const char* kDefaultLogName = "zirorodeverozo.log";

// name: none gives kDefaultLogName. A file that cannot be created leaves the
// program running without a log; the result then is false.
bool OpenLog(const char* name = nullptr);
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CloseLog();
// Traces for a developer (standard error); levels above 10 are dropped.
void DebugTrace(int16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
