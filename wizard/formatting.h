// The small rules of the wizard's pages, kept apart from the widgets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace core {
struct PatchContext;
}  // namespace core

namespace wizard {

// Text of a string id with its one "%s" replaced by value.
std::string FormatString(int id, const std::string& value);

// Pixel height of the 12-point title font at a screen resolution (negative:
// character height, as the platform's font records give it).
int32_t TitleFontHeight(int32_t dotsPerInch);

// The welcome list: short description, else identifier, in list-box order
// (case-insensitive).
std::vector<std::string> WelcomeLines(const core::PatchContext& context);

// A whole text file, or none when it is missing, empty or unreadable.
std::optional<std::string> LoadTextFile(const std::string& path);

// Splits the logon page's user field into domain and user.
void SplitUserField(const std::string& field, std::string& userName, std::string& domainName);

// The message for a failed connection from the logon page.
std::string LogonFailureMessage(core::Status code);

// The compatibility report of the server page; empty when nothing to report.
std::string CompatibilityReport(const core::PatchContext& context);

// The download page's byte count.
std::string FormatByteProgress(uint32_t sent, uint32_t total);
// The progress bar position for sent of total bytes (total > 0).
int32_t ProgressPercent(uint32_t sent, uint32_t total);

}  // namespace wizard
