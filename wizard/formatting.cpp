/*
 * Small text and number rules behind the wizard's pages, kept free of widgets. Strings come from
 * LoadString by id and are combined with values from the PatchContext. This covers the welcome
 * list, the compatibility report, logon failure messages and the download byte count. It also
 * splits the logon user field into domain and user, loads whole text files and does the arithmetic
 * for the title font height and the progress percentage.
 */
#include "wizard/formatting.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/context.h"
#include "core/strings.h"

namespace wizard {

using core::LoadString;
using core::MissingPrerequisiteEntry;
using core::PatchContext;
using core::Status;

std::string FormatString(int id, const std::string& value) {
    // The value is inserted, never used as a format: a server name with a
    // percent sign must not be read as one.
    std::string text = LoadString(id);
    // Only the first "%s" is replaced, and the inserted value is not searched again. A text
    // without "%s" comes back unchanged and value is dropped.
    const std::size_t at = text.find("%s");
    if (at != std::string::npos) {
        text.replace(at, 2, value);
    }
    return text;
}

int32_t TitleFontHeight(int32_t dotsPerInch) {
    // 96 dpi gives 1152 / -72 = -16. Integer division truncates toward zero, so 100 dpi gives -16
    // (from -16.67).
    return (dotsPerInch * 12) / -72;
}

namespace {

bool LessIgnoringCase(const std::string& a, const std::string& b) {
    // Characters go through unsigned char so tolower never gets a negative value.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

}  // namespace

std::vector<std::string> WelcomeLines(const PatchContext& context) {
    std::vector<std::string> lines;
    for (const auto& record : context.catalogue) {
        lines.push_back(record->shortDescription.empty() ? record->patchId
                                                         : record->shortDescription);
    }
    // The stable sort keeps catalogue order for lines equal but for case, such as "abc" and "ABC".
    std::stable_sort(lines.begin(), lines.end(), LessIgnoringCase);
    return lines;
}

std::optional<std::string> LoadTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A read error or an empty file both count as no file.
    if (file.bad() || bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

void SplitUserField(const std::string& field, std::string& userName, std::string& domainName) {
    const std::size_t slash = field.find('/');
    if (slash != std::string::npos) {
        std::size_t userStart = slash + 1;
        // "dom/:user" gives user "user" and domain "dom". A slash wins over a backslash, so
        // "a\b/c" gives domain "a\b" and user "c".
        if (userStart < field.size() && field[userStart] == ':') {
            ++userStart;
        }
        userName = field.substr(userStart);
        domainName = field.substr(0, slash);
        return;
    }
    const std::size_t backslash = field.find('\\');
    if (backslash != std::string::npos) {
        userName = field.substr(backslash + 1);
        domainName = field.substr(0, backslash);
        return;
    }
    // With neither separator, the whole field is the user and the domain is cleared.
    userName = field;
    domainName.clear();
}

std::string LogonFailureMessage(Status code) {
    switch (code) {
        case Status::NoConnection:
            return LoadString(114);
        case Status::AccessDenied:
        case Status::InvalidArgument:  // user or host empty (a domain without a user)
            return LoadString(112);
        case Status::ServerPrerequisite:
            return LoadString(157) + "\n" + LoadString(159);
        case Status::ServerMismatch:
            return LoadString(158) + "\n" + LoadString(159);
        case Status::InstalledPatchesUnreadable:
        case Status::DeviceUnreadable:
        case Status::PrintersUnreadable:
            return LoadString(144);
        case Status::NotAdministrator:
            return LoadString(156);
        default:
            return LoadString(114);
    }
}

std::string CompatibilityReport(const PatchContext& context) {
    std::string text;
    for (const std::string& id : context.incompatiblePatches) {
        // Each incompatible or already installed patch gets one line. Each missing-prerequisite
        // entry gets a heading, one indented line per id and a blank line.
        text += LoadString(115) + id + LoadString(148) + "\n";
    }
    for (const MissingPrerequisiteEntry& entry : context.missingPrerequisites) {
        text += LoadString(116);
        for (const std::string& id : entry.missingIds) {
            text += "  -  " + id + "\n";
        }
        text += "\n";
    }
    for (const std::string& id : context.alreadyInstalled) {
        text += LoadString(142) + id + LoadString(117) + "\n";
    }
    return text;
}

std::string FormatByteProgress(uint32_t sent, uint32_t total) {
    char text[64];
    // Unsigned: a patch file above 2 GB must not show a negative count.
    if (total <= 1024) {
        snprintf(text, sizeof text, "%u/%u Bytes.", sent, total);
    } else {
        snprintf(text, sizeof text, "%u/%u KB.", sent / 1024, total / 1024);
    }
    return text;
}

int32_t ProgressPercent(uint32_t sent, uint32_t total) {
    // Needs total > 0. 512 of 2048 gives 25, and 1 of 3 gives 33.33, truncated to 33.
    const double ratio = static_cast<double>(sent) / static_cast<double>(total);
    return static_cast<int32_t>(static_cast<float>(ratio * 100.0));
}

}  // namespace wizard
