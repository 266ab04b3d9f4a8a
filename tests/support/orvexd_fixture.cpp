/*
 * Runs the real orvexd binary as a child process for tests and reads back what it leaves on disk.
 * The constructor writes the profile into a fresh temporary folder, and start spawns the server on
 * an ephemeral loopback port, taking the address from the first line of its standard output. stop
 * ends the child with SIGTERM, then SIGKILL, and scans its standard error file for sanitizer
 * reports. The journal, server files and error text are read on each call, so they show whatever
 * the server has written so far.
 */
#include "tests/support/orvexd_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

#ifndef ORVEXD_BINARY
// execv does not search PATH, so this default names a file relative to the working directory
// unless the build supplies a path.
#define ORVEXD_BINARY "orvexd"
#endif

namespace {

// Real time on purpose: the child process does not follow a test's fake clock.
using Clock = std::chrono::steady_clock;

void GoogleTestFailure(const std::string& message) {
    ADD_FAILURE() << message;
}

OrvexdProcess::FailureReporter gReportFailure = &GoogleTestFailure;

// An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the Xs in place, and an empty path
// tells callers it failed.
fs::path MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvexd-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        return {};
    }
    return pattern;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts orvexd with stdout on a pipe (returned) and stderr to a file. The
// server gets SIGTERM when the thread that started it ends, so a crashed test
// binary leaves no server behind.
std::string Binary() {
    // A non-empty ORVEX_TEST_ORVEXD overrides the compiled-in binary for every spawn.
    const char* other = std::getenv("ORVEX_TEST_ORVEXD");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(ORVEXD_BINARY);
}

// The pipe and the error file are opened with O_CLOEXEC so other children never inherit them; dup2
// in the child makes copies without that flag, which survive execv. The argument vector is built
// before fork because allocating is not async-signal-safe.
pid_t Spawn(const fs::path& profile, const fs::path& state, const fs::path& errFile,
            const std::vector<std::string>& extraArgs, int descriptorLimit, int* outFd) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    // If the open fails, errFd is -1 and the child keeps the test's own standard error.
    int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string binary = Binary();
    std::vector<std::string> args = {binary,         "--profile", profile.string(), "--state",
                                     state.string(), "--listen",  "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before PR_SET_PDEATHSIG took effect, no signal would ever come, so
        // the child compares against the pid taken before fork and exits.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // The signal mask survives fork and exec, so a test thread that blocks SIGTERM would
        // otherwise pass that block on and leave the server deaf to stop.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (descriptorLimit > 0) {
            const rlimit limit{rlim_t(descriptorLimit), rlim_t(descriptorLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::dup2(pipeFds[1], STDOUT_FILENO);
        if (errFd >= 0) {
            ::dup2(errFd, STDERR_FILENO);
        }
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    // Closing the parent's write end lets read return 0 once the child closes its standard output
    // or exits, which ends start's wait early.
    if (errFd >= 0) {
        ::close(errFd);
    }
    ::close(pipeFds[1]);
    *outFd = pipeFds[0];
    return pid;
}

// Waits for the child to end, at most timeout; returns its exit code or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    // Polls every 10 ms; a signal death maps to 128 plus its number, so SIGKILL gives 137, and a
    // failed waitpid or a timeout gives -1.
    auto deadline = Clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (r < 0) {
            return -1;
        }
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

OrvexdProcess::OrvexdProcess(const std::string& profileJson, std::vector<std::string> extraArgs,
                             int descriptorLimit)
    : extraArgs_(std::move(extraArgs)), descriptorLimit_(descriptorLimit) {
    tempDir_ = MakeTempDir();
    // pid_ stays -1 here, so running() is false and stop does nothing.
    if (tempDir_.empty()) {
        gReportFailure("cannot make a temporary folder for orvexd");
        return;
    }
    stateDir_ = tempDir_ / "state";
    // The unnamed stream is flushed and closed at the end of this statement, before start lets the
    // server read the file.
    std::ofstream(tempDir_ / "profile.json", std::ios::binary) << profileJson;
    start();
}

OrvexdProcess::~OrvexdProcess() {
    stop();
    std::error_code ec;
    if (!tempDir_.empty()) {
        fs::remove_all(tempDir_, ec);
    }
}

bool OrvexdProcess::start() {
    int outFd = -1;
    pid_ = Spawn(tempDir_ / "profile.json", stateDir_, tempDir_ / "orvexd.stderr", extraArgs_,
                 descriptorLimit_, &outFd);
    if (pid_ <= 0) {
        pid_ = -1;
        gReportFailure("cannot start " + Binary());
        return false;
    }
    std::string out;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Only the first line matters; poll gets at least 1 ms so a nearly spent deadline does not
    // become a spin on a zero timeout, and the loop condition ends the wait.
    while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{outFd, POLLIN, 0};
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0) {
            continue;
        }
        char buf[256];
        ssize_t n = ::read(outFd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, size_t(n));
    }
    ::close(outFd);
    const std::string prefix = "orvexd listening on ";
    size_t at = out.find(prefix);
    size_t end = out.find('\n');
    if (at == std::string::npos || end == std::string::npos) {
        gReportFailure("orvexd did not start: " + out + ReadAll(tempDir_ / "orvexd.stderr"));
        stop();
        return false;
    }
    address_ = out.substr(at + prefix.size(), end - at - prefix.size());
    return true;
}

