// What lint and build report: one line per finding,
// "path:line: error|warning: text" (line 0: the file as a whole).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex_pack {

enum class Severity { kError, kWarning };

struct Finding {
    std::string path;
    int line = 0;  // below 0: no line at all ("path: error: text")
    Severity severity = Severity::kError;
    std::string text;
};

// One line, control bytes shown as \xNN.
// One line, control bytes shown as \xNN.
std::string FormatFinding(const Finding& finding);
bool HasErrors(const std::vector<Finding>& findings);
// Prints every finding on standard output, one per line.
void PrintFindings(const std::vector<Finding>& findings);
// The findings as doc/orvex-pack-lint.schema.json's "findings": file, line
// (null for none), severity, text.
nlohmann::json FindingsJson(const std::vector<Finding>& findings);

}  // namespace orvex_pack
