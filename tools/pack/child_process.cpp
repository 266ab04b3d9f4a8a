#include "tools/pack/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace orvex_pack {

namespace {

constexpr int64_t kPollMs = 10;

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
    interrupted = 1;
}

std::string NameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// What the child tells the parent when it cannot become the program: the
// step and its errno. Nothing comes when the exec succeeds (the pipe closes).
struct StartFailure {
    int step;  // kStep...
    int error;
};
constexpr int kStepFiles = 1;
constexpr int kStepFolder = 2;
constexpr int kStepExec = 3;

// In the child: tells the parent why, then ends.
[[noreturn]] void FailStart(int fd, int step) {
    const StartFailure failure{step, errno};
    // Nothing more can be done should the write fail: the exit code still says it.
    const ssize_t wrote = ::write(fd, &failure, sizeof failure);
    static_cast<void>(wrote);
    ::_exit(127);
}

// argv and the environment as execve takes them, made before fork: after
// it, the child makes only async-signal-safe calls. The pointers point into
// the strings held here, so it is neither copied nor moved.
class ExecArguments {
public:
    explicit ExecArguments(const ChildSpec& spec) : args_(spec.argv) {
        for (char** e = environ; *e; ++e) {
            bool replaced = false;
            for (const std::string& extra : spec.extraEnv) {
                replaced = replaced || NameOf(extra) == NameOf(*e);
            }
            if (!replaced) {
                env_.emplace_back(*e);
            }
        }
        env_.insert(env_.end(), spec.extraEnv.begin(), spec.extraEnv.end());
        argv_ = Pointers(args_);
        envp_ = Pointers(env_);
    }
    ExecArguments(const ExecArguments&) = delete;
    ExecArguments& operator=(const ExecArguments&) = delete;

    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    static std::vector<char*> Pointers(std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        pointers.reserve(texts.size() + 1);
        for (std::string& text : texts) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
        return pointers;
    }

    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

bool MakePipe(platform::UniqueFd& read, platform::UniqueFd& write, std::string* error) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    read = platform::UniqueFd(fds[0]);
    write = platform::UniqueFd(fds[1]);
    return true;
}

// Where the child's standard streams go, and the pipe it tells a failed
// start through.
struct ChildFiles {
    std::string outPath;  // when outPipe is -1
    std::string errPath;
    int outPipe;    // the write end of the standard output pipe, or -1
    int startPipe;  // the write end of the start pipe
};

// In the child: its streams, folder and signals set, then the program.
[[noreturn]] void BecomeProgram(const ChildSpec& spec, const ExecArguments& exec,
                                const ChildFiles& files, pid_t parent) {
    // Nothing we start outlives us.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        ::_exit(127);
    }
    if (spec.ownGroup) {
        ::setpgid(0, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = files.outPipe >= 0
                        ? files.outPipe
                        : ::open(files.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(files.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
        FailStart(files.startPipe, kStepFiles);
    }
    if (!spec.workDir.empty() && ::chdir(spec.workDir.c_str()) != 0) {
        FailStart(files.startPipe, kStepFolder);
    }
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    FailStart(files.startPipe, kStepExec);
}

// In the parent, after it closed its own write end of the start pipe: empty
// when the child became the program; else why not (the child is reaped).
std::string AwaitExec(platform::UniqueFd startRead, pid_t pid) {
    StartFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(startRead.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof failure)) {
        return {};
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const char* what = failure.step == kStepExec     ? "cannot run it"
                       : failure.step == kStepFolder ? "cannot enter its working folder"
                                                     : "cannot open its output files";
    return std::string(what) + ": " + std::strerror(failure.error);
}

}  // namespace

void CatchInterrupts() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
    return interrupted != 0;
}

std::unique_ptr<Child> Child::Start(const ChildSpec& spec, std::string* error) {
    if (spec.argv.empty()) {
        *error = "nothing to run";
        return nullptr;
    }
    const ExecArguments exec(spec);
    platform::UniqueFd outRead;
    platform::UniqueFd outWrite;
    if (spec.stdoutPipe && !MakePipe(outRead, outWrite, error)) {
        return nullptr;
    }
    platform::UniqueFd startRead;
    platform::UniqueFd startWrite;
    if (!MakePipe(startRead, startWrite, error)) {
        return nullptr;
    }
    const ChildFiles files{spec.stdoutPath.empty() ? "/dev/null" : spec.stdoutPath,
                           spec.stderrPath.empty() ? "/dev/null" : spec.stderrPath, outWrite.get(),
                           startWrite.get()};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        BecomeProgram(spec, exec, files, parent);
    }
    static_cast<void>(startWrite.Close());
    if (const std::string failed = AwaitExec(std::move(startRead), pid); !failed.empty()) {
        *error = failed;
        return nullptr;
    }
    if (spec.ownGroup) {
        ::setpgid(pid, pid);  // either side may win the race; both ask the same
    }
    if (spec.stdoutPipe) {
        static_cast<void>(outWrite.Close());
        ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    }
    return std::make_unique<Child>(PassKey{}, pid, std::move(outRead), spec.ownGroup);
}

Child::~Child() {
    Stop(5000);
}

bool Child::ReadLine(int64_t timeoutMs, std::string* line) {
    const int64_t deadline = platform::NowMs() + timeoutMs;
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            *line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (!outFd_.valid()) {
            return false;
        }
        char buffer[512];
        const ssize_t got = ::read(outFd_.get(), buffer, sizeof buffer);
        if (got > 0) {
            pending_.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (Interrupted() || platform::NowMs() >= deadline) {
            return false;
        }
        platform::SleepMs(kPollMs);
    }
}

bool Child::Wait(int64_t timeoutMs, int* code) {
    const int64_t deadline = platform::NowMs() + timeoutMs;
    for (;;) {
        if (ended_) {
            return false;
        }
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ended_ = true;
            *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (done < 0 && errno != EINTR) {
            ended_ = true;
            return false;
        }
        if (Interrupted() || platform::NowMs() >= deadline) {
            return false;
        }
        platform::SleepMs(kPollMs);
    }
}

void Child::Signal(int signal) {
    if (ownGroup_) {
        ::kill(-pid_, signal);
    }
    ::kill(pid_, signal);
}

void Child::Stop(int64_t graceMs) {
    if (ended_) {
        return;
    }
    Signal(SIGTERM);
    const int64_t deadline = platform::NowMs() + graceMs;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (platform::NowMs() >= deadline) {
            Signal(SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        platform::SleepMs(kPollMs);
    }
    ended_ = true;
}

}  // namespace orvex_pack
