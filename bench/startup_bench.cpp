// Start-up of a silent run: how many shared objects it loads, its peak
// memory, and the wall time of a whole 10 KiB silent delivery to orvexd on
// loopback, for several builds of orvex-patch side by side:
//
//   startup_bench [--rounds R] [NAME=PROGRAM ...]
//
// Without programs it compares the program as built (no Qt: the wizard is a
// module) with the same program linking Qt, as it did before. Each program
// runs from a package folder of its own (the program and the parser library)
// against one orvexd; every round runs each program once, the order rotated
// from round to round. Figures: median (min-max) over the rounds; the ratio
// to the first program is taken round by round. The shared objects are
// counted once per program, in a run of its own with the loader's trace on
// (LD_DEBUG=files), which the timed runs do not have.
#include <fcntl.h>
#include <signal.h>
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
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

#ifndef ORVEXD_BINARY
// Used both as the path that execl runs and as the child's argv[0]; execl does not search PATH, so
// this bare default name is looked up relative to the current directory.
#define ORVEXD_BINARY "orvexd"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Size of the payload in every delivery; the report header in main states "10 KiB" in its own
// text.
constexpr size_t kTinyBytes = 10 * 1024;

// The single orvexd gets this profile; Deliver's patches.ini repeats the product name FAMILY-X1,
// the version pair 2.0 and 15, the X100 file name and the admin/bench login given here.
constexpr char kProfile[] = R"({
  "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
  "users": [{"name": "admin", "password": "bench", "groups": ["Administrators"]}],
  "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
  "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
  "files": {"/not-scsi0/persist/patchInfo": "", "/not-scsi0/persist/product.name": "FAMILY-X1"},
  "logicalPrinters": [{"name": "B_print"}],
  "processing": [{"status": "done printing", "seconds": 0}]
})";

// Every error path ends here with status 1, so callers never see a return.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
    std::exit(1);
}

// Binary mode keeps the CRLF line ends of patches.ini byte for byte; an open or write failure is
// fatal.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        Fail("cannot write " + path.string());
    }
}

// Reads the first field of /proc/loadavg, the one-minute load average; if the file cannot be read
// the result stays 0.
double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

// Takes the values by copy because it sorts them; an even count averages the two middle values,
// e.g. {4,1,3,2} sorts to {1,2,3,4} giving median 2.5, min 1, max 4; an empty list gives all
// zeros.
Spread SpreadOf(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    return {median, values.front(), values.back()};
}

std::string Show(const std::vector<double>& values, const char* format) {
    const Spread s = SpreadOf(values);
    char text[96];
    std::string f = std::string(format) + " (" + format + "-" + format + ")";
    std::snprintf(text, sizeof text, f.c_str(), s.median, s.min, s.max);
    return text;
}

