// Delivery benchmark: silent runs of the real orvex-patch sending an N MiB
// (default 1 GiB) plain and encrypted patch to orvexd on loopback, against
// what bounds them, measured in the same rounds:
//
//   - a loopback socket copy of the plain patch file in 65,536-byte writes
//     whose receiver hashes it with SHA-256 and writes it to a file (what
//     orvexd does with a download, without the protocol);
//   - a plain loopback socket copy (the receiver reads and drops);
//   - OpenSSL's RC4 over the encrypted file in 65,536-byte blocks (what the
//     program adds for an encrypted patch).
//
// Every round runs each measurement once, in the same order, so a busy
// machine weighs on all of them alike; the figures are medians over the
// rounds with their min-max, and each ratio is taken round by round. Also:
// CPU seconds of both processes per GiB, peak memory of both for a 10 MiB and
// the N MiB patch, the start-up (time to the first server call, a 10 KiB
// delivery against a raw 10 KiB copy) and how much of it is loading Qt.
//
//   deliver_bench [--mib N] [--rounds R]      (defaults 1024 and 5)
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/rc4_cipher.h"

#ifndef ORVEXD_BINARY
#define ORVEXD_BINARY "orvexd"
#endif
#ifndef LOAD_PROBE_BINARY
#define LOAD_PROBE_BINARY "load_probe"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 65536;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;
constexpr size_t kSmallBytes = 10 * 1024 * 1024;
constexpr size_t kTinyBytes = 10 * 1024;

constexpr char kProfile[] = R"({
  "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
  "users": [{"name": "admin", "password": "bench", "groups": ["Administrators"]}],
  "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
  "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
  "files": {"/not-scsi0/persist/patchInfo": "", "/not-scsi0/persist/product.name": "FAMILY-X1"},
  "logicalPrinters": [{"name": "B_print"}],
  "processing": [{"status": "done printing", "seconds": 0}]
})";

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double CpuOf(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

double SelfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuOf(usage);
}

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "deliver_bench: %s\n", what.c_str());
    std::exit(1);
}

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

Spread SpreadOf(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    return {median, values.front(), values.back()};
}

std::string Show(const Spread& s, const char* format) {
    char median[32];
    char low[32];
    char high[32];
    std::snprintf(median, sizeof median, format, s.median);
    std::snprintf(low, sizeof low, format, s.min);
    std::snprintf(high, sizeof high, format, s.max);
    return std::string(median) + " (" + low + "-" + high + ")";
}

void Line(const char* what, const std::vector<double>& values, const char* format,
          const char* unit) {
    std::printf("  %-44s %s %s\n", what, Show(SpreadOf(values), format).c_str(), unit);
}

// Writes size bytes of patterned data; encrypted with the patch cipher when asked.
void MakePatch(const fs::path& path, size_t size, bool encrypt) {
    std::unique_ptr<rc4::Rc4Cipher> cipher;
    if (encrypt && !(cipher = rc4::Rc4Cipher::Create())) {
        Fail("RC4 is not available");
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        Fail("cannot create " + path.string());
    }
    std::vector<uint64_t> words(kBlock / 8);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t done = 0; done < size;) {
        for (uint64_t& w : words) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        auto* bytes = reinterpret_cast<uint8_t*>(words.data());
        const size_t n = std::min(kBlock, size - done);
        if (cipher && !cipher->Apply(bytes, n)) {
            Fail("RC4 failed");
        }
        if (std::fwrite(bytes, 1, n, out) != n) {
            Fail("short write to " + path.string());
        }
        done += n;
    }
    std::fclose(out);
}

