// Delivery throughput: silent runs of the real orvex-patch sending a 1 GiB
// plain patch and a 1 GiB encrypted patch to orvexd on loopback, against a
// plain loopback socket copy of the same bytes and openssl's RC4 speed, in
// the same run. Also orvex-patch's peak memory for a 10 MiB and a 1 GiB patch.
//
//   deliver_bench [--mib N]      (default 1024)
//
// A run's fixed cost (start, logon, server facts, job follow-up) is measured
// with an empty patch and taken off the timed runs. Each figure is the best of
// two rounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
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
#include <string>
#include <thread>
#include <vector>

#include "transfer/rc4_cipher.h"

#ifndef ORVEXD_BINARY
#define ORVEXD_BINARY "orvexd"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 65536;
constexpr int kRounds = 2;
constexpr double kMiB = 1024.0 * 1024.0;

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
    Orvexd(const fs::path& dir) {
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
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

struct Run {
    double seconds = 0;
    long peakKiB = 0;
    double cpuSeconds = 0;  // of orvex-patch
    int exitCode = -1;
};

// One silent run of the package's program from its own working directory.
Run RunProgram(const fs::path& package, const fs::path& work, const std::string& address) {
    const std::string program = (package / "orvex-patch").string();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(work.c_str()) != 0) {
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
    Run run;
    run.seconds = Seconds(start);
    run.peakKiB = usage.ru_maxrss;
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// SHA-256 of a file, in hexadecimal: the SHA256 key of patches.ini.
std::string FileSha256(const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(kBlock);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        Fail("SHA-256");
    }
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Points the package at one patch file and runs it; the best of kRounds.
// extraKeys: more lines for the patch's section.
Run Deliver(const fs::path& package, const fs::path& work, const std::string& address,
            const std::string& file, int encrypted, int* serial,
            const std::string& extraKeys = "") {
    Run best;
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = "9-BENCH" + std::to_string((*serial)++);
        WriteText(package / "patches.ini",
                  "[Patches]\r\nPatch1=" + id + "\r\n[" + id +
                      "]\r\nProductID=FAMILY-X1\r\nOXRSystem=2.0-15\r\nPatchFile=patches\\" + file +
                      "\r\nShortDescription=bench\r\nEncryptionOn=" + std::to_string(encrypted) +
                      "\r\nPCFileName1=\"X100\"\r\n" + extraKeys);
        const Run run = RunProgram(package, work, address);
        if (run.exitCode != 0) {
            Fail("orvex-patch ended with " + std::to_string(run.exitCode) + " for " + file +
                 " (log in " + (work / "zirorodeverozo.log").string() + ")");
        }
        if (round == 0 || run.seconds < best.seconds) {
            best.seconds = run.seconds;
            best.cpuSeconds = run.cpuSeconds;
        }
        best.peakKiB = std::max(best.peakKiB, run.peakKiB);
        best.exitCode = 0;
    }
    return best;
}

// The same bytes from the file through a loopback TCP socket into a file.
double SocketCopySeconds(const fs::path& source, const fs::path& target) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        Fail("loopback socket");
    }
    const auto start = Clock::now();
    std::thread receiver([&] {
        const int conn = ::accept(listener, nullptr, nullptr);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> buffer(kBlock);
        ssize_t n;
        while ((n = ::read(conn, buffer.data(), buffer.size())) > 0) {
            if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) {
                break;
            }
        }
        ::close(out);
        ::close(conn);
    });
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Fail("loopback connect");
    }
    const int in = ::open(source.c_str(), O_RDONLY);
    std::vector<char> buffer(kBlock);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
        for (ssize_t done = 0; done < n;) {
            const ssize_t sent = ::write(sock, buffer.data() + done, static_cast<size_t>(n - done));
            if (sent <= 0) {
                Fail("loopback write");
            }
            done += sent;
        }
    }
    ::close(in);
    ::shutdown(sock, SHUT_WR);
    receiver.join();
    ::close(sock);
    ::close(listener);
    const double seconds = Seconds(start);
    fs::remove(target);
    return seconds;
}

