/*
 * Builds a throwaway package folder and working directory under the system temporary directory,
 * copies the program, the wizard module (when built) and the parser library into the package, and
 * runs the program as a child process whose output is captured in files. The constructor sets ok_
 * only after every copy has succeeded, and Run returns an empty ProgramRun while ok_ is false.
 * Each Run removes the previous log, forks into a new process group with stdio redirected, and
 * polls for the exit until a steady-clock deadline, killing the whole group when the deadline
 * passes. The destructor gives the work folder back its owner permissions before removing
 * everything under root_.
 */
#include "tests/support/package_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

// The inherited environment, which Run filters and copies into the child's envp.
extern char** environ;

namespace orvex_test {

namespace fs = std::filesystem;

namespace {

// The file name the program gets inside the package; programPath joins it to folder_.
constexpr const char* kProgramName = "orvex-patch";
// The log the program writes in its working directory; Run removes it before each run and reads it
// afterwards.
constexpr const char* kLogName = "zirorodeverozo.log";

}  // namespace

// Binary mode keeps CR LF bytes as they are; a missing file and an empty file both give "", so Run
// reports the log's existence separately.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

PackageFixture::PackageFixture() {
    // mkdtemp rewrites the trailing XXXXXX in place, so on success pattern holds the created
    // directory's path.
    std::string pattern = (fs::temp_directory_path() / "orvex-package-XXXXXX").string();
    // On failure root_ stays empty, so the destructor removes nothing and ok_ stays false.
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
        return;
    }
    root_ = pattern;
    // Both paths end in "/" so that relative names and kLogName can be appended directly.
    folder_ = root_ + "/package/";
    workDir_ = root_ + "/work/";
    std::error_code ec;
    // Errors from create_directories are not checked here; copy_file resets ec, so a missing
    // folder shows up as the copy failure below.
    fs::create_directories(folder_, ec);
    fs::create_directories(workDir_, ec);
    fs::copy_file(ORVEX_PATCH_BINARY, programPath(), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        ADD_FAILURE() << "cannot copy " << ORVEX_PATCH_BINARY << ": " << ec.message();
        return;
    }
#ifdef ORVEX_WIZARD_MODULE_BINARY
    // A package holds the wizard beside the program, as orvex-pack builds it.
    fs::copy_file(ORVEX_WIZARD_MODULE_BINARY,
                  folder_ + fs::path(ORVEX_WIZARD_MODULE_BINARY).filename().string(),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
        ADD_FAILURE() << "cannot copy " << ORVEX_WIZARD_MODULE_BINARY << ": " << ec.message();
        return;
    }
#endif
    // Follows the symbolic link of the installed library: the package holds a file.
    fs::copy_file(ORVEX_XERCES_PATH, folder_ + ORVEX_XERCES_SONAME,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
        ADD_FAILURE() << "cannot copy " << ORVEX_XERCES_PATH << ": " << ec.message();
        return;
    }
    // Reached only when every copy succeeded; Run refuses to start the program otherwise.
    ok_ = true;
}

PackageFixture::~PackageFixture() {
    // An empty root_ means mkdtemp failed and there is nothing to remove.
    if (!root_.empty()) {
        std::error_code ec;
        // remove_all cannot delete entries inside a folder that lacks owner write and search
        // permission, so these are added back first.
        fs::permissions(workDir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
}

std::string PackageFixture::programPath() const {
    return folder_ + kProgramName;
}

// An existing file is truncated; a failure to open also leaves the stream failed, so it is
// reported by the check below.
void PackageFixture::WriteFile(const std::string& relativePath, const std::string& bytes) const {
    const fs::path path = folder_ + relativePath;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

void PackageFixture::CopyFile(const std::string& source, const std::string& relativePath) const {
    const fs::path path = folder_ + relativePath;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // An existing file at the destination is overwritten.
    fs::copy_file(source, path, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        ADD_FAILURE() << "cannot copy " << source << ": " << ec.message();
    }
}

// A missing file is not an error: the error code is ignored.
void PackageFixture::RemoveFile(const std::string& relativePath) const {
    std::error_code ec;
    fs::remove(folder_ + relativePath, ec);
}

ProgramRun PackageFixture::Run(const std::vector<std::string>& args, int timeoutSeconds,
                               const std::vector<std::string>& extraEnv) const {
    ProgramRun run;
    // A failed setup gives exitCode -1, timedOut false and empty output.
    if (!ok_) {
        return run;
    }
    const std::string logPath = workDir_ + kLogName;
    // The captured output lives under root_, outside the program's working directory.
    const std::string outPath = root_ + "/stdout";
    const std::string errPath = root_ + "/stderr";
    std::error_code ec;
    // Removing the old log makes logExists describe this run only.
    fs::remove(logPath, ec);

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    const std::string program = programPath();
    // argv[0] is the full program path; argStrings keeps the bytes alive until execve, since argv
    // only points into it.
    std::vector<std::string> argStrings;
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (std::string& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // An extra entry replaces the inherited one of its name: the program
    // would read whichever comes first.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so "LANG=" does not match an extra "LANGUAGE=..."; e.g.
        // inherited "LANG=C" with extra "LANG=en" drops the inherited entry. An entry with no '='
        // gives find npos, npos + 1 = 0, an empty name that every extra entry matches.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced =
            std::any_of(extraEnv.begin(), extraEnv.end(),
                        [&](const std::string& x) { return x.compare(0, name.size(), name) == 0; });
        if (!replaced) {
            envStrings.push_back(entry);
        }
    }
    // Extra entries go after the kept inherited ones.
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (std::string& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (pid == 0) {
        // The child leads its own process group, so kill(-pid) also reaches whatever it starts.
        setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit code 126 marks a failed redirection or chdir, and 127 a failed execve, both before
        // the program ever ran.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(workDir_.c_str()) != 0) {
            _exit(126);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);  // either side may win the race; both ask the same

    // Real time on purpose: a test may have a fake clock installed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child is still running, which falls through to the deadline
        // check.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0) {
            ADD_FAILURE() << "waitpid failed";
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timedOut = true;
            // The group kill reaches descendants; the direct kill covers the child as well.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            // The blocking wait reaps the child, so status then reports SIGKILL and signal is set
            // as well as timedOut.
            waitpid(pid, &status, 0);
            break;
        }
        // The 10 ms poll means a run can outlive timeoutSeconds by about one poll before it is
        // killed.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A normal exit leaves signal 0; a death by signal leaves exitCode -1.
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    run.out = ReadWholeFile(outPath);
    run.err = ReadWholeFile(errPath);
    run.logExists = fs::exists(logPath, ec);
    run.log = ReadWholeFile(logPath);
    return run;
}

}  // namespace orvex_test
