// Delivery benchmark: silent runs of the real orvex-patch sending an N MiB
// (default 1 GiB) plain and encrypted patch, each with the SHA256= key that
// orvex-pack writes, to orvexd on loopback, against what bounds them,
// measured in the same rounds:
//
//   - a loopback socket copy of the plain patch file in 65,536-byte writes
//     whose receiver hashes it with SHA-256 and writes it to a file (what
//     orvexd does with a download, without the protocol);
//   - OpenSSL's SHA-256 over the plain file (what the program adds for the
//     key) and OpenSSL's RC4 over the encrypted one (what it adds for an
//     encrypted patch);
//   - a plain loopback socket copy (the receiver reads and drops);
//   - through a relay that delays each direction (bench/relay.h), a smaller
//     plain delivery against a plain TCP copy through the same relay.
//
// Every round runs each measurement once, the order rotated from round to
// round, so a busy machine weighs on all of them alike; the figures are
// medians over the rounds with their min-max, and each ratio is taken round
// by round. With --baseline DIR (a build directory of an older tree) every
// delivery also runs with that build's orvex-patch and orvexd, interleaved,
// as "before".
//
//   deliver_bench [--mib N] [--link-mib M] [--rounds R] [--links-only] [--baseline DIR]
//
// --links-only runs the relay's measurements alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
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
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"
#include "transfer/rc4_cipher.h"

#ifndef ORVEXD_BINARY
// Fallback server name when the build defines none; execl below runs it as given, without
// searching PATH.
#define ORVEXD_BINARY "orvexd"
#endif
#ifndef LOAD_PROBE_BINARY
// Fallback probe name when the build defines none; QtLoadSeconds runs it through popen's shell.
#define LOAD_PROBE_BINARY "load_probe"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Block size of every read, write and hash here. MakePatch fills one block as 8,192 64-bit words.
constexpr size_t kBlock = 65536;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;
// Size of the small plain and encrypted patches (10 MiB), whose peak memory is reported beside
// that of the large ones.
constexpr size_t kSmallBytes = 10 * 1024 * 1024;
// Size of the tiny patch (10 KiB), for the whole-run time of a near-empty delivery and for its raw
// socket copy.
constexpr size_t kTinyBytes = 10 * 1024;
// One-way delays of the relay: 40 ms and 100 ms round trips.
constexpr int kLinkDelaysMs[] = {20, 50};
constexpr double kLinkBytesPerSecond = 125e6;  // 1 Gbit/s
// Through the relay, the bulk of a transfer is timed from its first MiB on
// (a delivery's calls before and after it stay out, as for a plain copy).
constexpr uint64_t kLinkSpanFrom = 1 << 20;

// Server profile for every side. Its user and password match the -u and -w the runs pass, and the
// dictionary values, product name and PC file name match OXRSystem=2.0-15, ProductID=FAMILY-X1 and
// PCFileName1 in the patches.ini that Deliver writes.
constexpr char kProfile[] = R"({
  "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
  "users": [{"name": "admin", "password": "bench", "groups": ["Administrators"]}],
  "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
  "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
  "files": {"/not-scsi0/persist/patchInfo": "", "/not-scsi0/persist/product.name": "FAMILY-X1"},
  "logicalPrinters": [{"name": "B_print"}],
  "processing": [{"status": "done printing", "seconds": 0}]
})";

// Elapsed seconds on the steady clock, which changes to the wall clock do not move.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system seconds. For example, 1 s 500,000 us of user time and 0 s 250,000 us of system
// time give 1.75.
double CpuOf(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// CPU of the whole bench process, all threads together, so SocketCopy's sender and receiver
// threads are both counted.
double SelfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuOf(usage);
}

// CPU of the calling thread only, so a pass run on it is not charged with any other thread's work.
double ThreadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return CpuOf(usage);
}

// First field of /proc/loadavg, the one-minute average; 0 when the file cannot be read.
double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// Prints one line to standard error and exits with status 1 without returning, so callers need no
// error path after it.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "deliver_bench: %s\n", what.c_str());
    std::exit(1);
}

// Binary mode keeps the CRLF line ends of patches.ini exactly as written. The stream check after
// writing catches both a failed open and a failed write.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        Fail("cannot write " + path.string());
    }
}

// Median and range of one measurement over the rounds.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

// Sorts a copy. For example, {3, 1, 2, 4} sorts to 1, 2, 3, 4; n is even, so the median is (2 + 3)
// / 2 = 2.5, with min 1 and max 4. An empty series gives all zeros.
Spread SpreadOf(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    return {median, values.front(), values.back()};
}

// Formats the spread as "median (min-max)" with one printf format for all three numbers. For
// example, "%.1f" over {3, 1, 2, 4} gives "2.5 (1.0-4.0)". An empty series gives "-".
std::string Show(const std::vector<double>& values, const char* format) {
    if (values.empty()) {
        return "-";
    }
    const Spread s = SpreadOf(values);
    char median[32];
    char low[32];
    char high[32];
    std::snprintf(median, sizeof median, format, s.median);
    std::snprintf(low, sizeof low, format, s.min);
    std::snprintf(high, sizeof high, format, s.max);
    return std::string(median) + " (" + low + "-" + high + ")";
}

// Prints nothing for an empty series, so figures a run never collected, such as the baseline side
// or the direct deliveries of a links-only run, leave no line.
void Line(const std::string& what, const std::vector<double>& values, const char* format,
          const char* unit) {
    if (!values.empty()) {
        std::printf("  %-50s %s %s\n", what.c_str(), Show(values, format).c_str(), unit);
    }
}