// One orvexd child for the whole benchmark: the constructor blocks until the server prints its
// listening line, and the destructor sends SIGTERM and reaps it.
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
        // In the child, stdout becomes the pipe's write end so the parent can read the listening
        // line, stderr goes to orvexd.err in the server folder, and both original pipe ends are
        // closed; _exit(127) after a failed exec skips the parent's exit handlers.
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
        // The parent closed its write end just above, so if orvexd exits without printing, fgets
        // sees end of file and the benchmark fails instead of waiting.
        FILE* in = ::fdopen(fds[0], "r");
        char line[256] = {};
        if (in == nullptr || std::fgets(line, sizeof line, in) == nullptr) {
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
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Copying is disabled so that no two objects signal and wait for the same pid.
    Orvexd(const Orvexd&) = delete;
    Orvexd& operator=(const Orvexd&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// One timed delivery: wall seconds from just before fork until the child is reaped, and the
// child's peak resident memory.
struct Run {
    double seconds = 0;
    double peakMiB = 0;
};

// One program in a package folder of its own.
class Candidate {
public:
    // Each candidate gets root/package holding the program under the name orvex-patch, the parser
    // library under its soname and patches/tiny.bin, plus root/work as the child's working
    // directory; copy_file throws if a target already exists, so root must be fresh.
    Candidate(std::string name, const fs::path& program, const fs::path& root)
        : name_(std::move(name)), dir_(root / "package"), work_(root / "work") {
        fs::create_directories(dir_ / "patches");
        fs::create_directories(work_);
        fs::copy_file(program, dir_ / "orvex-patch");
        fs::copy_file(ORVEX_XERCES_PATH, dir_ / ORVEX_XERCES_SONAME);
        // Byte i is the low eight bits of i * 131 + 7: 7, 138, then 13 (269 minus 256), so the
        // payload is not a run of zeros.
        std::string bytes(kTinyBytes, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 131 + 7);
        }
        WriteText(dir_ / "patches" / "tiny.bin", bytes);
    }
    const std::string& name() const { return name_; }

    Run Deliver(const std::string& address, const std::vector<std::string>& environment = {}) {
        // Each call on this candidate writes a new patch ID from serial_ (9-START0, 9-START1,
        // ...); other candidates count through the same IDs.
        const std::string id = "9-START" + std::to_string(serial_++);
        WriteText(dir_ / "patches.ini",
                  "[Patches]\r\nPatch1=" + id + "\r\n[" + id +
                      "]\r\nProductID=FAMILY-X1\r\nOXRSystem=2.0-15\r\nPatchFile=patches\\tiny.bin"
                      "\r\nShortDescription=startup\r\nEncryptionOn=0\r\nPCFileName1=\"X100\"\r\n");
        std::string program = (dir_ / "orvex-patch").string();
        std::vector<std::string> words = {program, "-noui", "-h", address,
                                          "-u",    "admin", "-w", "bench"};
        // Both pointer arrays point into strings held by words and variables, which are not
        // changed afterwards, so the pointers stay valid through execve; each array ends with the
        // nullptr that execve requires.
        std::vector<char*> args;
        args.reserve(words.size() + 1);
        for (std::string& w : words) {
            args.push_back(w.data());
        }
        args.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            variables.emplace_back(*e);
        }
        // The extra variables are appended after a full copy of the inherited environment.
        variables.insert(variables.end(), environment.begin(), environment.end());
        std::vector<char*> env;
        env.reserve(variables.size() + 1);
        for (std::string& v : variables) {
            env.push_back(v.data());
        }
        env.push_back(nullptr);
        // Timing starts before fork, so the figure covers fork, exec, loading and the whole
        // delivery up to the reap.
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child runs in work_, so files it writes to its working directory, such as the
            // zirorodeverozo.log named below, land there; a failed chdir exits 127 and so counts
            // as a failed delivery.
            if (::chdir(work_.c_str()) != 0) {
                ::_exit(127);
            }
            // All three standard streams go to /dev/null, so the child's output never mixes with
            // the report.
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            ::execve(program.c_str(), args.data(), env.data());
            ::_exit(127);
        }
        int status = 0;
        // wait4 also returns the child's resource usage; on Linux ru_maxrss is in KiB, so 20480
        // becomes 20.0 MiB.
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        Run run;
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
        // An abnormal end or any nonzero exit, including the 127 from a failed chdir or exec,
        // stops the whole benchmark.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Fail(name_ + ": the delivery failed (log in " +
                 (work_ / "zirorodeverozo.log").string() + ")");
        }
        return run;
    }

    // Shared objects the loader maps for one run (dlopen included).
    int SharedObjects(const std::string& address) {
        // The loader appends the process ID to the LD_DEBUG_OUTPUT path, which is why the loop
        // below matches file names by prefix and catches traces from any process the run starts.
        const fs::path trace = work_ / "loader-trace";
        Deliver(address, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace.string()});
        int count = 0;
        for (const auto& entry : fs::directory_iterator(work_)) {
            if (entry.path().filename().string().rfind("loader-trace", 0) != 0) {
                continue;
            }
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                // The loader writes one "generating link map" line per object it maps, so counting
                // them over all trace files gives the total; each trace file is removed after it
                // is read.
                count += line.find("generating link map") != std::string::npos ? 1 : 0;
            }
            fs::remove(entry.path());
        }
        return count;
    }