class Orvexd {
public:
    explicit Orvexd(const fs::path& dir) {
        fs::create_directories(dir / "state");
        WriteText(dir / "profile.json", kProfile);
        int fds[2];
        if (::pipe(fds) != 0) {
            Fail("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            const int err =
                ::open((dir / "orvexd.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string profile = (dir / "profile.json").string();
            const std::string state = (dir / "state").string();
            ::execl(ORVEXD_BINARY, ORVEXD_BINARY, "--profile", profile.c_str(), "--state",
                    state.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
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
    }
    ~Orvexd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Orvexd(const Orvexd&) = delete;
    Orvexd& operator=(const Orvexd&) = delete;

    const std::string& address() const { return address_; }

    // CPU seconds (user + system) the server has used so far.
    double CpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) {
            return 0;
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
    // Starts a new peak: VmHWM falls back to the present resident size.
    void ResetPeak() const { WriteText("/proc/" + std::to_string(pid_) + "/clear_refs", "5"); }
    // Peak resident size (VmHWM) in KiB.
    long PeakKiB() const {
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
    pid_t pid_ = -1;
    std::string address_;
};

// One delivery: wall time, CPU and peak memory of orvex-patch and of orvexd.
struct Delivery {
    double seconds = 0;
    double programCpu = 0;
    double serverCpu = 0;
    double programPeakMiB = 0;
    double serverPeakMiB = 0;
};

class Package {
public:
    Package(const fs::path& root, const Orvexd& server)
        : dir_(root / "package"), work_(root / "work"), server_(server) {
        fs::create_directories(dir_ / "patches");
        fs::create_directories(work_);
        fs::copy_file(ORVEX_PATCH_BINARY, dir_ / "orvex-patch");
        fs::copy_file(ORVEX_XERCES_PATH, dir_ / ORVEX_XERCES_SONAME);
    }
    fs::path patch(const std::string& file) const { return dir_ / "patches" / file; }
    fs::path program() const { return dir_ / "orvex-patch"; }
    const fs::path& work() const { return work_; }

    // Points the package at one patch file and runs a silent delivery of it.
    Delivery Deliver(const std::string& file, bool encrypted) {
        const std::string id = "9-BENCH" + std::to_string(serial_++);
        WriteText(dir_ / "patches.ini",
                  "[Patches]\r\nPatch1=" + id + "\r\n[" + id +
                      "]\r\nProductID=FAMILY-X1\r\nOXRSystem=2.0-15\r\nPatchFile=patches\\" + file +
                      "\r\nShortDescription=bench\r\nEncryptionOn=" + (encrypted ? "1" : "0") +
                      "\r\nPCFileName1=\"X100\"\r\n");
        server_.ResetPeak();
        const double serverCpu = server_.CpuSeconds();
        const std::string program = this->program().string();
        const std::string address = server_.address();
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(work_.c_str()) != 0) {
                ::_exit(127);
            }
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), "-noui", "-h", address.c_str(), "-u", "admin",
                    "-w", "bench", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        Delivery d;
        d.seconds = Seconds(start);
        d.programCpu = CpuOf(usage);
        d.serverCpu = server_.CpuSeconds() - serverCpu;
        d.programPeakMiB = usage.ru_maxrss / 1024.0;
        d.serverPeakMiB = server_.PeakKiB() / 1024.0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Fail("orvex-patch failed for " + file + " (log in " +
                 (work_ / "zirorodeverozo.log").string() + ")");
        }
        return d;
    }

private:
    fs::path dir_;
    fs::path work_;
    const Orvexd& server_;
    int serial_ = 0;
};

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
// them with SHA-256 and writes them to target.
Copy SocketCopy(const fs::path& source, const fs::path& target, Receiver receiver) {
    sockaddr_in address{};
    const int listener = Listener(&address);
    const double cpu = SelfCpu();
    const auto start = Clock::now();
    bool received = true;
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
        while (received && (n = ::read(conn, buffer.data(), buffer.size())) > 0) {
            if (out >= 0) {
                received = EVP_DigestUpdate(sha.get(), buffer.data(), size_t(n)) == 1 &&
                           ::write(out, buffer.data(), size_t(n)) == n;
            }
        }
        if (out >= 0) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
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
    thread.join();
    Copy copy{Seconds(start), SelfCpu() - cpu};
    ::close(sock);
    ::close(listener);
    if (!received) {
        Fail("the socket copy's receiver failed");
    }
    std::error_code ignored;
    fs::remove(target, ignored);
    return copy;
}

// OpenSSL's RC4 (the patch cipher) over the file in 65,536-byte blocks.
double Rc4OverFile(const fs::path& path) {
    const auto start = Clock::now();
    std::unique_ptr<rc4::Rc4Cipher> cipher = rc4::Rc4Cipher::Create();
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!cipher || in < 0) {
        Fail("RC4 over " + path.string());
    }
    std::vector<uint8_t> buffer(kBlock);
    ssize_t n = 0;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
        if (!cipher->Apply(buffer.data(), size_t(n))) {
            Fail("RC4 failed");
        }
    }
    ::close(in);
    return Seconds(start);
}

// From starting a silent run to its first server call: a listening socket
// stands in for the server and takes the time of the connection; the run is
// then ended.
double TimeToFirstCall(const Package& package) {
    sockaddr_in address{};
    const int listener = Listener(&address);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string program = package.program().string();
    const std::string work = package.work().string();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(work.c_str()) != 0) {
            ::_exit(127);
        }
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::execl(program.c_str(), program.c_str(), "-noui", "-h", host.c_str(), "-u", "admin", "-w",
                "bench", "-t", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pollfd p{listener, POLLIN, 0};
    const bool called = ::poll(&p, 1, /*timeout=*/30000) == 1;
    const double seconds = Seconds(start);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(listener);
    if (!called) {
        Fail("orvex-patch made no server call within 30 s");
    }
    return seconds;
}

// The Qt libraries the program links (its NEEDED entries).
std::vector<std::string> QtLibraries(const fs::path& program) {
    std::vector<std::string> libraries;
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

// Seconds a fresh process takes to load those libraries.
double QtLoadSeconds(const std::vector<std::string>& libraries) {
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

struct Rounds {
    std::vector<double> load;
    std::vector<double> fixed, tiny, tinyCopy, firstCall, qt;
    std::vector<double> plainRate, sealedRate, hashRate, copyRate, rc4Rate;
    std::vector<double> plainVsHash, plainVsCopy, sealedVsBound;
    std::vector<double> plainCpu, sealedCpu, hashCpu, copyCpu, plainCpuVsHash, sealedCpuVsHash;
    std::vector<double> plainProgram, plainServer, sealedProgram, sealedServer;  // CPU per GiB
    std::vector<double> smallPeak[4], largePeak[4];  // program/server x plain/encrypted
};

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 1024;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: deliver_bench [--mib N] [--rounds R]\n");
            return 2;
        }
    }
    if (mib < 16 || rounds < 1) {
        Fail("--mib must be at least 16 and --rounds at least 1");
    }
    signal(SIGPIPE, SIG_IGN);
    const size_t bytes = mib * 1024 * 1024;
    const double gib = static_cast<double>(bytes) / kGiB;

