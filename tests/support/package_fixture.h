// End-to-end runs of the real orvex-patch in a temporary package folder.
//
//   PackageFixture package;  // folder with program, wizard module, parser library
//   package.WriteFile("patches.ini", "[Patches]\nPatch1=A\n...");
//   package.CopyFile("/some/file.bin", "patches/A.bin");
//   ProgramRun run = package.Run({"-noui", "-u", "admin", "-t", "0"});
//   EXPECT_EQ(run.exitCode, 1);
//   EXPECT_EQ(run.log, "ReadPatchInfo:INI file path ...\r\n...");
//
// The program runs from a separate temporary working directory (where its log
// lands), with stdin from /dev/null, in its own process group, and is killed
// (with everything it started) when it outlives the time bound. Both folders
// are removed when the fixture goes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex_test {

struct ProgramRun {
    int exitCode = -1;      // exit status; -1 when it did not exit normally
    bool timedOut = false;  // killed after the time bound
    int signal = 0;         // the signal that ended it, if any
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    bool logExists = false;
    std::string log;  // exact bytes of zirorodeverozo.log (CR LF line ends)
};

class PackageFixture {
public:
    // Creates the package folder holding orvex-patch, its wizard module (in a
    // build with the wizard) and the parser library (under its soname), and
    // an empty working directory. Failures end the
    // test through a GoogleTest assertion; check ok() if that matters.
    PackageFixture();
    ~PackageFixture();
    PackageFixture(const PackageFixture&) = delete;
    PackageFixture& operator=(const PackageFixture&) = delete;

    bool ok() const { return ok_; }
    // The package folder, ending with "/".
    const std::string& folder() const { return folder_; }
    // The working directory the program runs in, ending with "/".
    const std::string& workDir() const { return workDir_; }
    // Full path of the program copy inside the package.
    std::string programPath() const;

    // Writes bytes to folder() + relativePath, making sub-folders as needed.
    void WriteFile(const std::string& relativePath, const std::string& bytes) const;
    // Copies a file into the package under relativePath.
    void CopyFile(const std::string& source, const std::string& relativePath) const;
    // Removes a file from the package (for example the parser library).
    void RemoveFile(const std::string& relativePath) const;

    // Runs the program with these arguments (argv[1..]) and extra environment
    // entries ("NAME=value", each replacing an inherited NAME), waiting at most timeoutSeconds. The
    // previous run's log is removed first.
    ProgramRun Run(const std::vector<std::string>& args, int timeoutSeconds = 30,
                   const std::vector<std::string>& extraEnv = {}) const;

private:
    bool ok_ = false;
    std::string root_;  // holds package/, work/ and the captured output
    std::string folder_;
    std::string workDir_;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace orvex_test
