#include "orvexd/listener.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// Accepted descriptors numbered at or above this are closed at once: the
// lowest free number is always the one given, so reaching it means that
// every descriptor below is in use. 0: no bound (before main sets one).
std::atomic<int> connectionBound{0};
std::atomic<uint64_t> refused{0};
// Said once per shortage on standard error, again once accepting resumes.
std::atomic<bool> short_{false};

using Accept4 = int (*)(int, struct sockaddr*, socklen_t*, int);

int RealAccept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    static const Accept4 next = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    if (next != nullptr) {
        return next(fd, address, length, flags);
    }
    return static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags));
}

void SayShortage(bool shortNow) {
    if (short_.exchange(shortNow) == shortNow) {
        return;
    }
    const char* text = shortNow ? "orvexd: out of file descriptors: new connections are closed\n"
                                : "orvexd: descriptors free again: accepting connections\n";
    std::fputs(text, stderr);
}

}  // namespace

namespace orvexd {

int64_t PrepareDescriptorBound() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // An unlimited or huge limit still leaves descriptor numbers in int.
    const int64_t inForce =
        limit.rlim_cur > static_cast<rlim_t>(1 << 30) ? int64_t{1} << 30 : int64_t(limit.rlim_cur);
    connectionBound.store(static_cast<int>(std::max<int64_t>(inForce - kSpareDescriptors, 1)));
    return inForce;
}

uint64_t ConnectionsRefusedForDescriptors() {
    return refused.load();
}

}  // namespace orvexd

// The gRPC library's listener calls this (listener.h).
extern "C" int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    const int connection = RealAccept4(fd, address, length, flags);
    if (connection < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // gRPC would close its listener for good; "try again" makes it
            // wait for the next connection instead.
            SayShortage(true);
            errno = EAGAIN;
        }
        return -1;
    }
    const int bound = connectionBound.load();
    if (bound > 0 && connection >= bound) {
        // This one and every other that waits in the backlog are closed now:
        // their clients hear it at once instead of hanging until room comes.
        // (Only from a non-blocking listener, as gRPC's is: never a wait.)
        const bool drain = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
        for (int waiting = connection; waiting >= 0;
             waiting = drain ? RealAccept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1) {
            ::close(waiting);
            refused.fetch_add(1);
        }
        SayShortage(true);
        errno = EAGAIN;
        return -1;
    }
    if (short_.load()) {
        SayShortage(false);
    }
    return connection;
}
