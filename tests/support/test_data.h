// Data the suites share: orvexd profiles and digests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// A server with the four kinds of download queue (S_print, S_hold,
// S_direct, S_patch) whose jobs are processed in a fraction of a second.
nlohmann::json DeliveryProfile();
// The server Orvex-A1 with every fact the logon gathers (two users, the
// system dictionary, attributes, the installed-patch and product files).
nlohmann::json ServerFactsProfile();
// Lower-case hexadecimal SHA-256 of bytes.
std::string Sha256Hex(const std::string& bytes);
