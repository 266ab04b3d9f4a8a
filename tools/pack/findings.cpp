/*
 * Renders findings in three forms: FormatFinding builds the one-line text that PrintFindings
 * writes to standard output, HasErrors reports whether any finding is an error, and FindingsJson
 * turns the findings into a JSON array.
 */
#include "tools/pack/findings.h"

#include <cstdio>

#include "tools/pack/text.h"

namespace orvex_pack {

std::string FormatFinding(const Finding& finding) {
    std::string line = finding.path;
    if (finding.line >= 0) {
        line += ":" + std::to_string(finding.line);
    }
    line += finding.severity == Severity::kError ? ": error: " : ": warning: ";
    // One line each, whatever the package holds.
    return Printable(line + finding.text);
}

bool HasErrors(const std::vector<Finding>& findings) {
    for (const Finding& finding : findings) {
        if (finding.severity == Severity::kError) {
            return true;
        }
    }
    return false;
}

void PrintFindings(const std::vector<Finding>& findings) {
    for (const Finding& finding : findings) {
        std::printf("%s\n", FormatFinding(finding).c_str());
    }
    std::fflush(stdout);
}

nlohmann::json FindingsJson(const std::vector<Finding>& findings) {
    nlohmann::json list = nlohmann::json::array();
    for (const Finding& finding : findings) {
        list.push_back(
            {{"file", finding.path},
             {"line", finding.line >= 0 ? nlohmann::json(finding.line) : nlohmann::json()},
             {"severity", finding.severity == Severity::kError ? "error" : "warning"},
             {"text", finding.text}});
    }
    return list;
}

}  // namespace orvex_pack
