/*
 * Helpers shared by the orvex-pack tests. RunCommand forks and execs a program with a merged
 * environment, sends its output to files in a Scratch of its own, polls it against a real-time
 * bound and kills its whole process group when the bound runs out. Pack runs the built orvex-pack
 * through it, and SchemaViolations runs a Python validator the same way. Scratch wraps a temporary
 * folder and reads and writes files by relative path, making parent folders on write. Pattern,
 * Lines and LineOf make test bytes and split tool output, and SamplePackage lays out a three-patch
 * source tree and its manifest inside a Scratch.
 */
#include "tests/pack/pack_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

// The child's environment is built from this one, with the caller's entries overriding it.
extern char** environ;

namespace pack_test {

namespace {

// Returns the name part of a "NAME=value" entry, e.g. "PATH=/bin" gives "PATH"; an entry without
// '=' gives the whole string as its name.
std::string NameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

ToolRun RunCommand(const std::vector<std::string>& argvIn, const std::vector<std::string>& envIn,
                   const std::string& cwd, int timeoutSeconds) {
    // Returned as is on fork failure, so code stays -1 and out and err stay empty.
    ToolRun run;
    // The capture files live in a private folder that is removed on return, after their contents
    // have been read into run.
    Scratch capture;
    const std::string outPath = capture.Path("out");
    const std::string errPath = capture.Path("err");
    // Copied because execve wants non-const char*; argv points into args, so args must outlive
    // execve. Everything is built before fork, so the child only makes system calls.
    std::vector<std::string> args = argvIn;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // Drops each inherited entry whose name some override also sets, then appends the overrides.
    // With TMPDIR=/tmp inherited and {"TMPDIR=/s/tmp"} given, only the latter reaches the child;
    // "DISPLAY=" keeps the name with an empty value rather than removing it.
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& extra : envIn) {
            replaced = replaced || NameOf(extra) == NameOf(*e);
        }
        if (!replaced) {
            env.emplace_back(*e);
        }
    }
    env.insert(env.end(), envIn.begin(), envIn.end());
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    // The child joins a group of its own (the parent sets it too, whichever runs first), so a
    // timeout can kill anything it starts. Stdin comes from /dev/null so that no tool waits for
    // input.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 when the redirections or the chdir fail and 127 when execve fails; the test sees
        // both as ordinary exit codes.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    // Real time on purpose: the child does not follow a fake clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        // WNOHANG polling every 10 ms lets the loop also watch the deadline.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        // A waitpid error is handled like an expired deadline.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            // kill(-pid) reaches the whole process group, so a server the tool started dies too.
            // The blocking waitpid then reaps the child.
            ADD_FAILURE() << argvIn[0] << " did not end within " << timeoutSeconds << " s";
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // Marks the run as killed, so code stays -1 below.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal also leaves code at -1.
    if (status != -1 && WIFEXITED(status)) {
        run.code = WEXITSTATUS(status);
    }
    // Read even after a timeout, so a failure message can show what the tool had printed.
    orvex_pack::ReadWholeFile(outPath, &run.out);
    orvex_pack::ReadWholeFile(errPath, &run.err);
    return run;
}

ToolRun Pack(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {ORVEX_PACK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, env);
}

// The XXXXXX suffix is the template for a unique folder name under the temporary base; an empty
// path means creation failed.
Scratch::Scratch() : folder_(orvex_pack::JoinPath(orvex_pack::TempBase(), "pack-test-XXXXXX")) {
    if (folder_.path().empty()) {
        ADD_FAILURE() << "cannot make a scratch folder";
    }
}

std::string Scratch::Path(const std::string& relative) const {
    return orvex_pack::JoinPath(root(), relative);
}

// A failed ASSERT returns from Write alone: the calling test is marked failed but keeps running.
void Scratch::Write(const std::string& relative, const std::string& bytes) const {
    std::string error;
    const std::string path = Path(relative);
    ASSERT_TRUE(orvex_pack::MakeDirectories(orvex_pack::ParentOf(path), &error)) << error;
    ASSERT_TRUE(orvex_pack::WriteNewFile(path, bytes, 0644, &error)) << error;
}

std::string Scratch::Read(const std::string& relative) const {
    std::string bytes;
    orvex_pack::ReadWholeFile(Path(relative), &bytes);
    return bytes;
}

// xorshift32 with shifts 13, 17 and 5, keeping each state's low byte. It is deterministic, so
// Pattern(n, s) is a prefix of Pattern(m, s) for n < m.
std::string Pattern(size_t length, int seed) {
    std::string bytes(length, '\0');
    uint32_t state = 2463534242u + static_cast<uint32_t>(seed);
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

// A CR is dropped wherever it appears, not only before LF. Empty lines in the middle are kept, but
// an empty tail after the last LF is not: "a\r\n\nb" gives {"a", "", "b"}, and "a\n" gives {"a"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

int LineOf(const std::string& text, const std::string& wanted) {
    const std::vector<std::string> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == wanted) {
            return static_cast<int>(i + 1);
        }
    }
    return 0;
}

// extraManifest is spliced in right after the "license" entry and before "patches", so a non-empty
// value must end with a comma. Patch 3-C depends on 1-AAA, which is not part of the package.
SamplePackage::SamplePackage(const Scratch& scratch, const std::string& extraManifest) {
    plainA = Pattern(3000, 1);
    plainB = Pattern(70001, 2);
    plainC = Pattern(10, 3);
    scratch.Write("src/a.bin", plainA);
    scratch.Write("src/b.plain", plainB);
    scratch.Write("src/c.bin", plainC);
    scratch.Write("src/license.txt", "Sample licence.\n");
    manifest = scratch.Path("src/manifest.json");
    scratch.Write("src/manifest.json", R"({
      "product": "FAMILY-X1", "system": "2.0-15", "default_action": "Restart",
      "license": "license.txt",)" + extraManifest +
                                           R"(
      "patches": [
        {"id": "1-A", "file": "a.bin", "package_file": "patches/1-A.bin",
         "short_description": "A", "compatibility": {"PCFileName": ["X100"]}},
        {"id": "2-B", "file": "b.plain", "package_file": "patches/2-B.bin", "encrypt": true,
         "short_description": "B"},
        {"id": "3-C", "file": "c.bin", "package_file": "patches/3-C.bin",
         "short_description": "C", "dependencies": ["1-AAA"]}
      ]
    })");
}

// The JSON goes through a file because the validator takes paths. Any non-zero status counts as a
// violation and carries the validator's full output.
std::string SchemaViolations(const std::string& schema, const std::string& jsonText) {
    Scratch scratch;
    scratch.Write("out.json", jsonText);
    const ToolRun run =
        RunCommand({ORVEX_PYTHON, ORVEX_SOURCE_DIR "/tests/support/validate_report.py",
                    ORVEX_SOURCE_DIR "/doc/" + schema, scratch.Path("out.json")});
    return run.code == 0 ? std::string()
                         : "status " + std::to_string(run.code) + ": " + run.out + run.err;
}

}  // namespace pack_test