// Two lowercase hex digits per byte, high nibble first; the byte 0xab gives "ab".
std::string Hex(const unsigned char* digest, unsigned int length) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Writes size bytes of patterned data, encrypted with the patch cipher when
// asked; the SHA-256 of the plain bytes (the package's SHA256= key).
std::string MakePatch(const fs::path& path, size_t size, bool encrypt) {
    // Created only for an encrypted patch; for a plain one it stays null and Apply is skipped.
    std::unique_ptr<transfer::rc4::Rc4Cipher> cipher;
    if (encrypt && !(cipher = transfer::rc4::Rc4Cipher::Create())) {
        Fail("RC4 is not available");
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
        Fail("SHA-256 is not available");
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        Fail("cannot create " + path.string());
    }
    // Every call restarts the generator from the same seed. Files of equal size therefore hold the
    // same plain bytes, encrypted or not, and get the same SHA256= key.
    std::vector<uint64_t> words(kBlock / 8);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t done = 0; done < size;) {
        // Shift-and-xor steps fill the whole block even when fewer bytes remain; only the first n
        // bytes are used.
        for (uint64_t& w : words) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        auto* bytes = reinterpret_cast<uint8_t*>(words.data());
        const size_t n = std::min(kBlock, size - done);
        // Hashed before Apply encrypts the block in place, so the digest is always of the plain
        // bytes.
        EVP_DigestUpdate(sha.get(), bytes, n);
        if (cipher && !cipher->Apply(bytes, n)) {
            Fail("RC4 failed");
        }
        if (std::fwrite(bytes, 1, n, out) != n) {
            Fail("short write to " + path.string());
        }
        done += n;
    }
    std::fclose(out);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For size 0 no block is written, and the result is the digest of no bytes.
    EVP_DigestFinal_ex(sha.get(), digest, &length);
    return Hex(digest, length);
}

// Fields of /proc/PID/stat (1-based, as in proc(5)).
std::vector<std::string> StatFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Field 2, the command name, is in parentheses and may itself contain spaces or ')', so the
    // split starts after the last ')'.
    const size_t close = text.rfind(')');
    // Three empty entries stand for index 0 and fields 1 and 2, so fields[k] is field k. A text
    // without ')' yields only these three, and callers then read 0.
    std::vector<std::string> fields = {"", "", ""};
    if (close == std::string::npos) {
        return fields;
    }
    // close + 2 skips the ')' and the space after it.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    while (rest >> field) {
        fields.push_back(field);
    }
    return fields;
}

class Orvexd {
public:
    // Starts orvexd with this profile, a state folder and a listener on a kernel-chosen loopback
    // port. It then blocks until the server's first standard-output line names the address.
    Orvexd(const fs::path& dir, const std::string& binary) {
        fs::create_directories(dir / "state");
        WriteText(dir / "profile.json", kProfile);
        // The pipe carries the child's standard output back to this constructor.
        int fds[2];
        if (::pipe(fds) != 0) {
            Fail("pipe");
        }
        // Made before the fork: the child of a threaded process must not allocate.
        const std::string errors = (dir / "orvexd.err").string();
        const std::string profile = (dir / "profile.json").string();
        const std::string state = (dir / "state").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            // The server's error output goes to orvexd.err in dir, truncated at each start.
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl(binary.c_str(), binary.c_str(), "--profile", profile.c_str(), "--state",
                    state.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // Only the first line is read, and the read end is closed right after it.
        FILE* in = ::fdopen(fds[0], "r");
        char line[256] = {};
        if (!in || !std::fgets(line, sizeof line, in)) {
            Fail("orvexd did not start");
        }
        std::fclose(in);
        const std::string prefix = "orvexd listening on ";
        std::string text = line;
        if (text.rfind(prefix, 0) != 0) {
            Fail("unexpected orvexd output: " + text);
        }
        address_ = text.substr(prefix.size());
        address_.erase(address_.find_last_not_of("\r\n") + 1);
        port_ = static_cast<uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
    }
    // Ends the server with SIGTERM and reaps it, so destroying a Side leaves no server process
    // behind.
    ~Orvexd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Not copyable: two owners would each signal and wait on the same pid.
    Orvexd(const Orvexd&) = delete;
    Orvexd& operator=(const Orvexd&) = delete;

    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }

