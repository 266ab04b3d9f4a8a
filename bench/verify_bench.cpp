// Verification benchmark: what checking a signed package of N MiB (default
// 1 GiB) costs, as orvex-pack verify and as the program does it before it
// connects, against sha256sum of the same files.
//
// The package: the built orvex-patch and its parser library, a licence,
// patches.ini and four patch files of N/4 MiB, signed by orvex-pack with
// certificates the openssl command line makes (a root CA and a code-signing
// certificate). Each round runs, in this order, with the files in the page
// cache (a first pass reads them all):
//
//   - sha256sum of every file of the package (the floor a user knows);
//   - openssl dgst -sha256 of the same files (the library the check uses);
//   - orvex-pack verify PKG --keyring root.pem;
//   - orvex-patch -noui -u admin -t 0 -keyring root.pem in the package: it
//     verifies, reads the catalogue and stops for want of a host;
//   - the same run without a keyring; the difference is the check.
//
// Figures are medians over the rounds with their min-max; ratios are taken
// round by round. Wall seconds and CPU seconds (of the child, wait4).
//
//   verify_bench [--mib N] [--rounds R]      (defaults 1024 and 5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// The parent's environment, which Run copies and filters for each child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

// One child's cost: wall seconds from spawn to reap, user plus system CPU seconds from wait4, and
// the exit status. code stays -1 when the spawn fails, the wait fails, or the child does not exit
// normally, as when a signal kills it.
struct Timing {
    double wall = 0;
    double cpu = 0;
    int code = -1;
};

// Runs argv (argv[0] found on PATH) in cwd with stdout and stderr to files
// there; the environment without ORVEX_KEYRING and without a display.
Timing Run(const std::vector<std::string>& args, const std::string& cwd) {
    // posix_spawnp wants writable char pointers, so the arguments are copied into strings that
    // outlive the spawn.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ORVEX_KEYRING=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0 &&
            entry.rfind("WAYLAND_DISPLAY=", 0) != 0) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order: the chdir happens first, so out.txt and err.txt are created
    // inside cwd. Each run truncates them, leaving only the latest run's output.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Timing timing;
    pid_t pid = -1;
    const auto start = Clock::now();
    // PATH is searched only when argv[0] has no slash; paths such as pkg + /orvex-patch are used
    // as given. A failed spawn returns code -1 and zero times.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return timing;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // wait4 gives the resource use of this child alone, so earlier children do not add to its CPU
    // figure.
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
        timing.code = WEXITSTATUS(status);
    }
    timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Seconds and microseconds are summed separately: 1 s 700000 us user plus 0 s 400000 us system
    // gives 1 + 1.1 = 2.1 s.
    timing.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return timing;
}

// The whole file as bytes. A missing file gives an empty string, so absent logs add nothing to the
// messages below.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Prints the reason to stderr only when ok is false, and returns ok so the call can sit inside an
// if.
bool Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
    }
    return ok;
}

// Writes mib blocks of 1 MiB (1 << 17 words of 8 bytes) of xorshift output. Each seed starts a
// different sequence, so the four patch files differ in content.
void WritePattern(const std::string& path, size_t mib, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t m = 0; m < mib; ++m) {
        for (uint64_t& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
    }
}

struct Summary {
    double median, low, high;
};

// Takes the values by copy so it can sort them, and needs at least one; main's rounds >= 1 ensures
// that. {3, 1, 4, 2} sorts to 1 2 3 4, so n = 4, the median is (2 + 3) / 2 = 2.5 and the range is
// 1-4.
Summary Summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

void Print(const char* label, const std::vector<double>& values, const char* unit,
           int decimals = 2) {
    const Summary s = Summarise(values);
    // The label is padded to 46 columns; decimals sets the precision of the median and of both
    // bounds.
    std::printf("  %-46s %.*f (%.*f-%.*f) %s\n", label, decimals, s.median, decimals, s.low,
                decimals, s.high, unit);
}

// The first field of /proc/loadavg, the one-minute load average; it stays 0 when the file cannot
// be read.
double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

