#include "tools/pack/findings.h"

#include <cstdio>

namespace orvex_pack {

std::string FormatFinding(const Finding& finding) {
    std::string line = finding.path;
    if (finding.line >= 0) {
        line += ":" + std::to_string(finding.line);
    }
    line += finding.severity == Severity::kError ? ": error: " : ": warning: ";
    return line + finding.text;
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

}  // namespace orvex_pack