    char pattern[] = "/tmp/orvex-deliver-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        Fail("mkdtemp");
    }
    const fs::path root = pattern;
    std::printf("deliver_bench: %zu MiB patches, blocks of %zu bytes, %d interleaved rounds\n", mib,
                kBlock, rounds);
    std::printf("  figures: median (min-max) over the rounds; ratios taken round by round\n");
    std::fflush(stdout);
    const std::vector<std::string> qtLibraries = QtLibraries(ORVEX_PATCH_BINARY);

    Rounds r;
    {
        Orvexd server(root / "server");
        Package package(root, server);
        MakePatch(package.patch("empty.bin"), 0, false);
        MakePatch(package.patch("tiny.bin"), kTinyBytes, false);
        MakePatch(package.patch("small.bin"), kSmallBytes, false);
        MakePatch(package.patch("small.enc"), kSmallBytes, true);
        MakePatch(package.patch("large.bin"), bytes, false);
        MakePatch(package.patch("large.enc"), bytes, true);
        const fs::path copyTarget = root / "copy.bin";

        for (int round = 0; round < rounds; ++round) {
            r.load.push_back(LoadAverage());
            const Delivery empty = package.Deliver("empty.bin", false);
            const Delivery tiny = package.Deliver("tiny.bin", false);
            const Copy tinyCopy =
                SocketCopy(package.patch("tiny.bin"), copyTarget, Receiver::HashAndWrite);
            const Delivery small = package.Deliver("small.bin", false);
            const Delivery smallSealed = package.Deliver("small.enc", true);
            const Delivery plain = package.Deliver("large.bin", false);
            const Copy hashed =
                SocketCopy(package.patch("large.bin"), copyTarget, Receiver::HashAndWrite);
            const Delivery sealed = package.Deliver("large.enc", true);
            const Copy copied = SocketCopy(package.patch("large.bin"), copyTarget, Receiver::Drop);
            const double rc4 = Rc4OverFile(package.patch("large.enc"));
            r.firstCall.push_back(TimeToFirstCall(package));
            if (!qtLibraries.empty()) {
                r.qt.push_back(QtLoadSeconds(qtLibraries));
            }
            r.load.push_back(LoadAverage());

            r.fixed.push_back(empty.seconds);
            r.tiny.push_back(tiny.seconds);
            r.tinyCopy.push_back(tinyCopy.seconds);
            // The run's fixed part (start, logon, facts, follow-up) is the
            // empty patch's run in the same round.
            const double plainSeconds = std::max(plain.seconds - empty.seconds, 1e-6);
            const double sealedSeconds = std::max(sealed.seconds - empty.seconds, 1e-6);
            auto rate = [&](double seconds) { return static_cast<double>(bytes) / seconds / 1e6; };
            r.plainRate.push_back(rate(plainSeconds));
            r.sealedRate.push_back(rate(sealedSeconds));
            r.hashRate.push_back(rate(hashed.seconds));
            r.copyRate.push_back(rate(copied.seconds));
            r.rc4Rate.push_back(rate(rc4));
            r.plainVsHash.push_back(hashed.seconds / plainSeconds);
            r.plainVsCopy.push_back(copied.seconds / plainSeconds);
            r.sealedVsBound.push_back(std::max(hashed.seconds, rc4) / sealedSeconds);

            const double plainProgram = (plain.programCpu - empty.programCpu) / gib;
            const double plainServer = (plain.serverCpu - empty.serverCpu) / gib;
            const double sealedProgram = (sealed.programCpu - empty.programCpu) / gib;
            const double sealedServer = (sealed.serverCpu - empty.serverCpu) / gib;
            r.plainProgram.push_back(plainProgram);
            r.plainServer.push_back(plainServer);
            r.sealedProgram.push_back(sealedProgram);
            r.sealedServer.push_back(sealedServer);
            r.plainCpu.push_back(plainProgram + plainServer);
            r.sealedCpu.push_back(sealedProgram + sealedServer);
            r.hashCpu.push_back(hashed.cpu / gib);
            r.copyCpu.push_back(copied.cpu / gib);
            r.plainCpuVsHash.push_back((plainProgram + plainServer) / (hashed.cpu / gib));
            r.sealedCpuVsHash.push_back((sealedProgram + sealedServer) / (hashed.cpu / gib));

            const Delivery* smalls[2] = {&small, &smallSealed};
            const Delivery* larges[2] = {&plain, &sealed};
            for (int k = 0; k < 2; ++k) {
                r.smallPeak[k].push_back(smalls[k]->programPeakMiB);
                r.smallPeak[2 + k].push_back(smalls[k]->serverPeakMiB);
                r.largePeak[k].push_back(larges[k]->programPeakMiB);
                r.largePeak[2 + k].push_back(larges[k]->serverPeakMiB);
            }
            std::printf("  round %d: plain %.2fx hashing copy, encrypted %.2fx bound, load %.1f\n",
                        round + 1, r.plainVsHash.back(), r.sealedVsBound.back(), r.load.back());
            std::fflush(stdout);
        }
    }

    std::printf("load average (1 min) during the rounds  %s\n",
                Show(SpreadOf(r.load), "%.1f").c_str());
    std::printf("throughput, MB/s\n");
    Line("orvex-patch, plain patch", r.plainRate, "%.0f", "");
    Line("orvex-patch, encrypted patch", r.sealedRate, "%.0f", "");
    Line("socket copy, receiver SHA-256 + file", r.hashRate, "%.0f", "");
    Line("socket copy, receiver drops", r.copyRate, "%.0f", "");
    Line("OpenSSL RC4 over the encrypted file", r.rc4Rate, "%.0f", "");
    std::printf("ratios (per round)\n");
    Line("plain / hashing copy", r.plainVsHash, "%.2f", "x");
    Line("plain / plain copy", r.plainVsCopy, "%.2f", "x");
    Line("encrypted / min(hashing copy, RC4)", r.sealedVsBound, "%.2f", "x");
    std::printf("CPU seconds per GiB (fixed part of a run taken off)\n");
    Line("plain: orvex-patch", r.plainProgram, "%.2f", "s");
    Line("plain: orvexd", r.plainServer, "%.2f", "s");
    Line("encrypted: orvex-patch", r.sealedProgram, "%.2f", "s");
    Line("encrypted: orvexd", r.sealedServer, "%.2f", "s");
    Line("socket copy with SHA-256 + file, both ends", r.hashCpu, "%.2f", "s");
    Line("plain socket copy, both ends", r.copyCpu, "%.2f", "s");
    Line("plain, both / hashing copy", r.plainCpuVsHash, "%.2f", "x");
    Line("encrypted, both / hashing copy", r.sealedCpuVsHash, "%.2f", "x");
    std::printf("peak memory, MiB (10 MiB patch / %zu MiB patch)\n", mib);
    const char* names[4] = {"orvex-patch, plain", "orvex-patch, encrypted", "orvexd, plain",
                            "orvexd, encrypted"};
    std::vector<double> growth[4];
    for (int k = 0; k < 4; ++k) {
        for (size_t i = 0; i < r.smallPeak[k].size(); ++i) {
            growth[k].push_back(r.largePeak[k][i] - r.smallPeak[k][i]);
        }
        std::printf("  %-44s %s / %s, growth %s\n", names[k],
                    Show(SpreadOf(r.smallPeak[k]), "%.1f").c_str(),
                    Show(SpreadOf(r.largePeak[k]), "%.1f").c_str(),
                    Show(SpreadOf(growth[k]), "%.1f").c_str());
    }
    std::printf("start-up\n");
    Line("silent run to its first server call", r.firstCall, "%.3f", "s");
    Line("loading the Qt libraries it links", r.qt, "%.3f", "s");
    Line("fixed cost of a run (empty patch)", r.fixed, "%.3f", "s");
    Line("10 KiB delivery, whole run", r.tiny, "%.3f", "s");
    Line("10 KiB raw socket copy (SHA-256 + file)", r.tinyCopy, "%.4f", "s");

    const double plainVsHash = SpreadOf(r.plainVsHash).median;
    const double plainVsCopy = SpreadOf(r.plainVsCopy).median;
    const double sealedVsBound = SpreadOf(r.sealedVsBound).median;
    const double plainCpu = SpreadOf(r.plainCpuVsHash).median;
    const double sealedCpu = SpreadOf(r.sealedCpuVsHash).median;
    const double programGrowth = std::max(SpreadOf(growth[0]).median, SpreadOf(growth[1]).median);
    const double serverGrowth = std::max(SpreadOf(growth[2]).median, SpreadOf(growth[3]).median);
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("aims (medians)\n");
    std::printf("  plain >= 0.9x hashing copy: %.2f %s; >= 0.5x plain copy: %.2f %s\n", plainVsHash,
                verdict(plainVsHash >= 0.9), plainVsCopy, verdict(plainVsCopy >= 0.5));
    std::printf("  encrypted >= 0.8x min(hashing copy, RC4): %.2f %s\n", sealedVsBound,
                verdict(sealedVsBound >= 0.8));
    std::printf("  CPU of both per GiB <= 1.3x hashing copy: plain %.2f %s, encrypted %.2f %s\n",
                plainCpu, verdict(plainCpu <= 1.3), sealedCpu, verdict(sealedCpu <= 1.3));
    std::printf(
        "  peak growth %zu MiB - 10 MiB: orvex-patch %.1f MiB (<= 2) %s, orvexd %.1f MiB "
        "(<= 8) %s\n",
        mib, programGrowth, verdict(programGrowth <= 2), serverGrowth, verdict(serverGrowth <= 8));
    std::fflush(stdout);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
