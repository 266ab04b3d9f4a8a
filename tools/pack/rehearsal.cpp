/*
 * Rehearses a package's delivery. It lints the package, starts a local orvexd on a server profile,
 * runs the package's program silently against it, and compares the server's journal with the
 * package's patch list. Rehearse drives these steps in order, and every failure goes through Fail.
 * Results are written as text through Say and also gathered in the one JSON object held by Out(),
 * which is printed at the end with --json. A scratch folder holds orvexd's state, the program's
 * working folder and report, and a generated profile when none is given. The server is stopped
 * before its journal is read.
 */
#include "tools/pack/rehearsal.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "catalogue/diagnostic_sink.h"
#include "catalogue/patch_list.h"
#include "core/context.h"
#include "platform/code_page.h"
#include "platform/profile_reader.h"
#include "platform/sha256.h"
#include "server/connection.h"
#include "tools/pack/child_process.h"
#include "tools/pack/files.h"
#include "tools/pack/layout.h"
#include "tools/pack/lint.h"
#include "tools/pack/text.h"

using catalogue::CollectedDiagnostics;
using catalogue::ReadPatchInfo;
using core::PatchContext;
using core::PatchRecord;
using core::ProductEntry;
using core::ServerAction;

namespace orvex_pack {

namespace {

using nlohmann::json;

// How long StartServer waits for orvexd's ready line (10 s), and the grace each Stop gives a child
// (5 s).
constexpr int64_t kStartMs = 10000;
constexpr int64_t kStopGraceMs = 5000;

// Text fallback for an exit code when the program's report gives no meaning; codes 128 and above
// are read as ended by a signal, and other unlisted codes as unknown.
const char* Meaning(int code) {
    switch (code) {
        case 0:
            return "delivered";
        case 1:
            return "usage, package, incompatible, missing prerequisite or failed patch";
        case 2:
            return "no connection";
        case 3:
            return "access denied";
        case 4:
            return "host or user missing";
        case 5:
            return "the server lacks a prerequisite";
        case 6:
            return "the server does not fit the package";
        case 7:
            return "out of memory";
        case 8:
            return "installed patches unreadable";
        case 9:
            return "device unreadable";
        case 10:
            return "printers unreadable";
        case 11:
            return "patch file unreadable or integrity mismatch";
        case 13:
            return "not an administrator";
        default:
            return code >= 128 ? "ended by a signal" : "unknown";
    }
}

// --json: the one object standard output gets, filled as the rehearsal goes.
struct JsonOut {
    // Set from options.json in CheckAndReadPackage; until then all output is text, and Fail writes
    // only to standard error.
    bool on = false;
    json object = json::object();
};
// A function-local static, so every helper adds to the same object without passing it around.
JsonOut& Out() {
    static JsonOut out;
    return out;
}

// The error always goes to standard error. With --json, the object built so far is also completed
// with ok false and the error, then printed, so standard output still gets exactly one object.
// Returns 1 so callers can return it directly.
int Fail(const std::string& text) {
    std::fprintf(stderr, "orvex-pack try: %s\n", Printable(text, /*keepLines=*/true).c_str());
    if (Out().on) {
        Out().object["ok"] = false;
        Out().object["error"] = text;
        // The replace handler puts a replacement character in place of invalid UTF-8 from the
        // package or journal instead of throwing during dump.
        std::printf("%s\n",
                    Out().object.dump(2, ' ', false, json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    }
    return 1;
}

// Text output only without --json. What it says comes from the package and
// the server's journal: control bytes are shown, not sent to the terminal.
template <typename... Args>
void Say(const char* format, Args... args) {
    if (Out().on) {
        return;
    }
    // The first snprintf, given no buffer, measures the formatted length. The string is made one
    // byte longer for the terminator that the second call writes, and pop_back then drops it.
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length <= 0) {
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.pop_back();
    std::fputs(Printable(text, /*keepLines=*/true).c_str(), stdout);
}

// Declared ahead because ReadReport, above its definition, uses it.
std::string ReadText(const std::string& path);

// A missing, unparsable or non-object report gives a null json, which every later reader checks
// with is_object before use.
json ReadReport(const std::string& path) {
    try {
        const json report = json::parse(ReadText(path));
        return report.is_object() ? report : json();
    } catch (const json::exception&) {
        return json();
    }
}

// Accepts any json value: a non-object, a missing key or a non-string value all give the empty
// string.
std::string TextOf(const json& object, const char* key) {
    const auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Twelve bytes give 24 hex characters; only the bytes actually read are kept, so a short read
// yields a shorter string.
std::string RandomHex(size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string raw(bytes, '\0');
    in.read(raw.data(), static_cast<std::streamsize>(bytes));
    raw.resize(static_cast<size_t>(in.gcount()));
    return platform::HexText(raw.data(), raw.size());
}

// The one value every patch with that list accepts; empty when none or no
// patch has a list.
std::string CommonValue(const PatchContext& catalogue,
                        std::vector<std::string> PatchRecord::*family) {
    // Starts from the first non-empty list and narrows it by each later one, comparing
    // case-insensitively in code page 1252 and keeping the first list's spelling. For lists {X, Y}
    // then {y, Z}, the result is "Y". When several values survive, the first one wins.
    std::vector<std::string> candidates;
    bool first = true;
    for (const auto& record : catalogue.catalogue) {
        // A pointer to member: family picks which list of each record is intersected, such as
        // svValues or pcFileNames.
        const std::vector<std::string>& values = (*record).*family;
        if (values.empty()) {
            continue;
        }
        if (first) {
            candidates = values;
            first = false;
            continue;
        }
        std::vector<std::string> kept;
        for (const std::string& c : candidates) {
            for (const std::string& v : values) {
                if (platform::EqualsIgnoreCase1252(c, v)) {
                    kept.push_back(c);
                    break;
                }
            }
        }
        candidates = kept;
    }
    return candidates.empty() ? std::string() : candidates.front();
}

std::string ReadText(const std::string& path) {
    std::string bytes;
    ReadWholeFile(path, &bytes);
    return bytes;
}

// One JSON object per line of ReadText's bytes; lines that parse to anything other than an object
// are skipped as well.
std::vector<json> Journal(const std::string& stateDir) {
    std::vector<json> lines;
    std::istringstream in(ReadText(JoinPath(stateDir, "journal.jsonl")));
    std::string line;
    while (std::getline(in, line)) {
        try {
            json entry = json::parse(line);
            if (entry.is_object()) {
                lines.push_back(std::move(entry));
            }
        } catch (const json::exception&) {
            // A line cut short by the stop: nothing to learn from it.
        }
    }
    return lines;
}

// Without CR, each line indented.
std::string Indented(const std::string& text) {
    // Example: "a\r\nb\n" becomes "  a\n  b\n  " in the loop; trailing spaces and newlines are
    // then trimmed and one newline added, giving "  a\n  b\n".
    std::string out = "  ";
    for (char c : text) {
        if (c == '\r') {
            continue;
        }
        out += c;
        if (c == '\n') {
            out += "  ";
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) {
        out.pop_back();
    }
    return out + "\n";
}

// Fields of journal and profile entries; a field of another type counts as absent.
std::string Text(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only integer numbers count; a float, a string or a missing key gives absent.
long long Number(const json& entry, const char* key, long long absent) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_number_integer() ? it->get<long long>() : absent;
}

// The program runs in a folder of its own: every path given to it or to
// orvexd is made absolute first, so that a relative one means what it meant
// here.
std::string Absolute(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    // When the path cannot be made absolute, it is used as given.
    return ec ? path : full.string();
}

// An administrator is a user whose groups array holds the exact, case-sensitive string
// "Administrators"; a missing or non-array groups field gives false.
bool IsAdministrator(const json& user) {
    const auto groups = user.find("groups");
    if (groups == user.end() || !groups->is_array()) {
        return false;
    }
    for (const json& group : *groups) {
        if (group.is_string() && group.get<std::string>() == "Administrators") {
            return true;
        }
    }
    return false;
}

// Prerequisites from outside the package are there already; those inside
// it are not, as on a server that has never seen the package.
std::vector<std::string> OutsidePrerequisites(const PatchContext& catalogue) {
    // Ids come from patch dependencies first, then descriptor prerequisites, in order of first
    // appearance. An id that names one of the package's own patches, or one already collected, is
    // skipped; both checks ignore case.
    std::vector<std::string> installed;
    auto install = [&](const std::string& id) {
        for (const auto& record : catalogue.catalogue) {
            if (platform::EqualsIgnoreCase1252(record->patchId, id)) {
                return;
            }
        }
        for (const std::string& known : installed) {
            if (platform::EqualsIgnoreCase1252(known, id)) {
                return;
            }
        }
        installed.push_back(id);
    };
    for (const auto& record : catalogue.catalogue) {
        for (const std::string& dependency : record->dependencies) {
            install(dependency);
        }
    }
    for (const ProductEntry& entry : catalogue.descriptorProducts) {
        for (const std::string& prerequisite : entry.prerequisiteIds) {
            install(prerequisite);
        }
    }
    return installed;
}

// The server is of every product the package names (the program looks for
// each name in the product file's text).
std::string ProductText(const PatchContext& catalogue) {
    // Starts from the package's product id and adds each family product id on its own line, unless
    // the text already contains it as a substring. For productId "P1" with families "P1" and "Q2",
    // the result is "P1\nQ2".
    std::string product = catalogue.productId;
    for (const ProductEntry& entry : catalogue.descriptorProducts) {
        if (!entry.familyProductId.empty() &&
            product.find(entry.familyProductId) == std::string::npos) {
            product += (product.empty() ? "" : "\n") + entry.familyProductId;
        }
    }
    return product;
}

}  // namespace

// Builds a server profile fitted to the package. It holds the system name and PC file name that
// every patch accepts, the targeted code base, the outside prerequisites already installed and the
// product names. Its single administrator gets the given user and password.
json GenericProfile(const PatchContext& catalogue, const std::string& user,
                    const std::string& password) {
    json profile;
    profile["serverName"] = "Orvex-Try";
    const std::string system = CommonValue(catalogue, &PatchRecord::svValues);
    // When the patches share no system value, a fixed default name is used.
    profile["systemName"] = system.empty() ? "OXR-SYS" : system;
    profile["deviceName"] = "Orvex Press";
    profile["applicationKey"] = server::kApplicationKey;
    profile["users"] =
        json::array({{{"name", user}, {"password", password}, {"groups", {"Administrators"}}}});

    // The code base the server reports is OXRSYSVER + "-" + OXRSYSVERNUM.
    std::string version = "2.0";
    std::string number = "15";
    // Splits at the first dash: "3.1-22" gives OXRSYSVER "3.1" and OXRSYSVERNUM "22"; without a
    // dash, the defaults stay.
    if (const size_t dash = catalogue.oxrSystem.find('-'); dash != std::string::npos) {
        version = catalogue.oxrSystem.substr(0, dash);
        number = catalogue.oxrSystem.substr(dash + 1);
    }
    profile["dictionary"] = {{"XJ7_SYSTEM", {{"OXRSYSVER", version}, {"OXRSYSVERNUM", number}}}};
    json attributes = {{"PATCHFILENAME", "/scsi0/persist/patchInfo"}};
    const std::string pcFileName = CommonValue(catalogue, &PatchRecord::pcFileNames);
    if (!pcFileName.empty()) {
        // The value is stored wrapped in double quotes.
        attributes["PCFileName"] = "\"" + pcFileName + "\"";
    }
    profile["attributes"] = attributes;

    const std::string product = ProductText(catalogue);
    std::string patchInfo;
    for (const std::string& id : OutsidePrerequisites(catalogue)) {
        // One id per line with CRLF endings; only outside prerequisites are listed, so every patch
        // of the package looks new to the server.
        patchInfo += id + "\r\n";
    }
    json files = {{"/not-scsi0/persist/patchInfo", patchInfo}};
    if (!product.empty()) {
        files["/not-scsi0/persist/product.name"] = product;
    }
    profile["files"] = files;
    profile["logicalPrinters"] = json::array({{{"name", "TRY_print"}},
                                              {{"name", "TRY_hold"}},
                                              {{"name", "TRY_patch"}, {"hidden", true}}});
    profile["processing"] = json::array({{{"status", "spooling"}, {"seconds", 0.1}},
                                         {{"status", "ripping"}, {"seconds", 0.2}},
                                         {{"status", "done printing"}, {"seconds", 0}}});
    profile["restartSeconds"] = 1;
    return profile;
}

namespace {

// The package folder, absolute and ending in "/".
std::string PackageFolder(const std::string& packageDir) {
    // Example: "pkg" run from /work becomes "/work/pkg/", so callers can append file names such as
    // kProgramName directly.
    std::string folder = Absolute(packageDir);
    if (folder.empty() || folder.back() != '/') {
        folder += "/";
    }
    return folder;
}

// Shows the package's findings and, when none is an error, reads it as the
// program does: product, system, default action. False on an error.
bool CheckAndReadPackage(const std::string& folder, const RehearsalOptions& options,
                         PatchContext& catalogue) {
    catalogue.packageFolder = folder;
    const std::vector<Finding> findings = LintPackage(folder, options.packageDir);
    // This is the first point at which the JSON object exists; Fail calls made before it print to
    // standard error only, even with --json.
    Out().on = options.json;
    Out().object = json{{"package", options.packageDir}, {"findings", FindingsJson(findings)}};
    if (!options.json) {
        PrintFindings(findings);
    }
    if (HasErrors(findings)) {
        return false;
    }
    CollectedDiagnostics held;  // the program's lines; the rehearsal shows its run's
    static_cast<void>(ReadPatchInfo(catalogue, held));  // lint found nothing it would refuse
    return true;
}

// The scratch folder and what the rehearsal keeps there.
struct ScratchPaths {
    std::string root;
    std::string state;   // orvexd's state: its journal and files
    std::string run;     // the program's working folder, with its log
    std::string report;  // the program's report
};

// Every path derives from the scratch root: state/, run/ and report.json.
ScratchPaths PathsIn(const std::string& root) {
    return {root, JoinPath(root, "state"), JoinPath(root, "run"), JoinPath(root, "report.json")};
}

// Who logs on, and the profile of the server that knows them.
struct Logon {
    std::string user;
    std::string password;
    std::string profilePath;
    std::string describe;  // the profile, as the output names it
};

// The generic profile's administrator with a fresh password, the profile
// written into the scratch folder.
bool WriteGenericProfile(const PatchContext& catalogue, const std::string& scratch, Logon* logon,
                         std::string* error) {
    // The password is new for each run. The profile holding it is written with mode 0600, so only
    // the owner can read and write it.
    logon->password = RandomHex(12);
    logon->profilePath = JoinPath(scratch, "profile.json");
    const json profile = GenericProfile(catalogue, logon->user, logon->password);
    if (!WriteNewFile(logon->profilePath,
                      profile.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600,
                      error)) {
        return false;
    }
    // For a generated profile, describe names the product and code base rather than the file path.
    logon->describe = "a generic profile for product \"" + catalogue.productId +
                      "\", code base \"" + catalogue.oxrSystem + "\"";
    return true;
}

// The given profile's first administrator, or the user named.
bool FindProfileUser(const RehearsalOptions& options, Logon* logon, std::string* error) {
    // Parse errors are reported with the profile path; a valid document without a users array
    // falls through to the not-found error below.
    json profile;
    try {
        profile = json::parse(ReadText(logon->profilePath));
    } catch (const json::exception& e) {
        *error = logon->profilePath + ": not JSON: " + e.what();
        return false;
    }
    const auto users = profile.is_object() ? profile.find("users") : profile.end();
    if (profile.is_object() && users != profile.end() && users->is_array()) {
        for (const json& entry : *users) {
            if (!entry.is_object() || Text(entry, "name").empty()) {
                continue;
            }
            const std::string name = Text(entry, "name");
            // With no --user, the first administrator in file order is taken. With one, the first
            // entry whose name matches exactly is taken, whatever its groups. The password comes
            // from the profile, and is empty when missing or not a string.
            if (options.user.empty() ? IsAdministrator(entry) : name == options.user) {
                logon->user = name;
                logon->password = Text(entry, "password");
                logon->describe = "profile " + logon->profilePath;
                return true;
            }
        }
    }
    *error = logon->profilePath +
             (options.user.empty() ? ": no administrator in users" : ": no user " + options.user);
    return false;
}

bool ChooseLogon(const RehearsalOptions& options, const PatchContext& catalogue,
                 const std::string& scratch, Logon* logon, std::string* error) {
    // "admin" is the name used in the generated profile; with a given profile, FindProfileUser
    // replaces it with the user it actually found.
    logon->user = options.user.empty() ? "admin" : options.user;
    logon->profilePath = Absolute(options.profilePath);
    // When no profile was given, a generic one is generated and the logon comes from it.
    if (logon->profilePath.empty()) {
        return WriteGenericProfile(catalogue, scratch, logon, error);
    }
    return FindProfileUser(options, logon, error);
}

// orvexd on the profile, once it listens; its address in *address.
std::unique_ptr<Child> StartServer(const std::string& orvexd, const std::string& profilePath,
                                   const ScratchPaths& paths, std::string* address,
                                   std::string* error) {
    ChildSpec spec;
    // Port 0 on loopback lets the system choose a free port; orvexd announces the address it got
    // on the first line of its standard output.
    spec.argv = {orvexd,      "--profile", profilePath,  "--state",
                 paths.state, "--listen",  "127.0.0.1:0"};
    spec.stdoutPipe = true;
    spec.stderrPath = JoinPath(paths.root, "orvexd.err");
    std::unique_ptr<Child> server = Child::Start(spec, error);
    if (!server) {
        *error = "cannot start " + orvexd + ": " + *error;
        return nullptr;
    }
    std::string line;
    const std::string ready = "orvexd listening on ";
    // Only the first line is read, within kStartMs. If it is missing or lacks the ready prefix,
    // orvexd is stopped and its standard error is reported, indented.
    if (!server->ReadLine(kStartMs, &line) || line.compare(0, ready.size(), ready) != 0) {
        server->Stop(kStopGraceMs);
        *error = "orvexd did not start:\n" + Indented(ReadText(spec.stderrPath));
        return nullptr;
    }
    *address = line.substr(ready.size());
    return server;
}

// The program's silent run against the server, and that command line as
// shown (without the password).
struct ProgramCommand {
    std::vector<std::string> argv;
    std::string shown;
    std::string action;  // "none", "restart" or "reboot"
};

ProgramCommand MakeProgramCommand(const std::string& program, const std::string& address,
                                  const Logon& logon, const RehearsalOptions& options,
                                  const PatchContext& catalogue, const ScratchPaths& paths) {
    ProgramCommand command;
    // An explicit action wins. Otherwise the package's default action maps Restart and Reboot to
    // their names, and anything else to "none".
    command.action = options.action;
    if (command.action.empty()) {
        command.action = catalogue.defaultAction == ServerAction::Restart  ? "restart"
                         : catalogue.defaultAction == ServerAction::Reboot ? "reboot"
                                                                           : "none";
    }
    command.argv = {program, "-noui",        "-h", address, "-u",      logon.user,
                    "-w",    logon.password, "-t", "1",     "-report", paths.report};
    // The shown line leaves out -w with the password and -report with its scratch path.
    command.shown = "orvex-patch -noui -h " + address + " -u " + logon.user + " -t 1";
    // "none" adds no flag; "restart" adds -restart, and "reboot" adds -reboot.
    if (command.action != "none") {
        command.argv.push_back("-" + command.action);
        command.shown += " -" + command.action;
    }
    return command;
}

void ShowRun(const std::string& address, const Logon& logon, const ProgramCommand& command) {
    Say("orvexd on %s with %s\n", address.c_str(), logon.describe.c_str());
    Say("run: %s\n", command.shown.c_str());
    Out().object["server"] = {{"address", address}, {"profile", logon.describe}};
    Out().object["run"] = command.shown;
    std::fflush(stdout);
}

struct ProgramEnd {
    bool ended = false;  // false: stopped at the time-out
    int code = -1;
};

// Runs the program to its end or the time-out; false when it cannot start.
bool RunProgram(const ProgramCommand& command, const ScratchPaths& paths, int64_t timeoutSeconds,
                ProgramEnd* end, std::string* error) {
    ChildSpec spec;
    spec.argv = command.argv;
    spec.workDir = paths.run;
    // Empty DISPLAY and WAYLAND_DISPLAY plus Qt's offscreen platform leave the program no display
    // to open, keeping the run headless.
    spec.extraEnv = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=offscreen"};
    spec.stdoutPath = JoinPath(paths.root, "program.out");
    spec.stderrPath = JoinPath(paths.root, "program.err");
    spec.ownGroup = true;
    std::unique_ptr<Child> run = Child::Start(spec, error);
    if (!run) {
        *error = "cannot start " + command.argv.front() + ": " + *error;
        return false;
    }
    // Seconds become milliseconds for Wait; ended is false when the time-out ran out first.
    end->ended = run->Wait(timeoutSeconds * 1000, &end->code);
    run->Stop(kStopGraceMs);
    return true;
}

// The exit code and what the report says it means.
void ShowExit(const ProgramEnd& end, const json& exit, int64_t timeoutSeconds) {
    json& out = Out().object;
    // A timed-out run has no code. The JSON gets a null code and the meaning "timed-out", and the
    // report is not consulted.
    if (!end.ended) {
        Say("the program did not end within %lld s: stopped\n",
            static_cast<long long>(timeoutSeconds));
        out["exit"] = {{"code", nullptr}, {"meaning", "timed-out"}};
        return;
    }
    const std::string meaning = TextOf(exit, "meaning");
    // The report's meaning is preferred, and Meaning supplies text only, so the JSON keeps null
    // when the report gave none. Example: code 3 with no report prints "exit code 3 (access
    // denied)".
    Say("exit code %d (%s)\n", end.code, meaning.empty() ? Meaning(end.code) : meaning.c_str());
    out["exit"] = {{"code", end.code}, {"meaning", meaning.empty() ? json() : json(meaning)}};
}

// What the server saw, from its journal.
struct ServerSaw {
    std::set<std::string> installedIds;
    std::map<std::string, json> sentById;
    std::string patchInfoPath;  // the installed-patch file, on the server
    bool restarted = false;
    bool hashesMatch = true;  // every patch sent as its SHA256 key says
};

void ShowSent(const json& entry, const platform::ProfileFile& list, ServerSaw& saw) {
    const std::string id = Text(entry, "document");
    const std::string sha = Text(entry, "sha256");
    // The expected hash is the SHA256 key in patches.ini, in the section named by the journal
    // entry's document id.
    const std::string expected = list.GetString(id, "SHA256", "", 1024);
    const std::string verdict = expected.empty()  ? "no SHA256 key"
                                : expected == sha ? "matches SHA256"
                                                  : "DOES NOT MATCH SHA256";
    // Only a present key that differs clears hashesMatch; a missing key is shown but does not fail
    // the rehearsal.
    if (!expected.empty() && expected != sha) {
        saw.hashesMatch = false;
    }
    Say("sent      %s  %llu bytes on %s  sha256 %s  (%s)\n", id.c_str(),
        static_cast<unsigned long long>(Number(entry, "bytes", 0)), Text(entry, "queue").c_str(),
        sha.c_str(), verdict.c_str());
    // sha256_matches is null when patches.ini has no key; a second send of the same id replaces
    // the first entry.
    saw.sentById[id] = {{"bytes", Number(entry, "bytes", 0)},
                        {"queue", Text(entry, "queue")},
                        {"sha256", sha},
                        {"sha256_matches", expected.empty() ? json() : json(expected == sha)}};
}

// Shows each patch sent, each installed and the restart, in the server's order.
ServerSaw ReadJournal(const std::string& folder, const std::string& stateDir) {
    const platform::ProfileFile list = platform::ProfileFile::Load(folder + kListFileName);
    ServerSaw saw;
    for (const json& entry : Journal(stateDir)) {
        const std::string call = Text(entry, "call");
        // Only entries with status 0 count; a missing status reads as -1 and the entry is ignored.
        const bool ok = Number(entry, "status", -1) == 0;
        if (call == "DL_closeSession" && ok) {
            ShowSent(entry, list, saw);
        } else if (call == "install" && ok) {
            saw.installedIds.insert(Text(entry, "document"));
            // Each successful install overwrites the path, so the file shown later is the one from
            // the last install.
            saw.patchInfoPath = Text(entry, "path");
            Say("installed %s\n", Text(entry, "document").c_str());
        } else if ((call == "SERVER_restart" || call == "SERVER_reboot") && ok) {
            saw.restarted = true;
            Say("%s\n", call == "SERVER_restart" ? "restarted" : "rebooted");
        }
    }
    return saw;
}

// Each patch with the program's verdict and, when it was held back, why;
// false when one was not installed.
bool ShowPatches(const PatchContext& catalogue, const json& report, const ServerSaw& saw) {
    // Patches are listed in the package's order. Report entries are matched by id, with a later
    // match overriding an earlier one, and a patch the report omits keeps a null verdict and
    // reason.
    const json reported = report.is_object() ? report.value("patches", json::array()) : json();
    json patches = json::array();
    bool allInstalled = true;
    for (const auto& record : catalogue.catalogue) {
        const std::string& id = record->patchId;
        json entry = {{"id", id}, {"verdict", nullptr}, {"reason", nullptr}};
        for (const json& patch : reported.is_array() ? reported : json::array()) {
            if (TextOf(patch, "id") == id) {
                entry["verdict"] = patch.value("verdict", json());
                entry["reason"] = patch.value("reason", json());
            }
        }
        const auto sent = saw.sentById.find(id);
        entry["sent"] = sent == saw.sentById.end() ? json() : sent->second;
        entry["installed"] = saw.installedIds.count(id) > 0;
        // A patch counts as installed only when the journal shows a successful install of its id;
        // the report's verdict does not decide it. The reason's text field is shown when present.
        if (!saw.installedIds.count(id)) {
            const std::string why = TextOf(entry["reason"], "text");
            Say("NOT installed %s%s%s\n", id.c_str(), why.empty() ? "" : ": ", why.c_str());
            allInstalled = false;
        }
        patches.push_back(std::move(entry));
    }
    Out().object["patches"] = std::move(patches);
    return allInstalled;
}

// False when a restart or reboot was asked for and the server did not do it.
bool ShowRestart(const std::string& action, bool restarted) {
    Out().object["restart"] = {{"action", action}, {"performed", restarted}};
    // With action "none", this always returns true; either way, the JSON records the action and
    // whether the server performed it.
    if (action != "none" && !restarted) {
        Say("NOT %s\n", action == "restart" ? "restarted" : "rebooted");
        return false;
    }
    return true;
}

// The server's installed-patch file, one id a line.
void ShowInstalledPatchFile(const std::string& stateDir, const std::string& patchInfoPath) {
    json installedList = json::array();
    if (!patchInfoPath.empty()) {
        std::string ids;
        // The server's path lives under state/files, so "/not-scsi0/persist/patchInfo" is read
        // from state/files/not-scsi0/persist/patchInfo. A CR before each newline is dropped, and
        // empty lines are skipped.
        std::istringstream in(ReadText(stateDir + "/files" + patchInfoPath));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                ids += (ids.empty() ? "" : " ") + line;
                installedList.push_back(line);
            }
        }
        // When no install was journaled, nothing is printed and the JSON list stays empty.
        Say("installed-patch file: %s\n", ids.c_str());
    }
    Out().object["installed_patches"] = std::move(installedList);
}

// The program's log when its report could not say why, the kept folder and
// with --json the one object; the exit code.
int Conclude(bool allGood, const json& report, const ScratchPaths& paths,
             const RehearsalOptions& options) {
    json& out = Out().object;
    // The program's log is shown only on failure with no readable report, the one case where
    // nothing else says why.
    if (!allGood && !report.is_object()) {
        Say("log of the program:\n%s",
            Indented(ReadText(JoinPath(paths.run, "zirorodeverozo.log"))).c_str());
    }
    out["ok"] = allGood;
    if (options.keep) {
        Say("kept: %s (state/, run/zirorodeverozo.log, report.json, profile)\n",
            paths.root.c_str());
        out["kept"] = paths.root;
    }
    // With --json, the whole object goes to standard output once, here; in that mode Say printed
    // nothing.
    if (options.json) {
        std::printf("%s\n", out.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    }
    std::fflush(stdout);
    return allGood ? 0 : 1;
}

// What came of the run: the exit, what the server received and installed.
int ShowOutcome(const RehearsalOptions& options, const PatchContext& catalogue,
                const std::string& folder, const ScratchPaths& paths, const std::string& action,
                const ProgramEnd& end) {
    json& out = Out().object;
    const json report = ReadReport(paths.report);
    // The report's exit object supplies meaning, outcome and detail; each becomes null when
    // absent.
    const json exit = report.is_object() ? report.value("exit", json()) : json();
    ShowExit(end, exit, options.timeoutSeconds);
    // A run that did not end and was interrupted is reported as interrupted, in place of the usual
    // outcome.
    if (!end.ended && Interrupted()) {
        return Fail("interrupted");
    }
    out["exit"]["outcome"] = exit.is_object() ? exit.value("outcome", json()) : json();
    out["exit"]["detail"] = exit.is_object() ? exit.value("detail", json()) : json();

    const ServerSaw saw = ReadJournal(folder, paths.state);
    const bool allInstalled = ShowPatches(catalogue, report, saw);
    if (const std::string why = TextOf(out["exit"]["detail"], "text"); !why.empty()) {
        Say("why: %s\n", why.c_str());
    }
    const bool restartDone = ShowRestart(action, saw.restarted);
    ShowInstalledPatchFile(paths.state, saw.patchInfoPath);
    // Example: exit code 0 with every patch installed, but one sent hash differing from
    // patches.ini, still gives 1.
    const bool allGood =
        end.ended && end.code == 0 && saw.hashesMatch && allInstalled && restartDone;
    return Conclude(allGood, report, paths, options);
}

}  // namespace

int Rehearse(const RehearsalOptions& options) {
    const std::string folder = PackageFolder(options.packageDir);
    // The program sits directly in the package folder; anything other than a regular file there
    // ends the rehearsal before any server starts.
    const std::string program = folder + kProgramName;
    if (Inspect(program).kind != FileKind::kRegular) {
        return Fail(program + ": no program in the package");
    }
    // An explicit --orvexd path wins over the search; either way, the path is made absolute before
    // use.
    const std::string orvexd = Absolute(options.orvexd.empty() ? FindOrvexd() : options.orvexd);
    if (orvexd.empty()) {
        return Fail("orvexd not found (beside orvex-pack, in ../sbin or on PATH; or --orvexd)");
    }
    PatchContext catalogue;
    if (!CheckAndReadPackage(folder, options, catalogue)) {
        return Fail("the package fails its checks");
    }
    // Interrupts are caught from here on; ShowOutcome checks Interrupted after a run that did not
    // end.
    CatchInterrupts();

    TempFolder scratch(JoinPath(TempBase(), "orvex-try.XXXXXX"));
    if (scratch.path().empty()) {
        return Fail("cannot make a scratch folder in " + TempBase());
    }
    if (options.keep) {
        scratch.Keep();
    }
    const ScratchPaths paths = PathsIn(scratch.path());
    std::string error;
    // Both folders must exist before orvexd and the program are started on them.
    if (!MakeDirectories(paths.state, &error) || !MakeDirectories(paths.run, &error)) {
        return Fail(error);
    }
    Logon logon;
    if (!ChooseLogon(options, catalogue, paths.root, &logon, &error)) {
        return Fail(error);
    }
    std::string address;
    const std::unique_ptr<Child> server =
        StartServer(orvexd, logon.profilePath, paths, &address, &error);
    if (!server) {
        return Fail(error);
    }
    const ProgramCommand command =
        MakeProgramCommand(program, address, logon, options, catalogue, paths);
    ShowRun(address, logon, command);
    ProgramEnd end;
    if (!RunProgram(command, paths, options.timeoutSeconds, &end, &error)) {
        return Fail(error);
    }
    // The server is stopped before its journal is read, so no entries are added while it is read;
    // a line cut short by the stop is skipped by Journal.
    server->Stop(kStopGraceMs);
    return ShowOutcome(options, catalogue, folder, paths, command.action, end);
}

}  // namespace orvex_pack
