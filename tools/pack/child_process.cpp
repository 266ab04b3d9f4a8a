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
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> args = spec.argv;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& extra : spec.extraEnv) {
            replaced = replaced || NameOf(extra) == NameOf(*e);
        }
        if (!replaced) {
            env.emplace_back(*e);
        }
    }
    env.insert(env.end(), spec.extraEnv.begin(), spec.extraEnv.end());
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (spec.stdoutPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    int startFds[2] = {-1, -1};
    if (::pipe2(startFds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        if (spec.stdoutPipe) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return nullptr;
    }
    const std::string outPath = spec.stdoutPath.empty() ? "/dev/null" : spec.stdoutPath;
    const std::string errPath = spec.stderrPath.empty() ? "/dev/null" : spec.stderrPath;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        if (spec.stdoutPipe) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        ::close(startFds[0]);
        ::close(startFds[1]);
        return nullptr;
    }
    if (pid == 0) {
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
        const int out = spec.stdoutPipe
                            ? pipeFds[1]
                            : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0) {
            FailStart(startFds[1], kStepFiles);
        }
        if (!spec.workDir.empty() && ::chdir(spec.workDir.c_str()) != 0) {
            FailStart(startFds[1], kStepFolder);
        }
        ::execve(argv[0], argv.data(), envp.data());
        FailStart(startFds[1], kStepExec);
    }
    ::close(startFds[1]);
    StartFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(startFds[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(startFds[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (spec.stdoutPipe) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        const char* what = failure.step == kStepExec     ? "cannot run it"
                           : failure.step == kStepFolder ? "cannot enter its working folder"
                                                         : "cannot open its output files";
        *error = std::string(what) + ": " + std::strerror(failure.error);
        return nullptr;
    }
    if (spec.ownGroup) {
        ::setpgid(pid, pid);  // either side may win the race; both ask the same
    }
    if (spec.stdoutPipe) {
        ::close(pipeFds[1]);
        ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    }
    return std::unique_ptr<Child>(new Child(pid, spec.stdoutPipe ? pipeFds[0] : -1, spec.ownGroup));
}

Child::~Child() {
    Stop(5000);
    if (outFd_ >= 0) {
        ::close(outFd_);
    }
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
        if (outFd_ < 0) {
            return false;
        }
        char buffer[512];
        const ssize_t got = ::read(outFd_, buffer, sizeof buffer);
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