int Bench(size_t mib, int rounds) {
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern must be a writable array;
    // afterwards it holds the folder's name.
    char pattern[] = "/tmp/orvex-verify-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        // Check(false, ...) returns false, so this line always returns 1.
        return Check(false, "no temporary folder") ? 0 : 1;
    }
    const std::string root = pattern;
    const std::string pki = root + "/pki";
    const std::string pkg = root + "/pkg";
    const std::string work = root + "/work";
    fs::create_directories(pki);
    fs::create_directories(pkg + "/patches");
    fs::create_directories(work);

    // The certificates.
    std::ofstream(pki + "/signer.ext")
        << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=codeSigning\n";
    // Three openssl steps joined by &&, so one failure skips the rest. They make a self-signed
    // P-256 root allowed to sign certificates, then a signer key and request, then the signer
    // certificate issued by that root with the code-signing extensions from signer.ext.
    bool ok =
        Run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-noenc",
             "-keyout",
             "root.key",
             "-out",
             "root.pem",
             "-days",
             "2",
             "-subj",
             "/CN=Bench Root",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign"},
            pki)
                .code == 0 &&
        Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-noenc", "-keyout", "signer.key", "-out", "signer.csr", "-subj", "/CN=Bench Signer"},
            pki)
                .code == 0 &&
        Run({"openssl", "x509", "-req", "-in", "signer.csr", "-CA", "root.pem", "-CAkey",
             "root.key", "-CAcreateserial", "-days", "2", "-extfile", "signer.ext", "-out",
             "signer.pem"},
            pki)
                .code == 0;
    if (!Check(ok, "openssl could not make the certificates (" + pki + ")")) {
        return 1;
    }

    // The package.
    fs::copy_file(ORVEX_PATCH_BINARY, pkg + "/orvex-patch");
    // String literals are joined at compile time, so ORVEX_XERCES_SONAME must expand to a string
    // literal.
    fs::copy_file(ORVEX_XERCES_PATH, pkg + "/" ORVEX_XERCES_SONAME);
    std::ofstream(pkg + "/license.txt") << "Benchmark licence.\n";
    std::string list = "[Patches]\r\n";
    std::string sections;
    // Builds patches.ini with CRLF line ends. For i = 1 it adds Patch1=1-BENCH under [Patches],
    // and a [1-BENCH] section holding PatchFile=patches\1-BENCH.bin and ShortDescription=1-BENCH.
    for (int i = 1; i <= 4; ++i) {
        const std::string id = std::to_string(i) + "-BENCH";
        list += "Patch" + std::to_string(i) + "=" + id + "\r\n";
        sections.append("[").append(id).append("]\r\nPatchFile=patches\\").append(id);
        sections.append(".bin\r\nShortDescription=").append(id).append("\r\n");
        std::string file = pkg + "/patches/";
        file.append(id).append(".bin");
        // mib / 4 rounds down, so --mib 10 gives four files of 2 MiB each; the report therefore
        // prints the bytes it measured, not mib.
        WritePattern(file, mib / 4, static_cast<uint32_t>(i));
    }
    std::ofstream(pkg + "/patches.ini") << list << sections;
    ok = Run({ORVEX_PACK_BINARY, "sign", pkg, "--key", pki + "/signer.key", "--cert",
              pki + "/signer.pem"},
             work)
             .code == 0;
    // err.txt in work still holds the sign run's output, since no earlier run used work.
    if (!Check(ok, "orvex-pack sign failed: " + ReadText(work + "/err.txt"))) {
        return 1;
    }
    std::vector<std::string> files;
    double bytes = 0;
    // Hashes every regular file under pkg except MANIFEST and MANIFEST.cms. bytes adds up their
    // sizes, the binary and library included, and every throughput figure divides by it.
    for (const auto& entry : fs::recursive_directory_iterator(pkg)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "MANIFEST" && name != "MANIFEST.cms") {
            files.push_back(entry.path().string());
            bytes += static_cast<double>(entry.file_size());
        }
    }
    // Sorted so that sha256sum and openssl dgst get the same files in the same order in every
    // round.
    std::sort(files.begin(), files.end());

    auto withFiles = [&](std::vector<std::string> command) {
        command.insert(command.end(), files.begin(), files.end());
        return command;
    };
    const std::vector<std::string> sha256sum = withFiles({"sha256sum"});
    const std::vector<std::string> dgst = withFiles({"openssl", "dgst", "-sha256"});
    const std::vector<std::string> verify = {ORVEX_PACK_BINARY, "verify", pkg, "--keyring",
                                             pki + "/root.pem"};
    const std::vector<std::string> program = {
        pkg + "/orvex-patch", "-noui", "-u", "admin", "-t", "0", "-keyring", pki + "/root.pem"};
    const std::vector<std::string> unchecked = {
        pkg + "/orvex-patch", "-noui", "-u", "admin", "-t", "0"};

    // Everything once, into the page cache, and each run checked.
    ok = Run(sha256sum, work).code == 0 && Run(verify, work).code == 0;
    const Timing first = Run(program, work);
    // Exit status 4 is what every timed orvex-patch run below is held to. The zirorodeverozo.log
    // in work must also contain "VerifyPackage: <pkg>/ verified".
    ok = ok && first.code == 4 &&
         ReadText(work + "/zirorodeverozo.log").find("VerifyPackage: " + pkg + "/ verified") !=
             std::string::npos;
    if (!Check(ok, "the package does not verify: " + ReadText(work + "/zirorodeverozo.log") +
                       ReadText(work + "/out.txt") + ReadText(work + "/err.txt"))) {
        return 1;
    }

    std::map<std::string, std::vector<double>> wall, cpu, ratio;
    std::vector<double> loads;
    for (int round = 0; round < rounds; ++round) {
        loads.push_back(LoadAverage());
        const Timing sums = Run(sha256sum, work);
        const Timing digest = Run(dgst, work);
        const Timing checked = Run(verify, work);
        const Timing withKeyring = Run(program, work);
        // Same order in every round; the runs with and without keyring come back to back, and
        // their difference is taken as the check.
        const Timing without = Run(unchecked, work);
        if (!Check(sums.code == 0 && digest.code == 0 && checked.code == 0 &&
                       withKeyring.code == 4 && without.code == 4,
                   "a run failed in round " + std::to_string(round + 1))) {
            return 1;
        }
        // A 3.1 s run with the keyring and a 0.4 s run without give 2.7 s for the check.
        const double programCheck = withKeyring.wall - without.wall;
        wall["sha256sum"].push_back(sums.wall);
        wall["openssl dgst"].push_back(digest.wall);
        wall["verify"].push_back(checked.wall);
        wall["program"].push_back(programCheck);
        cpu["sha256sum"].push_back(sums.cpu);
        cpu["verify"].push_back(checked.cpu);
        cpu["program"].push_back(withKeyring.cpu - without.cpu);
        // The ratio is taken within the round before summarising: verify at 2.0 s against
        // sha256sum at 1.6 s gives 1.25 for that round.
        ratio["verify"].push_back(checked.wall / sums.wall);
        ratio["program"].push_back(programCheck / sums.wall);
        ratio["dgst"].push_back(digest.wall / sums.wall);
    }

    auto rate = [&](const std::vector<double>& seconds) {
        std::vector<double> out;
        out.reserve(seconds.size());
        for (double s : seconds) {
            // MiB per second over the whole package: 1024 MiB in 2 s gives 512 MiB/s.
            out.push_back(bytes / kMiB / s);
        }
        return out;
    };
    const Summary load = Summarise(loads);
    std::printf(
        "verify_bench: signed package of %.0f MiB in %zu files, %d rounds, load %.1f "
        "(%.1f-%.1f)\n",
        bytes / kMiB, files.size(), rounds, load.median, load.low, load.high);
    std::printf("wall seconds\n");
    Print("sha256sum of every file", wall["sha256sum"], "s");
    Print("openssl dgst -sha256 of every file", wall["openssl dgst"], "s");
    Print("orvex-pack verify", wall["verify"], "s");
    Print("orvex-patch: run with keyring less run without", wall["program"], "s");
    std::printf("throughput, MiB/s\n");
    Print("sha256sum", rate(wall["sha256sum"]), "MiB/s", 0);
    Print("orvex-pack verify", rate(wall["verify"]), "MiB/s", 0);
    Print("orvex-patch's check", rate(wall["program"]), "MiB/s", 0);
    std::printf("CPU seconds\n");
    Print("sha256sum", cpu["sha256sum"], "s");
    Print("orvex-pack verify", cpu["verify"], "s");
    Print("orvex-patch's check", cpu["program"], "s");
    std::printf("ratios to sha256sum (per round)\n");
    Print("openssl dgst / sha256sum", ratio["dgst"], "x");
    Print("orvex-pack verify / sha256sum", ratio["verify"], "x");
    Print("orvex-patch's check / sha256sum", ratio["program"], "x");

    // Reached only after every round succeeded, since the early returns leave root in place. The
    // error_code overload keeps a failed removal from throwing.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 1024;
    int rounds = 5;
    // Options are read in pairs: an unknown flag skips its value, and a lone final word is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) {
            mib = static_cast<size_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    // Values that are not numbers parse to 0 and fail here. mib >= 4 keeps each of the four patch
    // files at 1 MiB or more.
    if (mib < 4 || rounds < 1) {
        std::fprintf(stderr, "usage: verify_bench [--mib N (>= 4)] [--rounds R]\n");
        return 2;
    }
    return Bench(mib, rounds);
}