    // CPU seconds (user + system) the server has used so far.
    double CpuSeconds() const {
        // Fields 14 and 15 are user and system time in clock ticks. For example, 250 ticks at 100
        // ticks per second give 2.5 s. Returns 0 when the stat file could not be read.
        const std::vector<std::string> f = StatFields(pid_);
        if (f.size() < 16) {
            return 0;
        }
        return (std::stod(f[14]) + std::stod(f[15])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // Page faults (minor and major) so far.
    double PageFaults() const {
        // Fields 10 and 12 are the minor and major fault counts; 0 when the stat file could not be
        // read.
        const std::vector<std::string> f = StatFields(pid_);
        if (f.size() < 13) {
            return 0;
        }
        return std::stod(f[10]) + std::stod(f[12]);
    }
    // Starts a new peak: VmHWM falls back to the present resident size.
    void ResetPeak() const { WriteText("/proc/" + std::to_string(pid_) + "/clear_refs", "5"); }
    // Peak resident size (VmHWM) in KiB.
    long PeakKiB() const {
        // Scans "key value" pairs and skips the rest of every line that is not VmHWM. Returns -1
        // when VmHWM is absent, which Deliver turns into a negative peak.
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (status >> key) {
            long value = 0;
            if (key == "VmHWM:" && status >> value) {
                return value;
            }
            status.ignore(4096, '\n');
        }
        return -1;
    }

private:
    // Stays -1 until the fork; the destructor signals only a positive pid.
    pid_t pid_ = -1;
    std::string address_;
    uint16_t port_ = 0;
};

// One delivery: wall time, CPU, page faults and peak memory of orvex-patch
// and of orvexd.
struct Delivery {
    double seconds = 0;
    // From wait4's rusage: the run's own CPU, including its own children that it waited for.
    double programCpu = 0;
    // This field and the next are differences of the server's counters taken before and after the
    // run.
    double serverCpu = 0;
    double serverFaults = 0;
    double programPeakMiB = 0;
    double serverPeakMiB = 0;
};

struct PatchFile {
    // Name under patches/, as written into patches.ini.
    std::string file;
    bool encrypted = false;
    std::string sha256;  // of the plain bytes
};

// Runs program with args in dir, stdin and stdout on /dev/null.
pid_t Spawn(const std::string& dir, const std::vector<std::string>& args) {
    // Made before the fork: the child of a threaded process must not allocate.
    std::vector<char*> argv;
    // The pointers refer into args, which must stay alive until execv; building them before the
    // fork keeps the child free of allocation.
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child works in dir, so files the run writes relative to its working directory land
        // there; Deliver's failure message points to the log in that folder.
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        // Standard error stays inherited, so a run's error output reaches the bench's terminal.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A package folder with one program build, its patches hard links to the
// shared ones.
class Package {
public:
    // Each side gets its own package and work folders under root. The patches are hard links, so
    // the large files are stored once for all sides.
    Package(const fs::path& root, const fs::path& patches, const std::string& program)
        : dir_(root / "package"), work_(root / "work") {
        fs::create_directories(dir_ / "patches");
        fs::create_directories(work_);
        fs::copy_file(program, dir_ / "orvex-patch");
        fs::copy_file(ORVEX_XERCES_PATH, dir_ / ORVEX_XERCES_SONAME);
        for (const auto& entry : fs::directory_iterator(patches)) {
            fs::create_hard_link(entry.path(), dir_ / "patches" / entry.path().filename());
        }
    }
    fs::path program() const { return dir_ / "orvex-patch"; }
    const fs::path& work() const { return work_; }

    // Points the package at one patch file and runs a silent delivery of it
    // to address (the server itself or a relay in front of it).
    Delivery Deliver(const PatchFile& patch, const Orvexd& server, const std::string& address) {
        // A distinct patch id for each delivery of this package: "9-BENCH0", then "9-BENCH1", and
        // so on.
        const std::string id = "9-BENCH" + std::to_string(serial_++);
        WriteText(
            dir_ / "patches.ini",
            "[Patches]\r\nPatch1=" + id + "\r\n[" + id +
                "]\r\nProductID=FAMILY-X1\r\nOXRSystem=2.0-15\r\nPatchFile=patches\\" + patch.file +
                "\r\nShortDescription=bench\r\nEncryptionOn=" + (patch.encrypted ? "1" : "0") +
                "\r\nSHA256=" + patch.sha256 + "\r\nPCFileName1=\"X100\"\r\n");
        // The server's counters are read just before the spawn and again after the run is reaped;
        // their differences are charged to this delivery.
        server.ResetPeak();
        const double serverCpu = server.CpuSeconds();
        const double serverFaults = server.PageFaults();
        const auto start = Clock::now();
        // address is either the server itself or a relay in front of it, so one call serves both
        // the direct and the relayed measurements.
        const pid_t pid = Spawn(work_.string(), {program().string(), "-noui", "-h", address, "-u",
                                                 "admin", "-w", "bench"});
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        Delivery d;
        d.seconds = Seconds(start);
        d.programCpu = CpuOf(usage);
        d.serverCpu = server.CpuSeconds() - serverCpu;
        d.serverFaults = server.PageFaults() - serverFaults;
        // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
        d.programPeakMiB = usage.ru_maxrss / 1024.0;
        d.serverPeakMiB = server.PeakKiB() / 1024.0;
        // Anything but a normal exit with status 0, a signal included, ends the whole bench.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Fail("orvex-patch failed for " + patch.file + " (log in " +
                 (work_ / "zirorodeverozo.log").string() + ")");
        }
        return d;
    }

private:
    fs::path dir_;
    fs::path work_;
    int serial_ = 0;
};

// Binds loopback with port 0 so the kernel picks a free port, then reads that port back into
// *address. The backlog of 1 suits callers that each accept one connection.
int Listener(sockaddr_in* address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = 0;
    socklen_t length = sizeof *address;
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        Fail("loopback socket");
    }
    return listener;
}

enum class Receiver { Drop, HashAndWrite };

struct Copy {
    double seconds = 0;
    double cpu = 0;  // both ends
};

// The file through a loopback TCP socket in 65,536-byte writes, the way the
// program reads and sends a patch; the receiver drops the bytes, or hashes
// them with SHA-256 and writes them to target. With a delay, through a
// relay that delays each direction by it.
Copy SocketCopy(const fs::path& source, const fs::path& target, Receiver receiver,
                int delayMs = 0) {
    // Without a delay the sender connects straight to the listener; with one, to a relay that
    // forwards to it.
    sockaddr_in address{};
    const int listener = Listener(&address);
    std::unique_ptr<bench::DelayRelay> relay;
    if (delayMs > 0) {
        relay = std::make_unique<bench::DelayRelay>(
            ntohs(address.sin_port),
            bench::DelayRelay::Options{std::chrono::milliseconds(delayMs), kLinkBytesPerSecond});
        // A relay port of 0 means the relay could not start.
        if (relay->port() == 0) {
            Fail("relay");
        }
        address.sin_port = htons(relay->port());
    }
    const uint64_t size = fs::file_size(source);
    if (relay) {
        // With a relay, only the span from kLinkSpanFrom to the file's end is timed, and that time
        // replaces the wall time taken below.
        relay->Watch(kLinkSpanFrom, size);
    }
    // Whole-process CPU, so the sender on this thread and the receiver thread are both counted.
    const double cpu = SelfCpu();
    const auto start = Clock::now();
    bool received = true;
    // Receiver thread: reads until end of stream. With HashAndWrite every block is hashed and
    // written, and the first failure stops the loop with received false.
    std::thread thread([&] {
        const int conn = ::accept(listener, nullptr, nullptr);
        int out = -1;
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (receiver == Receiver::HashAndWrite) {
            out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            received = out >= 0 && EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) == 1;
        }
        std::vector<char> buffer(kBlock);
        ssize_t n = 0;
        // With Drop, out stays -1 and each block is read and discarded.
        while (received && (n = ::read(conn, buffer.data(), buffer.size())) > 0) {
            if (out >= 0) {
                received = EVP_DigestUpdate(sha.get(), buffer.data(), size_t(n)) == 1 &&
                           ::write(out, buffer.data(), size_t(n)) == n;
            }
        }
        if (out >= 0) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            // The digest is finalised but not compared; the measurement is the work of producing
            // it.
            received = received && EVP_DigestFinal_ex(sha.get(), digest, &length) == 1;
            ::close(out);
        }
        ::close(conn);
    });
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Fail("loopback connect");
    }
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(kBlock);
    ssize_t n = 0;
    // Each block is written in a loop until all of it is sent, since one socket write may take
    // only part.
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
        for (ssize_t done = 0; done < n;) {
            const ssize_t sent = ::write(sock, buffer.data() + done, size_t(n - done));
            if (sent <= 0) {
                Fail("loopback write");
            }
            done += sent;
        }
    }
    ::close(in);
    ::shutdown(sock, SHUT_WR);
    // The shutdown of the write side gives the receiver its end of stream, so this join returns
    // once every byte has been read.
    thread.join();
    Copy copy{Seconds(start), SelfCpu() - cpu};
    if (relay) {
        copy.seconds = relay->WatchedSeconds();
        if (copy.seconds <= 0) {
            Fail("the relay did not see the copy");
        }
    }
    ::close(sock);
    ::close(listener);
    // Checked only after both sockets are closed, so a failed receiver still releases them before
    // the bench exits.
    if (!received) {
        Fail("the socket copy's receiver failed");
    }
    std::error_code ignored;
    // Removed after each copy so the next one starts fresh; errors are ignored because a Drop copy
    // never creates the file.
    fs::remove(target, ignored);
    return copy;
}