// openssl's own RC4 figure for 65,536-byte blocks, in bytes per second.
double OpensslRc4BytesPerSecond() {
    FILE* p = ::popen(
        "openssl speed -evp rc4 -provider legacy -provider default -bytes 65536 -seconds 3 "
        "2>/dev/null",
        "r");
    if (!p) {
        Fail("cannot run openssl speed");
    }
    char line[512];
    double kilobytes = 0;
    while (std::fgets(line, sizeof line, p)) {
        char name[64];
        if (std::sscanf(line, "%63s %lfk", name, &kilobytes) == 2 &&
            std::strcmp(name, "RC4") == 0) {
            break;
        }
        kilobytes = 0;
    }
    ::pclose(p);
    if (kilobytes <= 0) {
        Fail("no RC4 figure from openssl speed");
    }
    return kilobytes * 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 1024;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: deliver_bench [--mib N]\n");
            return 2;
        }
    }
    if (mib < 16) {
        Fail("--mib must be at least 16");
    }
    const size_t bytes = mib * 1024 * 1024;

    char pattern[] = "/tmp/orvex-deliver-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        Fail("mkdtemp");
    }
    const fs::path root = pattern;
    const fs::path package = root / "package";
    const fs::path work = root / "work";
    fs::create_directories(package / "patches");
    fs::create_directories(work);
    fs::copy_file(ORVEX_PATCH_BINARY, package / "orvex-patch");
    fs::copy_file(ORVEX_XERCES_PATH, package / ORVEX_XERCES_SONAME);

    std::printf("deliver_bench: %zu MiB patches, blocks of %zu bytes, best of %d\n", mib, kBlock,
                kRounds);
    std::fflush(stdout);
    MakePatch(package / "patches/empty.bin", 0, false);
    MakePatch(package / "patches/small.bin", 10 * 1024 * 1024, false);
    MakePatch(package / "patches/small.enc", 10 * 1024 * 1024, true);
    MakePatch(package / "patches/large.bin", bytes, false);
    MakePatch(package / "patches/large.enc", bytes, true);

    {
        Orvexd server(root / "server");
        int serial = 0;
        const Run empty = Deliver(package, work, server.address(), "empty.bin", 0, &serial);
        const Run small = Deliver(package, work, server.address(), "small.bin", 0, &serial);
        const Run smallSealed = Deliver(package, work, server.address(), "small.enc", 1, &serial);
        const Run plain = Deliver(package, work, server.address(), "large.bin", 0, &serial);
        const Run sealed = Deliver(package, work, server.address(), "large.enc", 1, &serial);
        // The same plain patch checked against its SHA256 key while sent.
        const Run hashed = Deliver(package, work, server.address(), "large.bin", 0, &serial,
                                   "SHA256=" + FileSha256(package / "patches/large.bin") + "\r\n");

        double socketSeconds = 0;
        for (int round = 0; round < kRounds; ++round) {
            const double s = SocketCopySeconds(package / "patches/large.bin", root / "copy.bin");
            socketSeconds = round == 0 ? s : std::min(socketSeconds, s);
        }
        const double rc4 = OpensslRc4BytesPerSecond() / 1e6;

        const double fixed = empty.seconds;
        auto rate = [&](double seconds) {
            return static_cast<double>(bytes) / std::max(seconds, 1e-6) / 1e6;
        };
        const double socketRate = rate(socketSeconds);
        const double plainRate = rate(plain.seconds - fixed);
        const double sealedRate = rate(sealed.seconds - fixed);
        const double sealedBound = std::min(socketRate, rc4);

        std::printf("fixed cost of a run (empty patch)     %8.3f s\n", fixed);
        std::printf("plain socket copy, loopback            %8.1f MB/s\n", socketRate);
        std::printf("openssl RC4 (65,536-byte blocks)       %8.1f MB/s\n", rc4);
        std::printf(
            "orvex-patch, plain patch               %8.1f MB/s  (%.2fx socket)  CPU %.2f s\n",
            plainRate, plainRate / socketRate, plain.cpuSeconds);
        std::printf(
            "orvex-patch, encrypted patch           %8.1f MB/s  (%.2fx min(socket, RC4))  CPU %.2f "
            "s\n",
            sealedRate, sealedRate / sealedBound, sealed.cpuSeconds);
        const double hashedRate = rate(hashed.seconds - fixed);
        std::printf(
            "orvex-patch, plain patch, SHA256 key   %8.1f MB/s  (%.2fx plain)  CPU %.2f s\n",
            hashedRate, hashedRate / plainRate, hashed.cpuSeconds);
        std::printf("peak memory of orvex-patch, plain:     10 MiB %6.1f MiB, %zu MiB %6.1f MiB\n",
                    small.peakKiB / 1024.0, mib, plain.peakKiB / 1024.0);
        std::printf("peak memory of orvex-patch, encrypted: 10 MiB %6.1f MiB, %zu MiB %6.1f MiB\n",
                    smallSealed.peakKiB / 1024.0, mib, sealed.peakKiB / 1024.0);
        const bool memoryOk = std::abs(plain.peakKiB - small.peakKiB) <= 2048 &&
                              std::abs(sealed.peakKiB - smallSealed.peakKiB) <= 2048;
        std::printf(
            "aims: plain >= 0.70 socket %s; encrypted >= 0.70 min(socket, RC4) %s; "
            "peak memory within 2 MiB %s\n",
            plainRate >= 0.7 * socketRate ? "met" : "MISSED",
            sealedRate >= 0.7 * sealedBound ? "met" : "MISSED", memoryOk ? "met" : "MISSED");
        std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
