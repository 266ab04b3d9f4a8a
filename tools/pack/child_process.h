// Child processes for orvex-pack try: orvexd and the program, each stopped
// (and waited for) when its object goes. Waits are bounded and go through
// platform/clock.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace orvex_pack {

struct ChildSpec {
    std::vector<std::string> argv;      // argv[0]: the program's path
    std::string workDir;                // empty: ours
    std::vector<std::string> extraEnv;  // "NAME=value", replacing ours
    std::string stdoutPath;             // empty: /dev/null (unless stdoutPipe)
    std::string stderrPath;             // empty: /dev/null
    bool stdoutPipe = false;            // standard output readable with ReadLine
    bool ownGroup = false;              // a process group of its own, stopped as a whole
};

class Child {
public:
    static std::unique_ptr<Child> Start(const ChildSpec& spec, std::string* error);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of standard output (without its end); false at end of output,
    // on a time-out or when interrupted.
    bool ReadLine(int64_t timeoutMs, std::string* line);
    // True when the child ended within timeoutMs; *code is its exit code, or
    // 128 + the signal that ended it.
    bool Wait(int64_t timeoutMs, int* code);
    // SIGTERM, then SIGKILL after graceMs; waits for it.
    void Stop(int64_t graceMs);

private:
    // Only Start makes one.
    struct PassKey {};

public:
    Child(PassKey /*only Start*/, pid_t pid, platform::UniqueFd outFd, bool ownGroup)
        : pid_(pid), outFd_(std::move(outFd)), ownGroup_(ownGroup) {}

private:
    void Signal(int signal);

    pid_t pid_;
    platform::UniqueFd outFd_;  // none without stdoutPipe
    bool ownGroup_;
    bool ended_ = false;
    std::string pending_;
};

// SIGINT and SIGTERM set a flag instead of ending orvex-pack, so that its
// children are stopped and its temporary files removed.
void CatchInterrupts();
bool Interrupted();

}  // namespace orvex_pack