// OpenSSL over the file in 65,536-byte blocks on this thread: RC4 (the
// patch cipher) or SHA-256 (the SHA256= key). Wall and CPU seconds.
struct Pass {
    double seconds = 0;
    double cpu = 0;
};

// Runs on the calling thread and is timed by that thread's CPU alone.
Pass OpenSslOverFile(const fs::path& path, bool rc4) {
    const double cpu = ThreadCpu();
    const auto start = Clock::now();
    std::unique_ptr<transfer::rc4::Rc4Cipher> cipher;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // One condition covers opening the file, creating RC4 when rc4 is set, and starting SHA-256
    // otherwise.
    if (in < 0 || (rc4 && !(cipher = transfer::rc4::Rc4Cipher::Create())) ||
        (!rc4 && EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)) {
        Fail("OpenSSL over " + path.string());
    }
    std::vector<uint8_t> buffer(kBlock);
    ssize_t n = 0;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
        const bool ok = rc4 ? cipher->Apply(buffer.data(), size_t(n))
                            : EVP_DigestUpdate(sha.get(), buffer.data(), size_t(n)) == 1;
        if (!ok) {
            Fail("OpenSSL failed");
        }
    }
    ::close(in);
    // The digest is finalised and discarded, so the SHA-256 pass includes its last step.
    if (!rc4) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(sha.get(), digest, &length);
    }
    return {Seconds(start), ThreadCpu() - cpu};
}

// Reads exactly n bytes within the deadline; false on the end or time out.
bool ReadFully(int fd, uint8_t* bytes, size_t n, Clock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
        // The remaining time is recomputed before every read, so all reads of one call share a
        // single deadline. For example, with 29.2 s of a 30 s budget spent, poll waits at most 800
        // ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // Gives up when the deadline has passed or poll returns without the socket being readable.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        const ssize_t got = ::read(fd, bytes + done, n - done);
        if (got <= 0) {
            return false;
        }
        done += size_t(got);
    }
    return true;
}

// From starting a silent run to its first server call (the HEADERS frame of
// its first RPC): a listening socket speaks just enough HTTP/2 (its
// settings, the acknowledgement of the client's) for the call to be sent;
// the run is then ended.
double TimeToFirstCall(const Package& package) {
    sockaddr_in address{};
    const int listener = Listener(&address);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const auto start = Clock::now();
    // One 30-second deadline shared by every read on the connection.
    const auto deadline = start + std::chrono::seconds(30);
    const pid_t pid = Spawn(
        package.work().string(),
        {package.program().string(), "-noui", "-h", host, "-u", "admin", "-w", "bench", "-t", "0"});
    double seconds = -1;
    pollfd p{listener, POLLIN, 0};
    // Waits up to 30 s for the run to connect before giving up.
    if (::poll(&p, 1, /*timeout=*/30000) == 1) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        static const uint8_t kSettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
        static const uint8_t kSettingsAck[9] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
        uint8_t preface[24];
        // Sends the server's settings first, then reads and discards the client's 24-byte
        // connection preface.
        bool ok = conn >= 0 && ::write(conn, kSettings, sizeof kSettings) == sizeof kSettings &&
                  ReadFully(conn, preface, sizeof preface, deadline);
        while (ok) {
            uint8_t header[9];
            if (!ReadFully(conn, header, sizeof header, deadline)) {
                break;
            }
            // The payload length is 24 bits, big-endian, in the first three header bytes. For
            // example, 0x00 0x01 0x02 gives 258.
            const size_t length = (size_t(header[0]) << 16) | (size_t(header[1]) << 8) | header[2];
            std::vector<uint8_t> payload(length);
            if (!ReadFully(conn, payload.data(), length, deadline)) {
                break;
            }
            if (header[3] == 1) {  // HEADERS: a call
                seconds = Seconds(start);
                break;
            }
            // A settings frame (type 4) without the acknowledgement flag is answered with
            // kSettingsAck; any other frame is read and skipped.
            if (header[3] == 4 && (header[4] & 1) == 0) {
                ok = ::write(conn, kSettingsAck, sizeof kSettingsAck) == sizeof kSettingsAck;
            }
        }
        if (conn >= 0) {
            ::close(conn);
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(listener);
    // Still -1 when no connection came, the stream ended, or the deadline passed before a HEADERS
    // frame arrived.
    if (seconds < 0) {
        Fail("orvex-patch made no server call within 30 s");
    }
    return seconds;
}

// The Qt libraries the program links (its NEEDED entries).
std::vector<std::string> QtLibraries(const fs::path& program) {
    std::vector<std::string> libraries;
    // objdump -p prints the dynamic section, and its " NEEDED name" lines beginning with libQt are
    // kept. An empty result, for example when objdump is missing, leaves the Qt load item out of
    // the rounds.
    FILE* p = ::popen(("objdump -p '" + program.string() + "' 2>/dev/null").c_str(), "r");
    if (!p) {
        return libraries;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char name[256];
        if (std::sscanf(line, " NEEDED %255s", name) == 1 &&
            std::strncmp(name, "libQt", std::strlen("libQt")) == 0) {
            libraries.push_back(name);
        }
    }
    ::pclose(p);
    return libraries;
}

// Shared objects the loader maps for the program at its start (ldd).
double SharedObjects(const fs::path& program) {
    // Counts every ldd output line except the vDSO's; -1 when the pipe cannot be opened.
    FILE* p = ::popen(("ldd '" + program.string() + "' 2>/dev/null").c_str(), "r");
    if (!p) {
        return -1;
    }
    int objects = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        objects += std::strstr(line, "linux-vdso") == nullptr ? 1 : 0;
    }
    ::pclose(p);
    return objects;
}