private:
    std::string name_;
    fs::path dir_;
    fs::path work_;
    // Per-candidate counter behind the patch IDs; the warm-up and the traced run each use one
    // number.
    int serial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Eleven rounds by default; --rounds goes through atoi and is raised to at least 1, so "0" or
    // "x" both give one round.
    int rounds = 11;
    std::vector<std::pair<std::string, std::string>> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg.find('=') != std::string::npos && arg[0] != '-') {
            programs.emplace_back(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
        } else {
            std::fprintf(stderr, "usage: startup_bench [--rounds R] [NAME=PROGRAM ...]\n");
            return 2;
        }
    }
    if (programs.empty()) {
        // The default programs come from build-time macros; the Qt-linking build is added only
        // when ORVEX_PATCH_LINKING_QT is defined.
        programs = {{"orvex-patch", ORVEX_PATCH_BINARY}};
#ifdef ORVEX_PATCH_LINKING_QT
        programs.emplace_back("the same, linking Qt", ORVEX_PATCH_LINKING_QT);
#endif
    }

    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array; afterwards it
    // holds the created path.
    char pattern[] = "/tmp/orvex-startup-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        Fail("mkdtemp");
    }
    const fs::path root = pattern;
    std::vector<double> load;
    std::vector<int> objects;
    std::vector<std::vector<Run>> runs(programs.size());
    {
        Orvexd server(root / "server");
        std::vector<Candidate> candidates;
        candidates.reserve(programs.size());
        for (size_t i = 0; i < programs.size(); ++i) {
            // Candidate i works in root/programN with N = i, and its results go to runs[i] and
            // objects[i], the same index as programs.
            candidates.emplace_back(programs[i].first, programs[i].second,
                                    root / ("program" + std::to_string(i)));
        }
        for (Candidate& c : candidates) {
            // Two untimed deliveries per program come before any timed round: this warm-up and the
            // traced one inside SharedObjects.
            c.Deliver(server.address());  // warms the page cache
            objects.push_back(c.SharedObjects(server.address()));
        }
        for (int round = 0; round < rounds; ++round) {
            load.push_back(LoadAverage());
            for (size_t k = 0; k < candidates.size(); ++k) {
                // With three programs, round 0 runs 0,1,2, round 1 runs 1,2,0 and round 2 runs
                // 2,0,1; each runs[i] still gets exactly one entry per round, which keeps the
                // rounds aligned for the ratios.
                const size_t i = (k + static_cast<size_t>(round)) % candidates.size();
                runs[i].push_back(candidates[i].Deliver(server.address()));
            }
        }
    }
    fs::remove_all(root);

    std::printf(
        "startup_bench: a whole 10 KiB silent delivery to orvexd on loopback, %d rounds, "
        "order rotated each round, load %s\n",
        rounds, Show(load, "%.1f").c_str());
    // Column widths match the row format below.
    std::printf("  %-26s %14s %26s %26s\n", "", "shared objects", "peak RSS, MiB", "wall, ms");
    for (size_t i = 0; i < programs.size(); ++i) {
        std::vector<double> wall;
        std::vector<double> peak;
        for (const Run& r : runs[i]) {
            wall.push_back(r.seconds * 1000.0);
            peak.push_back(r.peakMiB);
        }
        std::printf("  %-26s %14d %26s %26s\n", programs[i].first.c_str(), objects[i],
                    Show(peak, "%.1f").c_str(), Show(wall, "%.1f").c_str());
    }
    // Each ratio pairs the same round, first program over program i: 40 ms against 50 ms gives
    // 0.80, so a value below 1 means the first program was faster or smaller in that round.
    for (size_t i = 1; i < programs.size(); ++i) {
        std::vector<double> wall;
        std::vector<double> peak;
        for (size_t r = 0; r < runs[0].size(); ++r) {
            wall.push_back(runs[0][r].seconds / runs[i][r].seconds);
            peak.push_back(runs[0][r].peakMiB / runs[i][r].peakMiB);
        }
        std::printf("  %s / %s, per round: wall %s x, peak RSS %s x\n", programs[0].first.c_str(),
                    programs[i].first.c_str(), Show(wall, "%.2f").c_str(),
                    Show(peak, "%.2f").c_str());
    }
    return 0;
}
