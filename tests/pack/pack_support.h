// Shared by the orvex-pack tests: running the real tools, and small sample
// packages made by the real orvex-pack build.
#pragma once

#include <string>
#include <vector>

#include "tools/pack/files.h"

namespace pack_test {

struct ToolRun {
    int code = -1;  // exit code; -1 when it did not exit (killed after the time bound)
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a path) with extra "NAME=value" entries in its
// environment, in cwd (empty: ours), for at most timeoutSeconds.
ToolRun RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   const std::string& cwd = "", int timeoutSeconds = 120);
// orvex-pack ARGS...
ToolRun Pack(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// A scratch folder of the test, gone with it.
class Scratch {
public:
    Scratch();
    const std::string& root() const { return folder_.path(); }
    std::string Path(const std::string& relative) const;
    void Write(const std::string& relative, const std::string& bytes) const;
    std::string Read(const std::string& relative) const;

private:
    orvex_pack::TempFolder folder_;
};

// Recognisable bytes of a given length.
std::string Pattern(size_t length, int seed);

// The line number (from 1) of the first line of text that equals line
// (ignoring CR); 0 when none.
int LineOf(const std::string& text, const std::string& line);

// Empty when jsonText follows the JSON Schema doc/SCHEMA (a file name),
// else the violations.
std::string SchemaViolations(const std::string& schema, const std::string& jsonText);

// Lines of text, CR dropped.
std::vector<std::string> Lines(const std::string& text);

// A small package of three patches: 1-A plain, 2-B encrypted, 3-C plain,
// for product FAMILY-X1 on code base 2.0-15. Sources under scratch/src.
struct SamplePackage {
    explicit SamplePackage(const Scratch& scratch, const std::string& extraManifest = "");
    std::string manifest;  // its path
    std::string plainA, plainB, plainC;
};

}  // namespace pack_test