// Seconds a fresh process takes to load those libraries.
double QtLoadSeconds(const std::vector<std::string>& libraries) {
    // The probe gets the library names as arguments and must print the seconds as the first number
    // of its output.
    std::string command = LOAD_PROBE_BINARY;
    for (const std::string& library : libraries) {
        command += " " + library;
    }
    FILE* p = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) {
        Fail("load_probe failed");
    }
    ::pclose(p);
    return seconds;
}

// One build under test: its server, its package and a relay per delay.
struct Side {
    std::string name;
    std::unique_ptr<Orvexd> server;
    std::unique_ptr<Package> package;
    // One relay per delay in kLinkDelaysMs, each in front of this side's server port, kept for all
    // rounds.
    std::map<int, std::unique_ptr<bench::DelayRelay>> relays;
};

// Every figure of every round, by name.
using Figures = std::map<std::string, std::vector<double>>;

}  // namespace

int main(int argc, char** argv) {
    // Defaults: 1 GiB direct patches, 256 MiB through the relay, five rounds.
    size_t mib = 1024;
    size_t linkMib = 256;
    int rounds = 5;
    std::string baseline;
    bool linksOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
            // Unchecked conversion: a value that is not a number gives 0, which the range check
            // below rejects; the same holds for --rounds.
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--link-mib") == 0 && i + 1 < argc) {
            linkMib = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--links-only") == 0) {
            linksOnly = true;
        } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
            baseline = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: deliver_bench [--mib N] [--link-mib M] [--rounds R] "
                         "[--links-only] [--baseline BUILD_DIR]\n");
            return 2;
        }
    }
    if (mib < 16 || linkMib < 4 || rounds < 1) {
        Fail("--mib must be at least 16, --link-mib at least 4 and --rounds at least 1");
    }
    // Ignored so that a write to a closed socket fails with an error instead of killing the bench.
    signal(SIGPIPE, SIG_IGN);
    // Only the relay's measurements: the large direct patches are not made.
    const size_t bytes = linksOnly ? 0 : mib * 1024 * 1024;
    // For example, 256 MiB gives 268,435,456 bytes.
    const size_t linkBytes = linkMib * 1024 * 1024;
    // The divisor for every per-GiB figure; 1024 MiB gives exactly 1.0. It is 0 under
    // --links-only, where those figures are skipped.
    const double gib = static_cast<double>(bytes) / kGiB;

    // mkdtemp replaces the six X characters in place, so root is the created folder.
    char pattern[] = "/tmp/orvex-deliver-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        Fail("mkdtemp");
    }
    const fs::path root = pattern;
    std::printf(
        "deliver_bench: %zu MiB patches with their SHA256= key, %zu MiB through the relay "
        "(1 Gbit/s), blocks of %zu bytes, %d interleaved rounds in rotated order\n",
        linksOnly ? size_t{0} : mib, linkMib, kBlock, rounds);
    std::printf("  figures: median (min-max) over the rounds; ratios taken round by round\n");
    std::fflush(stdout);
    const std::vector<std::string> qtLibraries = QtLibraries(ORVEX_PATCH_BINARY);

    const fs::path patches = root / "patches";
    fs::create_directories(patches);
    // Every patch is made once and shared by all sides. The empty patch's run gives the fixed cost
    // that is subtracted from the large deliveries.
    const PatchFile empty{"empty.bin", false, MakePatch(patches / "empty.bin", 0, false)};
    const PatchFile tiny{"tiny.bin", false, MakePatch(patches / "tiny.bin", kTinyBytes, false)};
    const PatchFile small{"small.bin", false, MakePatch(patches / "small.bin", kSmallBytes, false)};
    const PatchFile smallSealed{"small.enc", true,
                                MakePatch(patches / "small.enc", kSmallBytes, true)};
    const PatchFile plain{"large.bin", false, MakePatch(patches / "large.bin", bytes, false)};
    const PatchFile sealed{"large.enc", true, MakePatch(patches / "large.enc", bytes, true)};
    const PatchFile link{"link.bin", false, MakePatch(patches / "link.bin", linkBytes, false)};
    // One copy target shared by every socket copy; each copy removes it when done.
    const fs::path copyTarget = root / "copy.bin";

    std::vector<Side> sides;
    auto addSide = [&](const std::string& name, const std::string& orvexd,
                       const std::string& program) {
        Side side;
        side.name = name;
        side.server = std::make_unique<Orvexd>(root / name / "server", orvexd);
        side.package = std::make_unique<Package>(root / name, patches, program);
        for (int delay : kLinkDelaysMs) {
            side.relays[delay] = std::make_unique<bench::DelayRelay>(
                side.server->port(),
                bench::DelayRelay::Options{std::chrono::milliseconds(delay), kLinkBytesPerSecond});
            if (side.relays[delay]->port() == 0) {
                Fail("relay");
            }
        }
        sides.push_back(std::move(side));
    };
    // The build under test is always the side called "after"; the aims read only its figures.
    addSide("after", ORVEXD_BINARY, ORVEX_PATCH_BINARY);
    if (!baseline.empty()) {
        // A baseline build directory is expected to hold its server under orvexd/ and its program
        // under app/.
        addSide("before", baseline + "/orvexd/orvexd", baseline + "/app/orvex-patch");
    }

    Figures f;
    for (int round = 0; round < rounds; ++round) {
        // Load is sampled before and after each round, so the load series has two values per
        // round.
        f["load"].push_back(LoadAverage());
        // Each measurement of the round, in an order rotated round by round.
        std::vector<std::function<void()>> items;
        // Keys are "side/what", for example "after/plain".
        std::map<std::string, Delivery> d;  // "side/what"
        std::map<std::string, Copy> copies;
        std::map<std::string, Pass> passes;
        for (Side& s : sides) {
            const std::string direct = s.server->address();
            // Returns a closure, so nothing runs until the rotated list runs. The patch is held by
            // reference, which stays valid because the PatchFiles live for all of main.
            auto deliver = [&d, &s](const std::string& what, const PatchFile& patch,
                                    const std::string& address) {
                return [&d, &s, what, &patch, address] {
                    d[s.name + "/" + what] = s.package->Deliver(patch, *s.server, address);
                };
            };
            if (!linksOnly) {
                items.push_back(deliver("empty", empty, direct));
                items.push_back(deliver("tiny", tiny, direct));
                items.push_back(deliver("small", small, direct));
                items.push_back(deliver("smallSealed", smallSealed, direct));
                items.push_back(deliver("plain", plain, direct));
                items.push_back(deliver("sealed", sealed, direct));
                items.push_back(
                    [&f, &s] { f[s.name + "/firstCall"].push_back(TimeToFirstCall(*s.package)); });
            }
            for (int delay : kLinkDelaysMs) {
                const std::string relayed = "127.0.0.1:" + std::to_string(s.relays[delay]->port());
                // Watch is armed before the delivery and read after it, so the figure is the
                // relay's view of the bulk span rather than the whole run.
                items.push_back([&f, &s, &link, relayed, delay, linkBytes] {
                    bench::DelayRelay& relay = *s.relays[delay];
                    relay.Watch(kLinkSpanFrom, linkBytes);
                    s.package->Deliver(link, *s.server, relayed);
                    const double seconds = relay.WatchedSeconds();
                    if (seconds <= 0) {
                        Fail("the relay did not see the delivery");
                    }
                    f[s.name + "/link" + std::to_string(delay) + "/seconds"].push_back(seconds);
                });
            }
        }
        // These copies make their own relay inside SocketCopy; the sides' relays serve only
        // deliveries.
        for (int delay : kLinkDelaysMs) {
            items.push_back([&, delay] {
                copies["link" + std::to_string(delay)] =
                    SocketCopy(patches / link.file, copyTarget, Receiver::Drop, delay);
            });
        }
        if (!linksOnly) {
            items.push_back([&] {
                copies["hashed"] =
                    SocketCopy(patches / plain.file, copyTarget, Receiver::HashAndWrite);
            });
            items.push_back([&] {
                copies["tiny"] =
                    SocketCopy(patches / tiny.file, copyTarget, Receiver::HashAndWrite);
            });
            items.push_back([&] {
                copies["plain"] = SocketCopy(patches / plain.file, copyTarget, Receiver::Drop);
            });
            items.push_back([&] { passes["rc4"] = OpenSslOverFile(patches / sealed.file, true); });
            items.push_back([&] { passes["sha"] = OpenSslOverFile(patches / plain.file, false); });
            if (!qtLibraries.empty()) {
                items.push_back([&] { f["qt"].push_back(QtLoadSeconds(qtLibraries)); });
            }
        }
        // Round r starts at item r modulo the item count. For example, with 17 items, round 3 runs
        // the fourth item first, and round 17 starts from the first item again.
        std::rotate(items.begin(), items.begin() + (round % items.size()), items.end());
        for (auto& item : items) {
            item();
        }
        f["load"].push_back(LoadAverage());

        // Bytes per second in MB (10^6 bytes), with seconds floored at 1e-6 to avoid a division by
        // zero. For example, 267,386,880 bytes in 2.5 s give about 107 MB/s.
        auto rate = [](size_t n, double seconds) {
            return static_cast<double>(n) / std::max(seconds, 1e-6) / 1e6;
        };
        for (int delay : kLinkDelaysMs) {
            const std::string k = "link" + std::to_string(delay);
            // Only the span after kLinkSpanFrom was timed, so only those bytes count: 256 MiB less
            // 1 MiB is 267,386,880.
            f[k + "/copyRate"].push_back(rate(linkBytes - kLinkSpanFrom, copies[k].seconds));
        }
        std::string summary;
        for (Side& s : sides) {
            const std::string n = s.name + "/";
            for (int delay : kLinkDelaysMs) {
                const std::string k = "link" + std::to_string(delay);
                // The value the relay item pushed in this round.
                const double seconds = f[n + k + "/seconds"].back();
                f[n + k + "/rate"].push_back(rate(linkBytes - kLinkSpanFrom, seconds));
                // Copy time over delivery time, so above 1 means the delivery beat the plain copy.
                // For example, a 2.4 s copy against a 3.0 s delivery gives 0.8.
                f[n + k + "/vsCopy"].push_back(copies[k].seconds / seconds);
            }
            char line[160];
            // The labels 40 ms and 100 ms are the round trips of the link20 and link50 figures,
            // twice each one-way delay.
            std::snprintf(line, sizeof line, " %s: 40 ms %.2fx, 100 ms %.2fx;", s.name.c_str(),
                          f[n + "link20/vsCopy"].back(), f[n + "link50/vsCopy"].back());
            summary += line;
        }
        std::printf("  round %d:%s load %.1f\n", round + 1, summary.c_str(), f["load"].back());
        std::fflush(stdout);
        // A links-only round has no direct deliveries, copies or passes to compute from.
        if (linksOnly) {
            continue;
        }
        const Copy& hashed = copies["hashed"];
        const Pass& rc4 = passes["rc4"];
        const Pass& sha = passes["sha"];
        f["hashRate"].push_back(rate(bytes, hashed.seconds));
        f["copyRate"].push_back(rate(bytes, copies["plain"].seconds));
        f["rc4Rate"].push_back(rate(bytes, rc4.seconds));
        f["shaRate"].push_back(rate(bytes, sha.seconds));
        f["tinyCopy"].push_back(copies["tiny"].seconds);
        // CPU seconds per GiB; for example, 1.5 s of CPU for a 1 GiB file gives 1.5.
        f["hashCpu"].push_back(hashed.cpu / gib);
        f["copyCpu"].push_back(copies["plain"].cpu / gib);
        f["shaCpu"].push_back(sha.cpu / gib);
        f["rc4Cpu"].push_back(rc4.cpu / gib);
        // What the work itself costs at least: the hashing copy's both ends,
        // the program's SHA-256 of the bytes it sends [and its RC4].
        const double plainFloor = (hashed.cpu + sha.cpu) / gib;
        // For example, a hashing copy at 1.2, SHA-256 at 0.5 and RC4 at 0.8 s/GiB give floors of
        // 1.7 plain and 2.5 encrypted.
        const double sealedFloor = plainFloor + rc4.cpu / gib;
        f["plainFloor"].push_back(plainFloor);
        f["sealedFloor"].push_back(sealedFloor);
        for (Side& s : sides) {
            const std::string n = s.name + "/";
            const Delivery& e = d[n + "empty"];
            const Delivery& p = d[n + "plain"];
            const Delivery& c = d[n + "sealed"];
            // The run's fixed part (start, logon, facts, follow-up) is the
            // empty patch's run in the same round.
            const double plainSeconds = std::max(p.seconds - e.seconds, 1e-6);
            const double sealedSeconds = std::max(c.seconds - e.seconds, 1e-6);
            // For example, 1 GiB with a 3.9 s variable part gives 1,073,741,824 / 3.9 / 1e6, about
            // 275 MB/s.
            f[n + "plainRate"].push_back(rate(bytes, plainSeconds));
            f[n + "sealedRate"].push_back(rate(bytes, sealedSeconds));
            // Above 1 means the delivery's variable part took less time than the hashing copy of
            // the same bytes.
            f[n + "plainVsHash"].push_back(hashed.seconds / plainSeconds);
            f[n + "plainVsCopy"].push_back(copies["plain"].seconds / plainSeconds);
            f[n + "sealedVsBound"].push_back(std::max(hashed.seconds, rc4.seconds) / sealedSeconds);
            // CPU above the empty run's, per GiB, for the program and for the server alike.
            const double plainProgram = (p.programCpu - e.programCpu) / gib;
            const double plainServer = (p.serverCpu - e.serverCpu) / gib;
            const double sealedProgram = (c.programCpu - e.programCpu) / gib;
            const double sealedServer = (c.serverCpu - e.serverCpu) / gib;
            f[n + "plainProgram"].push_back(plainProgram);
            f[n + "plainServer"].push_back(plainServer);
            f[n + "sealedProgram"].push_back(sealedProgram);
            f[n + "sealedServer"].push_back(sealedServer);
            // Combined CPU over the floor; the aims below ask for at most 1.0.
            f[n + "plainCpuVsFloor"].push_back((plainProgram + plainServer) / plainFloor);
            f[n + "sealedCpuVsFloor"].push_back((sealedProgram + sealedServer) / sealedFloor);
            // Server page faults above the empty run's, per GiB received.
            f[n + "faults"].push_back((p.serverFaults - e.serverFaults) / gib);
            f[n + "sealedFaults"].push_back((c.serverFaults - e.serverFaults) / gib);
            // The empty patch's whole run time, reported as the fixed cost.
            f[n + "fixed"].push_back(e.seconds);
            f[n + "tiny"].push_back(d[n + "tiny"].seconds);
            f[n + "tinyPeak"].push_back(d[n + "tiny"].programPeakMiB);
            // Peak memory is recorded for the small and the large patches alike, so growth with
            // patch size shows.
            const char* peaks[4] = {"small", "smallSealed", "plain", "sealed"};
            for (const char* k : peaks) {
                f[n + k + "/programPeak"].push_back(d[n + k].programPeakMiB);
                f[n + k + "/serverPeak"].push_back(d[n + k].serverPeakMiB);
            }
            std::printf("  round %d %s: plain %.2fx hashing copy, encrypted %.2fx bound\n",
                        round + 1, s.name.c_str(), f[n + "plainVsHash"].back(),
                        f[n + "sealedVsBound"].back());
        }
        std::fflush(stdout);
    }
    // Destroys every side before the report. Member order frees the relays first, then the
    // package, then the server, which gets SIGTERM and is reaped.
    sides.clear();

    // Both samples of every round are in this one spread.
    std::printf("load average (1 min) during the rounds  %s\n", Show(f["load"], "%.1f").c_str());
    std::printf("what bounds a delivery (same rounds)\n");
    Line("socket copy, receiver SHA-256 + file, MB/s", f["hashRate"], "%.0f", "");
    Line("socket copy, receiver drops, MB/s", f["copyRate"], "%.0f", "");
    Line("OpenSSL RC4 over the encrypted file, MB/s", f["rc4Rate"], "%.0f", "");
    Line("OpenSSL SHA-256 over the plain file, MB/s", f["shaRate"], "%.0f", "");
    Line("CPU s/GiB: hashing copy, both ends", f["hashCpu"], "%.2f", "s");
    Line("CPU s/GiB: plain copy, both ends", f["copyCpu"], "%.2f", "s");
    Line("CPU s/GiB: SHA-256", f["shaCpu"], "%.2f", "s");
    Line("CPU s/GiB: RC4", f["rc4Cpu"], "%.2f", "s");
    Line("CPU floor s/GiB, plain (hashing copy + SHA-256)", f["plainFloor"], "%.2f", "s");
    Line("CPU floor s/GiB, encrypted (+ RC4)", f["sealedFloor"], "%.2f", "s");
    for (int delay : kLinkDelaysMs) {
        Line("TCP copy through the relay, " + std::to_string(2 * delay) + " ms round trip, MB/s",
             f["link" + std::to_string(delay) + "/copyRate"], "%.0f", "");
    }
    // Results are printed for the build under test first, then for the baseline when one was
    // given.
    std::vector<std::string> names = {"after"};
    if (!baseline.empty()) {
        names.push_back("before");
    }
    for (const std::string& name : names) {
        const std::string n = name + "/";
        std::printf("%s\n", name == "after" ? "this build" : ("before: " + baseline).c_str());
        Line("plain delivery, MB/s", f[n + "plainRate"], "%.0f", "");
        Line("encrypted delivery, MB/s", f[n + "sealedRate"], "%.0f", "");
        Line("plain / hashing copy (wall)", f[n + "plainVsHash"], "%.2f", "x");
        Line("plain / plain copy (wall)", f[n + "plainVsCopy"], "%.2f", "x");
        Line("encrypted / min(hashing copy, RC4) (wall)", f[n + "sealedVsBound"], "%.2f", "x");
        Line("CPU s/GiB plain: orvex-patch", f[n + "plainProgram"], "%.2f", "s");
        Line("CPU s/GiB plain: orvexd", f[n + "plainServer"], "%.2f", "s");
        Line("CPU s/GiB encrypted: orvex-patch", f[n + "sealedProgram"], "%.2f", "s");
        Line("CPU s/GiB encrypted: orvexd", f[n + "sealedServer"], "%.2f", "s");
        Line("CPU of both / floor, plain", f[n + "plainCpuVsFloor"], "%.2f", "x");
        Line("CPU of both / floor, encrypted", f[n + "sealedCpuVsFloor"], "%.2f", "x");
        Line("orvexd page faults per GiB received, plain", f[n + "faults"], "%.0f", "");
        Line("orvexd page faults per GiB received, encrypted", f[n + "sealedFaults"], "%.0f", "");
        for (int delay : kLinkDelaysMs) {
            const std::string k = n + "link" + std::to_string(delay);
            const std::string rtt = std::to_string(2 * delay) + " ms round trip";
            Line("relay " + rtt + ": plain delivery, MB/s", f[k + "/rate"], "%.0f", "");
            Line("relay " + rtt + ": delivery / TCP copy", f[k + "/vsCopy"], "%.2f", "x");
        }
        Line("peak MiB orvex-patch, 10 MiB plain", f[n + "small/programPeak"], "%.1f", "");
        Line("peak MiB orvex-patch, N MiB plain", f[n + "plain/programPeak"], "%.1f", "");
        Line("peak MiB orvex-patch, N MiB encrypted", f[n + "sealed/programPeak"], "%.1f", "");
        Line("peak MiB orvexd, 10 MiB plain", f[n + "small/serverPeak"], "%.1f", "");
        Line("peak MiB orvexd, N MiB plain", f[n + "plain/serverPeak"], "%.1f", "");
        Line("peak MiB orvexd, N MiB encrypted", f[n + "sealed/serverPeak"], "%.1f", "");
        Line("silent run to its first RPC, s", f[n + "firstCall"], "%.3f", "s");
        Line("fixed cost of a run (empty patch), s", f[n + "fixed"], "%.3f", "s");
        Line("10 KiB delivery, whole run, s", f[n + "tiny"], "%.3f", "s");
        Line("10 KiB delivery, peak RSS of orvex-patch, MiB", f[n + "tinyPeak"], "%.1f", "");
    }
    Line("10 KiB raw socket copy (SHA-256 + file), s", f["tinyCopy"], "%.4f", "s");
    Line("loading the Qt libraries orvex-patch links, s", f["qt"], "%.3f", "s");
    // Counted once, at report time, from the build under test.
    std::printf("  %-50s %.0f\n", "shared objects orvex-patch maps at start (ldd)",
                SharedObjects(ORVEX_PATCH_BINARY));

    // The aims, each with its median (this build).
    auto median = [&](const std::string& k) { return SpreadOf(f[k]).median; };
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("aims (medians, this build)\n");
    // The direct-delivery aims only apply when those deliveries ran.
    if (!linksOnly) {
        const double plainCpu = median("after/plainCpuVsFloor");
        const double sealedCpu = median("after/sealedCpuVsFloor");
        std::printf("  CPU of both / floor <= 1.0: plain %.2f %s, encrypted %.2f %s\n", plainCpu,
                    verdict(plainCpu <= 1.0), sealedCpu, verdict(sealedCpu <= 1.0));
        const double plainWall = median("after/plainVsHash");
        std::printf("  plain / hashing copy >= 1.0: %.2f %s\n", plainWall,
                    verdict(plainWall >= 1.0));
        const double sealedWall = median("after/sealedVsBound");
        std::printf("  encrypted / min(hashing copy, RC4) >= 0.9: %.2f %s\n", sealedWall,
                    verdict(sealedWall >= 0.9));
        const double faults = median("after/faults");
        std::printf("  orvexd page faults per GiB < 5000: %.0f %s\n", faults,
                    verdict(faults < 5000));
        const double tinyWall = median("after/tiny");
        std::printf("  10 KiB silent delivery <= 0.030 s: %.3f %s\n", tinyWall,
                    verdict(tinyWall <= 0.030));
    }
    // The relay aims are always checked, since the link measurements run in every mode.
    for (int delay : kLinkDelaysMs) {
        const double v = median("after/link" + std::to_string(delay) + "/vsCopy");
        std::printf("  %d ms round trip, delivery / TCP copy >= 0.8: %.2f %s\n", 2 * delay, v,
                    verdict(v >= 0.8));
    }
    std::fflush(stdout);
    std::error_code ignored;
    // Removes the whole temporary tree, patches and work folders included; errors are ignored.
    fs::remove_all(root, ignored);
    return 0;
}
