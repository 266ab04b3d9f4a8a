// What every exit status means: the one table behind the exit code, the
// report's "exit" (meaning, outcome, text) and the copies people and tools
// read. The copies are made from it by tools/exit_table.cpp (`ninja -C build
// exit_table` rewrites them; CTest `exit_table_copies` fails on a stale one):
// the EXIT STATUS of doc/man/orvex-patch.1.scd, the two tables of README.md
// and EXIT_MEANINGS of the Ansible collection's module_utils/orvex_patch.py.
// Numbers, names and texts are contracts: add rows, never change one.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "core/status.h"

namespace core {

// One exit status: its number and what it means to a person reading the exit
// code alone. Backquotes mark a word that is typed as it stands (an option, a
// key, a file name).
struct ExitStatusRow {
    Status status;
    int code;
    const char* description;
};

inline constexpr ExitStatusRow kExitStatuses[] = {
    {Status::Success, 0, "every patch delivered (dry run: every patch would be sent)"},
    {Status::Failure, 1,
     "bad command line, bad package (\"Configuration File Error.\"; with a keyring also a "
     "package that is not what its signer signed), incompatible patch or missing prerequisite, "
     "a failed patch, or (`-verify`) a patch the server did not install"},
    {Status::NoConnection, 2, "no connection to the server"},
    {Status::AccessDenied, 3, "access denied"},
    {Status::InvalidArgument, 4, "host or user name missing"},
    {Status::ServerPrerequisite, 5, "the server lacks a prerequisite of the package"},
    {Status::ServerMismatch, 6, "the server does not fit the package"},
    {Status::OutOfMemory, 7, "out of memory"},
    {Status::InstalledPatchesUnreadable, 8, "the server's installed patches could not be read"},
    {Status::DeviceUnreadable, 9, "the server's device could not be read"},
    {Status::PrintersUnreadable, 10, "the server's printers could not be read"},
    {Status::ReadFailure, 11,
     "a patch file could not be read, or its bytes are not the packaged ones (`SHA256`, or a "
     "signed package's `MANIFEST`)"},
    {Status::NotAdministrator, 13, "the user is not an administrator"},
};

// One word of a report's exit.meaning, with the status it comes with, what it
// comes to for a fleet (exit.outcome: ok, unreachable, not-applicable or
// failed) and its sentence (exit.text). The first meaning of a status is the
// one a report gives when nothing tells more.
struct ExitMeaningRow {
    const char* name;
    Status status;
    const char* outcome;
    const char* text;
};

inline constexpr ExitMeaningRow kExitMeanings[] = {
    {"delivered", Status::Success, "ok", "every patch was delivered"},
    {"ready", Status::Success, "ok", "every patch can be delivered"},
    {"failed", Status::Failure, "failed", "a patch failed on the server"},
    {"package", Status::Failure, "failed",
     "the patch package is broken (patches.ini, the parser library or a patch entry) or, with a "
     "keyring, not what its signer signed"},
    {"incompatible", Status::Failure, "not-applicable",
     "a patch of the package does not fit this server"},
    {"missing-prerequisites", Status::Failure, "not-applicable",
     "a patch lacks prerequisites on this server"},
    {"not-installed", Status::Failure, "failed",
     "a patch is absent from the server's installed patches after its job ended"},
    {"connection", Status::NoConnection, "unreachable", "no connection to the server"},
    {"access-denied", Status::AccessDenied, "failed",
     "the server refused the user name or password"},
    {"usage", Status::InvalidArgument, "failed", "the program refused its command line"},
    {"server-prerequisite", Status::ServerPrerequisite, "not-applicable",
     "the server lacks a prerequisite of the package"},
    {"server-mismatch", Status::ServerMismatch, "not-applicable",
     "the server does not fit the package (system version or product)"},
    {"out-of-memory", Status::OutOfMemory, "failed", "the program ran out of memory"},
    {"installed-patches", Status::InstalledPatchesUnreadable, "failed",
     "the server's installed patches could not be read"},
    {"device", Status::DeviceUnreadable, "failed", "the server's device could not be read"},
    {"printers", Status::PrintersUnreadable, "failed", "the server's printers could not be read"},
    {"read-failure", Status::ReadFailure, "failed", "a patch file could not be read"},
    {"integrity", Status::ReadFailure, "failed",
     "a patch file does not match its SHA-256 in patches.ini"},
    {"not-administrator", Status::NotAdministrator, "failed",
     "the user is not an administrator of the server"},
};

// Where a row is, -1 for none. Constant evaluation compares indices, not
// pointers: GCC's -fsanitize=undefined makes a pointer's comparison with
// nullptr in a constant expression fail to compile.
constexpr int ExitStatusIndex(int code) {
    for (size_t i = 0; i < std::size(kExitStatuses); ++i) {
        if (kExitStatuses[i].code == code) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

constexpr int ExitMeaningIndex(std::string_view name) {
    for (size_t i = 0; i < std::size(kExitMeanings); ++i) {
        if (name == kExitMeanings[i].name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The status of an exit code; nullptr for a number no status has.
inline const ExitStatusRow* FindExitStatus(int code) {
    const int i = ExitStatusIndex(code);
    return i < 0 ? nullptr : &kExitStatuses[i];
}

inline const ExitMeaningRow* FindExitMeaning(std::string_view name) {
    const int i = ExitMeaningIndex(name);
    return i < 0 ? nullptr : &kExitMeanings[i];
}

// The meaning a report gives status when nothing tells more.
constexpr const ExitMeaningRow& DefaultExitMeaning(Status status) {
    for (const ExitMeaningRow& row : kExitMeanings) {
        if (row.status == status) {
            return row;
        }
    }
    return kExitMeanings[2];  // failed; every status has a row (checked below)
}

// A meaning's word as the table has it: a word that is not in the table does
// not compile.
consteval const char* ExitMeaningName(std::string_view name) {
    const int i = ExitMeaningIndex(name);
    return i >= 0 ? kExitMeanings[i].name : throw "not a meaning of kExitMeanings";
}

namespace exit_status_detail {

constexpr bool TableHolds() {
    for (const ExitStatusRow& row : kExitStatuses) {
        // The number is the status's own, and every status has meanings.
        if (row.code != Code(row.status) || DefaultExitMeaning(row.status).status != row.status) {
            return false;
        }
        int same = 0;
        for (const ExitStatusRow& other : kExitStatuses) {
            same += other.code == row.code ? 1 : 0;
        }
        if (same != 1) {
            return false;
        }
    }
    for (size_t i = 0; i < std::size(kExitMeanings); ++i) {
        const ExitMeaningRow& row = kExitMeanings[i];
        const std::string_view outcome = row.outcome;
        if (ExitMeaningIndex(row.name) != static_cast<int>(i) ||
            ExitStatusIndex(Code(row.status)) < 0 ||
            (outcome != "ok" && outcome != "unreachable" && outcome != "not-applicable" &&
             outcome != "failed")) {
            return false;
        }
    }
    return true;
}

}  // namespace exit_status_detail

static_assert(exit_status_detail::TableHolds(),
              "every status once with its own number and a meaning, every meaning once");

}  // namespace core
