// Upload throughput: 1 GiB through DL_writeBuffer in 65,536-byte blocks to a
// real orvexd, and the same bytes through a plain loopback TCP socket, in
// the same run, five interleaved rounds, each figure the median with its
// range. Also orvexd's peak memory after a small and after the large
// upload, to show that the server does not hold a job in memory.
//
//   upload_bench [--mib N] [--orvexd PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/quorvel.h"

#ifndef ORVEXD_BINARY
// posix_spawn does not search PATH, so this bare default name is looked up relative to the current
// directory; --orvexd overrides it.
#define ORVEXD_BINARY "orvexd"
#endif

// Handed unchanged to posix_spawn as orvexd's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used as the DL_writeBuffer size, the plain-TCP write size and the receiver's read buffer; Upload
// and PlainTcp send whole blocks, and the byte counts main passes (N MiB) are always multiples of
// 65,536.
constexpr size_t kBlock = 65536;
// An odd count, so the median is an actual measured round (the third of five after sorting).
constexpr int kRounds = 5;

// The admin/bench user is what INIT_connect logs in with, and B_print is the printer that
// DL_openSession opens.
constexpr char kProfile[] = R"({
  "users": [{"name": "admin", "password": "bench", "groups": ["Administrators"]}],
  "logicalPrinters": [{"name": "B_print"}],
  "processing": [{"status": "done printing", "seconds": 0}]
})";

// RUSAGE_SELF covers every thread in this process, including any the client library runs; main
// reads it only around Upload, so the plain TCP transfers stay out of the client CPU figure.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Decimal megabytes: 1 GiB in 2 s gives 1073741824 / 1e6 / 2 = 536.9 MB/s.
double MBps(uint64_t bytes, double seconds) {
    return bytes / 1e6 / seconds;
}

// "median (min-max)" of one measurement over the rounds.
std::string Show(std::vector<double> values, const char* format) {
    // Sorts its own copy; for five values the median is values[2].
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[96];
    std::string f = std::string(format) + " (" + format + "-" + format + ")";
    std::snprintf(text, sizeof text, f.c_str(), median, values.front(), values.back());
    return text;
}

// orvexd started on 127.0.0.1:0 with its own state directory.
class Orvexd {
public:
    // Makes a temp folder under TMPDIR (or /tmp), writes the profile, spawns orvexd with stdout on
    // a pipe and takes the address from its first line; on any failure it returns false, and the
    // destructor still kills a started child and removes the folder.
    bool Start(const std::string& binary) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/upload-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            return false;
        }
        dir_ = pattern;
        std::ofstream(dir_ / "profile.json") << kProfile;
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end and its copy of the read end is closed;
        // the parent closes its write end after the spawn, so the read loop gets end of file if
        // orvexd exits without printing.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args = {binary,
                                         "--profile",
                                         (dir_ / "profile.json").string(),
                                         "--state",
                                         (dir_ / "state").string(),
                                         "--listen",
                                         "127.0.0.1:0"};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return false;
        }
        std::string line;
        char ch;
        // Reads one byte at a time and stops at '\n', end of file or an error, so nothing past the
        // first line is taken from the pipe; only '\n' ends the line.
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') {
            line += ch;
        }
        close(fds[0]);
        const std::string prefix = "orvexd listening on ";
        if (line.rfind(prefix, 0) != 0) {
            return false;
        }
        address_ = line.substr(prefix.size());
        return true;
    }
    ~Orvexd() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) {
            fs::remove_all(dir_, ec);
        }
    }
    const std::string& address() const { return address_; }
    // CPU seconds (user + system) the server has used so far.
    double CpuSeconds() const {
        // The command name in /proc/pid/stat sits in parentheses and may contain spaces, so
        // parsing starts two characters after the last ')', at field 3; fields 14 and 15 are user
        // and system time in clock ticks, e.g. 250 ticks at 100 per second is 2.5 s; with no ')'
        // (file unreadable) the result is -1.
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) {
            return -1;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15) {
                ticks += std::stod(field);
            }
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // Peak resident set size in KiB, from /proc.
    long PeakKiB() const {
        // Looks for the VmHWM line, whose value /proc gives in kB, and skips the rest of every
        // other line; -1 when the line is not found.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (status >> key) {
            long value;
            if (key == "VmHWM:" && status >> value) {
                return value;
            }
            status.ignore(4096, '\n');
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    fs::path dir_;
    std::string address_;
};