void OrvexdProcess::stop() {
    // When nothing is running this returns at once, so a later destructor call after an explicit
    // stop or a failed start does nothing.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused server handles it once it runs again
    if (WaitExit(pid_, std::chrono::seconds(5)) < 0) {
        ::kill(pid_, SIGKILL);
        WaitExit(pid_, std::chrono::seconds(5));
    }
    // pid_ is cleared even when the wait after SIGKILL also times out.
    pid_ = -1;
    // Runs on every stop, including those inside restart and the destructor, so each server run
    // gets checked.
    CheckSanitizerReport(ReadAll(tempDir_ / "orvexd.stderr"));
}

void OrvexdProcess::Pause() {
    if (pid_ > 0) {
        ::kill(pid_, SIGSTOP);
    }
}

void OrvexdProcess::Resume() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
    }
}

void OrvexdProcess::SetFailureReporter(FailureReporter reporter) {
    gReportFailure = reporter != nullptr ? reporter : &GoogleTestFailure;
}

void OrvexdProcess::CheckSanitizerReport(const std::string& stderrText) {
    // A sanitizer build of orvexd (the test's own options are inherited)
    // reports on its standard error; whatever the test saw, that fails it.
    // Thread, Address, Leak and UndefinedBehavior sanitizers all head their
    // reports "<Name>Sanitizer: ".
    if (stderrText.find("Sanitizer: ") != std::string::npos) {
        gReportFailure("orvexd reported a sanitizer finding:\n" + stderrText);
    }
}

bool OrvexdProcess::restart() {
    stop();
    // extraArgs_ and descriptorLimit_ from the constructor apply again to the new process.
    return start();
}

// Lines that fail to parse, such as a last line still being written, are skipped instead of
// throwing; a missing journal gives an empty list.
std::vector<nlohmann::json> OrvexdProcess::journalLines() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(stateDir_ / "journal.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) {
            lines.push_back(std::move(j));
        }
    }
    return lines;
}

std::vector<nlohmann::json> OrvexdProcess::journalCalls(const std::string& call) const {
    std::vector<nlohmann::json> found;
    for (nlohmann::json& line : journalLines()) {
        if (line.value("call", "") == call) {
            found.push_back(std::move(line));
        }
    }
    return found;
}

std::vector<std::string> OrvexdProcess::callNames() const {
    std::vector<std::string> names;
    for (const nlohmann::json& line : journalLines()) {
        names.push_back(line.value("call", ""));
    }
    return names;
}

std::string OrvexdProcess::stderrText() const {
    return ReadAll(tempDir_ / "orvexd.stderr");
}

bool OrvexdProcess::called(const std::string& call) const {
    return !journalCalls(call).empty();
}

// relative_path drops the leading slash, since joining an absolute path with / would replace the
// state directory; "/not-scsi0/persist/patchInfo" thus maps to
// state/files/not-scsi0/persist/patchInfo.
static fs::path LocalPath(const fs::path& stateDir, const std::string& serverPath) {
    return stateDir / "files" / fs::path(serverPath).relative_path();
}

std::string OrvexdProcess::serverFile(const std::string& serverPath) const {
    return ReadAll(LocalPath(stateDir_, serverPath));
}

bool OrvexdProcess::serverFileExists(const std::string& serverPath) const {
    std::error_code ec;
    return fs::is_regular_file(LocalPath(stateDir_, serverPath), ec);
}

// Uses its own temporary folder, removed before returning; a server still running after 10 s is
// killed and the result is -1.
int OrvexdProcess::RunToExit(const std::string& profileJson, std::string* stderrText,
                             const std::vector<std::string>& extraArgs) {
    fs::path dir = MakeTempDir();
    if (dir.empty()) {
        return -1;
    }
    std::ofstream(dir / "profile.json", std::ios::binary) << profileJson;
    int outFd = -1;
    pid_t pid =
        Spawn(dir / "profile.json", dir / "state", dir / "orvexd.stderr", extraArgs, 0, &outFd);
    int code = -1;
    if (pid > 0) {
        code = WaitExit(pid, std::chrono::seconds(10));
        if (code < 0) {
            ::kill(pid, SIGKILL);
            WaitExit(pid, std::chrono::seconds(5));
        }
    }
    if (outFd >= 0) {
        ::close(outFd);
    }
    const std::string text = ReadAll(dir / "orvexd.stderr");
    CheckSanitizerReport(text);
    if (stderrText) {
        *stderrText = text;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
}