// One upload through the client library; returns seconds, or < 0 on failure.
double Upload(QuorvelConnection c, const std::vector<char>& block, uint64_t bytes) {
    // The time covers opening the session, every block write and closing the session.
    auto start = Clock::now();
    QuorvelSession d;
    int status = DL_openSession(c, "B_print", "0-BENCH", "admin", &d, 0);
    // Sends ceil(bytes / kBlock) blocks of the same buffer and stops at the first nonzero status.
    for (uint64_t sent = 0; status == 0 && sent < bytes; sent += kBlock) {
        status = DL_writeBuffer(&d, block.data(), static_cast<int>(kBlock), 0);
    }
    // A failed open or write cancels the session before returning -1.
    if (status != 0) {
        std::fprintf(stderr, "upload failed: %d\n", status);
        DL_cancel(&d, 0);
        return -1;
    }
    // A failed close returns -1 without a cancel.
    status = DL_closeSession(&d, 0);
    if (status != 0) {
        std::fprintf(stderr, "close failed: %d\n", status);
        return -1;
    }
    return Seconds(start);
}

// The same bytes over a plain loopback TCP connection; the receiver reads
// into a 64 KiB buffer and either drops the data or hashes it with SHA-256.
double PlainTcp(const std::vector<char>& block, uint64_t bytes, bool hash) {
    // Binds to port 0 on loopback, and getsockname writes the port the kernel picked back into
    // address, which the sender then connects to.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(listener);
        return -1;
    }
    uint64_t received = 0;
    // The receiver accepts one connection and reads until end of file; the digest is always set up
    // and finished, but data goes into it only when hash is set; received is read by the main
    // thread only after join.
    std::thread receiver([&] {
        int fd = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(kBlock);
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            if (hash) {
                EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<size_t>(n));
            }
            received += static_cast<uint64_t>(n);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(sha.get(), digest, &length);
        close(fd);
    });
    // The clock starts after the listener and the receiver thread are set up, so the time covers
    // connect, all writes and the receiver draining the stream.
    auto start = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (uint64_t sent = 0; ok && sent < bytes; sent += kBlock) {
        size_t done = 0;
        // write may take part of a block, so this loop resends the rest until the whole block is
        // written or a write fails.
        while (ok && done < kBlock) {
            ssize_t n = write(fd, block.data() + done, kBlock - done);
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
    }
    // Closing the sending socket gives the receiver end of file; joining before stopping the clock
    // makes the time include the bytes reaching and being read by the receiver.
    close(fd);
    receiver.join();
    double seconds = Seconds(start);
    close(listener);
    // The transfer counts only if every write succeeded and the receiver counted exactly the bytes
    // sent.
    return ok && received == bytes ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    std::string binary = ORVEXD_BINARY;
    // Options are read in pairs: an unknown flag is skipped together with its value, and an
    // unpaired last argument is ignored; a --mib value of 0 or a non-number gives 0 and prints
    // usage.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) {
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--orvexd") == 0) {
            binary = argv[i + 1];
        }
    }
    if (mib == 0) {
        std::fprintf(stderr, "usage: upload_bench [--mib N] [--orvexd PATH]\n");
        return 2;
    }
    // A closed pipe or socket must end in an error, not kill us with orvexd still running.
    signal(SIGPIPE, SIG_IGN);
    // Converts MiB to bytes: the default 1024 becomes 1,073,741,824.
    const uint64_t bytes = mib << 20;
    std::vector<char> block(kBlock);
    // Fills the block with a 32-bit xorshift sequence (shifts 13, 17, 5) from a fixed nonzero
    // seed, so every run sends the same bytes and the state never becomes zero.
    uint32_t x = 2463534242u;
    for (char& ch : block) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
    }

    Orvexd server;
    if (!server.Start(binary)) {
        std::fprintf(stderr, "upload_bench: cannot start %s\n", binary.c_str());
        return 1;
    }
    QuorvelConnection c = nullptr;
    // One connection serves the warm-up and every timed upload.
    int status = INIT_connect(server.address().c_str(), "admin", "bench", "", "", "trpc", -1, -1,
                              -1, -1, 0, &c, 0);
    if (status != 0) {
        std::fprintf(stderr, "upload_bench: connect failed: %d\n", status);
        return 1;
    }
    // Peak memory is sampled four times: before any upload, after the 1 MiB upload, after the
    // first large upload and after all rounds.
    long startKiB = server.PeakKiB();
    // 1 << 20 bytes is a 1 MiB upload that is not part of the timed figures.
    if (Upload(c, block, 1 << 20) < 0) {
        return 1;
    }
    long smallKiB = server.PeakKiB();
    // The machine may be shared: the rounds interleave the three transfers,
    // so load weighs on all alike; each ratio is taken within its round.
    std::vector<double> upload, plain, hashed, plainRatio, hashedRatio, clientCpu, serverCpu;
    long largeKiB = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The CPU deltas surround only the upload: the client side from getrusage, the server side
        // from /proc.
        double client0 = ProcessCpuSeconds(), server0 = server.CpuSeconds();
        double seconds = Upload(c, block, bytes);
        if (seconds < 0) {
            return 1;
        }
        clientCpu.push_back(ProcessCpuSeconds() - client0);
        serverCpu.push_back(server.CpuSeconds() - server0);
        if (round == 0) {
            largeKiB = server.PeakKiB();
        }
        // Both plain transfers follow the upload in the same round; p / seconds equals upload
        // throughput over plain throughput, e.g. plain 0.5 s against upload 1.0 s gives 0.50.
        double p = PlainTcp(block, bytes, false);
        double h = PlainTcp(block, bytes, true);
        if (p < 0 || h < 0) {
            std::fprintf(stderr, "upload_bench: plain socket transfer failed\n");
            return 1;
        }
        upload.push_back(MBps(bytes, seconds));
        plain.push_back(MBps(bytes, p));
        hashed.push_back(MBps(bytes, h));
        plainRatio.push_back(p / seconds);
        hashedRatio.push_back(h / seconds);
    }
    long lastKiB = server.PeakKiB();
    // Disconnects before unloading the client library.
    INIT_disconnect(c, 0);
    quorvel_unload();

    // %zu matches kBlock's size_t type.
    std::printf("upload of %llu MiB in %zu-byte blocks, %d interleaved rounds: median (min-max)\n",
                static_cast<unsigned long long>(mib), kBlock, kRounds);
    std::printf("  DL_writeBuffer to orvexd      %s MB/s\n", Show(upload, "%.1f").c_str());
    std::printf("    CPU per upload: client %s s, orvexd %s s\n", Show(clientCpu, "%.2f").c_str(),
                Show(serverCpu, "%.2f").c_str());
    std::printf("  plain TCP, receiver discards  %s MB/s, upload / this %s\n",
                Show(plain, "%.1f").c_str(), Show(plainRatio, "%.2f").c_str());
    std::printf("  plain TCP, receiver SHA-256   %s MB/s, upload / this %s\n",
                Show(hashed, "%.1f").c_str(), Show(hashedRatio, "%.2f").c_str());
    std::printf(
        "orvexd peak memory (VmHWM): %ld KiB at start, %ld KiB after 1 MiB, %ld KiB after "
        "%llu MiB, %ld KiB after all rounds\n",
        startKiB, smallKiB, largeKiB, static_cast<unsigned long long>(mib), lastKiB);
    return 0;
}
