// The silent program as scripts use it, end to end against orvexd: the JSON
// report (checked against doc/report.schema.json), the dry run, payload
// integrity, -verify, the password from the environment, -log and -help.
#include <gtest/gtest.h>

#if defined(ORVEXD_BINARY) && defined(ORVEX_ENCRYPT_BINARY)

#include <openssl/evp.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex/version.h"
#include "tests/support/orvexd_fixture.h"
#include "tests/support/package_fixture.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex_test::PackageFixture;
using orvex_test::ProgramRun;
using orvex_test::ReadWholeFile;

// Environment given to every run: the two display variables are emptied and Qt is sent to its
// offscreen platform, so the program can start without a screen. A test's own variables are
// appended after these three entries.
const std::vector<std::string> kNoDisplay = {
    "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=offscreen"};
// Must equal the password of the user "robot" in Profile(), so a run that takes it from
// ORVEX_PASSWORD logs on, and the leak checks in PasswordFromTheEnvironment have a distinct string
// to look for.
constexpr const char* kEnvPassword = "Env-S3cret-42";

// The orvexd profile each test starts from. It holds users admin/secret and robot/kEnvPassword, a
// system dictionary the report shows as code_base "2.0-15", the server file naming "1-AAA" as
// installed, two queues, and job stages with their durations. Tests copy it and change single
// keys, such as OXRSYSVERNUM, "faults" or "processing", to make one server differ.
json Profile() {
    return json::parse(R"({
      "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
      "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]},
                {"name": "robot", "password": "Env-S3cret-42", "groups": ["Administrators"]}],
      "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
      "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
      "files": {"/not-scsi0/persist/patchInfo": "1-AAA\r\n",
                "/not-scsi0/persist/product.name": "FAMILY-X1"},
      "logicalPrinters": [{"name": "A1_print"}, {"name": "A1_hold"}],
      "processing": [{"status": "spooling", "seconds": 0.05}, {"status": "ripping", "seconds": 0.1},
                     {"status": "done printing", "seconds": 0}],
      "restartSeconds": 0
    })");
}

// Turns bytes into lowercase hex, high nibble first, two digits a byte. For example, 0xA7 gives
// "a7". An empty input gives "".
std::string Hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        // The shift picks the high four bits and the mask the low four, each used as an index into
        // digits.
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// Hashes a string with OpenSSL's one-shot EVP_Digest. For SHA-256, length comes back as 32, so the
// result is 64 lowercase hex digits: the same form as the SHA256= keys and the report's hash
// fields.
std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return Hex(digest, length);
}

// Uppercases a copy in ASCII. It is used to show that a SHA256= key written in capitals still
// matches.
std::string Upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative
        // values, which would be undefined.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Deterministic pseudo-random bytes, so each patch has a known size and content, and each seed
// gives a different hash. The seed is mixed into the start state, then each byte comes from three
// shift-and-XOR steps on a 32-bit state, keeping its top eight bits.
std::string Pattern(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    // The + 1 keeps the state from starting at zero when the seed is 0; a zero state would stay
    // zero through the shifts and give all-zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Standard output and exit status of a shell command.
std::pair<int, std::string> Capture(const std::string& command) {
    // Output collects only the command's standard output; callers append "2>&1" when they also
    // want standard error.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If the shell cannot be started, the result is status -1 with empty output, which a test's
    // expected status never matches.
    if (pipe == nullptr) {
        return {-1, out};
    }
    char buffer[4096];
    size_t got;
    // Reads until fread returns 0, at end of file or on an error, so output of any length is
    // gathered in 4 KiB pieces.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // pclose waits for the command. A command that did not exit normally, for example one killed
    // by a signal, is reported as -1 rather than an exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Empty when the report follows the documented schema, else the violations.
std::string SchemaViolations(const std::string& reportPath) {
    // Runs the repository's Python validator on the schema and the report, with its error output
    // folded into the captured text, so a failure message shows the validator's own words.
    const auto [status, out] = Capture(std::string(ORVEX_PYTHON) + " " + ORVEX_SOURCE_DIR +
                                       "/tests/support/validate_report.py " + ORVEX_SOURCE_DIR +
                                       "/doc/report.schema.json " + reportPath + " 2>&1");
    // Tests compare this with "", so any failure prints the status and the validator's output in
    // the assertion message.
    return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + out;
}

// One patch as Package::Write lays it out, both in patches.ini and as a file.
struct PatchSpec {
    // Used as the section name in patches.ini, in the file name patches/<id>.bin, and as the
    // document name the server journals.
    std::string id;
    std::string plain;       // the patch's plain bytes
    bool fileEncrypted;      // the package holds the encrypted form
    int declaredEncryption;  // EncryptionOn=
    std::string sha256Key;   // SHA256= (none when empty)
    // Raw "key=value\r\n" lines written at the top of the section, ahead of the standard keys, so
    // they take precedence over them.
    std::string extraKeys;
};

// A package folder with a list of patches, and a report beside the run.
class Package {
public:
    // Writes every patch file first and patches.ini last. Patches are numbered Patch1, Patch2, …
    // in the order given, which is the order the report and the server's journal are expected to
    // follow. Lines end in CRLF throughout.
    void Write(const std::vector<PatchSpec>& patches) {
        std::string list = "[Patches]\r\n";
        std::string sections;
        int n = 1;
        for (const PatchSpec& p : patches) {
            list += "Patch" + std::to_string(n++) + "=" + p.id + "\r\n";
            // The first of two equal keys counts: extra keys go first.
            sections += "[" + p.id + "]\r\n" + p.extraKeys +
                        "ProductID=FAMILY-X1\r\nOXRSystem=2.0-15\r\nPatchFile=patches\\" + p.id +
                        ".bin\r\nEncryptionOn=" + std::to_string(p.declaredEncryption) +
                        "\r\nPCFileName1=\"X100\"\r\n" +
                        (p.sha256Key.empty() ? "" : "SHA256=" + p.sha256Key + "\r\n");
            // An encrypted patch is written in plain form under sources/ and then passed through
            // orvex-encrypt into patches/; the package thus holds only what the encrypter
            // produced.
            if (p.fileEncrypted) {
                fixture.WriteFile("sources/" + p.id + ".plain", p.plain);
                EncryptInto(fixture.folder() + "sources/" + p.id + ".plain",
                            fixture.folder() + "patches/" + p.id + ".bin");
            } else {
                fixture.WriteFile("patches/" + p.id + ".bin", p.plain);
            }
        }
        // A second Write replaces patches.ini, but patch files from earlier calls stay in the
        // folder.
        fixture.WriteFile("patches.ini", list + sections);
    }
    // orvex-encrypt's output: the line to put into patches.ini.
    std::string EncryptInto(const std::string& source, const std::string& target) {
        // The target folder, usually patches/, may not exist yet, since the encrypter is run
        // before any plain patch file is written.
        fs::create_directories(fs::path(target).parent_path());
        const auto [status, out] =
            Capture(std::string(ORVEX_ENCRYPT_BINARY) + " " + source + " " + target);
        // A non-zero status fails the test without stopping it; the output is kept either way.
        EXPECT_EQ(status, 0);
        // Only the last call's output survives, so with several encrypted patches a test can check
        // only the last one's SHA256= line.
        encryptOutput = out;
        return out;
    }
    // The report lives under out/ in the working folder. RefusedCommandLineWritesNoFileItNames
    // lists that folder and expects exactly the files it wrote there.
    std::string reportPath() const { return fixture.workDir() + "out/report.json"; }
    ProgramRun Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   int timeout = 60) const {
        // Creates out/ before each run, because the program is expected to write the report into
        // an existing folder.
        fs::create_directories(fs::path(reportPath()).parent_path());
        std::vector<std::string> allEnv = kNoDisplay;
        allEnv.insert(allEnv.end(), env.begin(), env.end());
        // The fixture runs the program with these arguments and the headless environment, and
        // returns its exit code, output, error output and log.
        return fixture.Run(args, timeout, allEnv);
    }
    // Parsed without exceptions: a missing or malformed report gives a discarded value, not an
    // object, so a check such as is_object() fails with a message instead of aborting the test
    // binary.
    json Report() const { return json::parse(ReadWholeFile(reportPath()), nullptr, false); }

    PackageFixture fixture;
    std::string encryptOutput;
};

// The usual silent delivery command: host, admin and "secret", and the report path. Extra options
// are appended last, which PayloadThatIsNotThePackagedOneIsNeverCommitted relies on when it strips
// "-report FILE".
std::vector<std::string> Deliver(const OrvexdProcess& server, const Package& package,
                                 std::vector<std::string> extra) {
    std::vector<std::string> args = {"-noui",  "-h",      server.address(),    "-u", "admin", "-w",
                                     "secret", "-report", package.reportPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The exit's code and meaning, without the keys that explain them.
json CodeAndMeaning(const json& exit) {
    // Keeps only the two fields a case fixes, so a mismatch prints both; a missing key becomes
    // null and fails the comparison.
    return json({{"code", exit.value("code", json())}, {"meaning", exit.value("meaning", json())}});
}

bool LogHas(const ProgramRun& run, const std::string& text) {
    // Substring search over the run's whole log, so an expected text may span several CRLF-ended
    // lines.
    return run.log.find(text) != std::string::npos;
}

// Every file below a folder, as text.
std::string AllFilesBelow(const fs::path& folder) {
    // Regular files only, joined in the directory walk's order. It is used to search everything a
    // run left behind for a secret.
    std::string all;
    std::error_code ec;
    // The error_code overloads end the walk quietly on a missing or unreadable folder, instead of
    // throwing; the caller then simply finds nothing.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            all += ReadWholeFile(it->path().string());
        }
    }
    return all;
}

// A full delivery of one plain and one encrypted patch, with -verify and -restart. The report is
// checked field by field against the server's journal and against the bytes the test wrote, then
// the report folder is checked for stray files and the password.
TEST(Scripting, GoodRunReportsEveryPatchAndTheServer) {
    OrvexdProcess server(Profile().dump());
    ASSERT_TRUE(server.running());
    Package package;
    ASSERT_TRUE(package.fixture.ok());
    // The two sizes differ (150000 and 70001 bytes), so a size or hash swapped between the patches
    // would show.
    const std::string plain = Pattern(150000, 3);
    const std::string sealed = Pattern(70001, 4);
    // The key is case-insensitive; the second comes from orvex-encrypt.
    package.Write({{"1-PLAIN", plain, false, 0, Upper(Sha256(plain)), ""},
                   {"2-SEALED", sealed, true, 1, Sha256(sealed), ""}});
    // Write encrypts only 2-SEALED, so encryptOutput holds the encrypter's line for it: its hash
    // in lowercase hex, ended by a bare newline.
    EXPECT_EQ(package.encryptOutput, "SHA256=" + Sha256(sealed) + "\n");

    // -verify makes the program check that each patch became installed; -restart asks for a
    // restart afterwards.
    const ProgramRun run = package.Run(Deliver(server, package, {"-verify", "-restart"}));

    EXPECT_EQ(run.exitCode, 0) << run.log;
    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    // One DL_closeSession per patch: both were sent. closes[i] is then read as patch i's record.
    ASSERT_EQ(closes.size(), 2u) << run.log;
    EXPECT_EQ(SchemaViolations(package.reportPath()), "");
    const json report = package.Report();
    // A discarded parse, from a missing or malformed file, fails here and prints the raw file.
    ASSERT_TRUE(report.is_object()) << ReadWholeFile(package.reportPath());
    EXPECT_EQ(report["schema"], 1);
    EXPECT_EQ(report["program"], json({{"name", "orvex-patch"}, {"version", ORVEX_VERSION}}));
    EXPECT_EQ(report["mode"], "deliver");
    EXPECT_EQ(report["host"], server.address());
    EXPECT_EQ(report["user"], "admin");
    // Compared as strings, so this holds only while both timestamps share one fixed-width format.
    EXPECT_LE(report["started"].get<std::string>(), report["ended"].get<std::string>());
    EXPECT_EQ(report["server"], json::parse(R"({"name": "Orvex", "system": "OXR-SYS",
        "device": "Orvex Press", "code_base": "2.0-15", "product_text": "FAMILY-X1",
        "installed_patches": ["1-AAA"], "queues": ["A1_print", "A1_hold"]})"));
    const json& patches = report["patches"];
    ASSERT_EQ(patches.size(), 2u);
    const std::string plains[] = {plain, sealed};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json& p = patches[i];
        // The report lists patches in the order the server received them.
        EXPECT_EQ(p["id"], closes[i]["document"]);
        EXPECT_EQ(p["file"], "patches/" + p["id"].get<std::string>() + ".bin");
        // For 2-SEALED too, the size and both hashes are those of the plain bytes, not of the
        // encrypted file in the package.
        EXPECT_EQ(p["size"], plains[i].size());
        EXPECT_EQ(p["encrypted"], i == 1);
        EXPECT_EQ(p["expected_sha256"], Sha256(plains[i]));
        EXPECT_EQ(p["verdict"], "compatible");
        EXPECT_EQ(p["sent"], true);
        EXPECT_EQ(p["queue"], "A1_print");
        // job_id, bytes_sent and sha256 must agree with what the server itself journalled at close
        // for that patch.
        EXPECT_EQ(p["job_id"], closes[i]["jobId"]);
        EXPECT_EQ(p["bytes_sent"], closes[i]["bytes"]);
        EXPECT_EQ(p["sha256"], closes[i]["sha256"]);
        EXPECT_EQ(p["sha256"], Sha256(plains[i]));
        EXPECT_EQ(p["result"], 0);
        EXPECT_EQ(p["error"], nullptr);
        EXPECT_GE(p["seconds"].get<double>(), 0.0);
        EXPECT_EQ(p["installed"], true);
        EXPECT_EQ(p["reason"], nullptr);
        EXPECT_EQ(p["to_send"], true);
    }
    // "performed" is true only together with exactly one SERVER_restart in the journal, checked at
    // the end of this test.
    EXPECT_EQ(report["restart"], json({{"action", "restart"}, {"performed", true}}));
    EXPECT_EQ(CodeAndMeaning(report["exit"]), json({{"code", 0}, {"meaning", "delivered"}}));
    EXPECT_EQ(report["exit"]["outcome"], "ok");
    EXPECT_EQ(report["exit"]["detail"], nullptr);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(server.journalCalls("SERVER_restart").size(), 1u);
    // Nothing but the report is left in its folder; no password anywhere in it.
    std::vector<std::string> left;
    // A listing of out/: any leftover temporary file beside report.json fails the next check.
    for (const auto& entry : fs::directory_iterator(fs::path(package.reportPath()).parent_path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"report.json"});
    // "secret" is admin's password and was passed with -w; the report must not carry it.
    EXPECT_EQ(ReadWholeFile(package.reportPath()).find("secret"), std::string::npos);
    // Today's lines are all still there.
    EXPECT_TRUE(LogHas(run,
                       "DoDownload: QuorvelDownloadCloseSession 0, bytes 249f0\r\n"
                       "DoDownload: GetProgressInfo done 0\r\n"))
        << run.log;
}

// One server and one package a case, so that -j2 spreads them.
const std::string& RefusedPlain() {
    // Built once at first use and shared: the case table reads it when instantiated and each case
    // body compares the report's size with it.
    static const std::string plain = Pattern(1000, 5);
    return plain;
}

// One refused delivery: what the run is given, and what its exit code, exit meaning and report
// must say.
struct RefusedCase {
    const char* name;
    // With none, the run gets no patches.ini at all.
    std::vector<PatchSpec> patches;  // none: no patches.ini at all
    std::string host;                // empty: the server's address
    std::string password;
    std::vector<std::string> extra;
    int code;
    const char* meaning;
    // Whether the report carries the server object: true only for cases that got past the logon.
    bool serverKnown;
    // An empty string means the patch is listed with a null verdict.
    const char* verdict;  // of the first patch; nullptr: no patches in the report
    const char* error;    // of the first patch
};

// Lets gtest print a case by name in failure messages, instead of dumping its bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

// One case per exit meaning before or during delivery: codes 1, 2, 3 and 6. Every case passes
// -restart, and each must report that no restart was performed.
std::vector<RefusedCase> RefusedCases() {
    const std::string& plain = RefusedPlain();
    const PatchSpec good = {"1-GOOD", plain, false, 0, "", ""};
    return {
        {"package", {}, "", "secret", {}, 1, "package", false, nullptr, nullptr},
        {"connection",
         {good},
         "127.0.0.1:1",
         "secret",
         {"-t", "0"},
         2,
         "connection",
         false,
         "",
         nullptr},
        {"access", {good}, "", "wrong", {"-t", "0"}, 3, "access-denied", false, "", nullptr},
        {"server mismatch",
         {{"1-GOOD", plain, false, 0, "", "OXRSystem=2.0-16\r\n"}},
         "",
         "secret",
         {},
         6,
         "server-mismatch",
         true,
         "",
         nullptr},
        {"incompatible",
         {{"1-GOOD", plain, false, 0, "", "PCFileName1=X999\r\n"}},
         "",
         "secret",
         {},
         1,
         "incompatible",
         true,
         "incompatible",
         nullptr},
        {"missing prerequisite",
         {{"1-GOOD", plain, false, 0, "", "Depend1=9-NONE\r\n"}},
         "",
         "secret",
         {},
         1,
         "missing-prerequisites",
         true,
         "missing-prerequisites",
         nullptr},
        {"failed patch",
         {good, {"2-GONE", plain, false, 0, "", ""}},
         "",
         "secret",
         {},
         1,
         "failed",
         true,
         "compatible",
         nullptr},
    };
}

// Each case gets its own server and package, so cases may run in parallel.
class RefusedRun : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRun, ReportsWhatWasKnown) {
    const RefusedCase& c = GetParam();
    const std::string& plain = RefusedPlain();
    // A fresh server per case: an earlier case's delivery of 1-GOOD would otherwise make it
    // already installed.
    OrvexdProcess server(Profile().dump());  // nothing installed by an earlier case
    ASSERT_TRUE(server.running());
    Package package;
    ASSERT_TRUE(package.fixture.ok());
    // The "package" case writes nothing, so the run finds no patches.ini.
    if (!c.patches.empty()) {
        package.Write(c.patches);
    }
    // 2-GONE stays listed in patches.ini while its file is removed, so only the second patch
    // fails, and only once the first has gone through.
    if (std::string(c.name) == "failed patch") {
        package.fixture.RemoveFile("patches/2-GONE.bin");
    }
    // Unlike Deliver, the host and password vary by case, and -restart is always present.
    std::vector<std::string> args = {"-noui",
                                     "-h",
                                     c.host.empty() ? server.address() : c.host,
                                     "-u",
                                     "admin",
                                     "-w",
                                     c.password,
                                     "-restart",
                                     "-report",
                                     package.reportPath()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramRun run = package.Run(args);

    // The log is printed on failure, since it shows which step ended the run.
    EXPECT_EQ(run.exitCode, c.code) << run.log;
    // A report must exist even when the run stopped before reaching the server.
    ASSERT_TRUE(fs::exists(package.reportPath())) << run.log;
    EXPECT_EQ(SchemaViolations(package.reportPath()), "");
    const json report = package.Report();
    EXPECT_EQ(CodeAndMeaning(report["exit"]), json({{"code", c.code}, {"meaning", c.meaning}}));
    EXPECT_EQ(report["server"].is_object(), c.serverKnown) << report["server"];
    // No refused case may restart, although every case asks for it.
    EXPECT_EQ(report["restart"], json({{"action", "restart"}, {"performed", false}}));
    // Cases ending before the package was read leave the report's patch list empty.
    if (c.verdict == nullptr) {
        EXPECT_TRUE(report["patches"].empty());
        return;
    }
    // Patches known from patches.ini are all listed, even when none was judged.
    ASSERT_EQ(report["patches"].size(), c.patches.size());
    const json& first = report["patches"][0];
    // An empty verdict string in the table stands for a null verdict in the report.
    EXPECT_EQ(first["verdict"], *c.verdict ? json(c.verdict) : json(nullptr));
    // The size comes from the package's file, so it is known even when the server was never
    // reached.
    EXPECT_EQ(first["size"], plain.size());
    if (std::string(c.meaning) == "missing-prerequisites") {
        EXPECT_EQ(first["missing_prerequisites"], json({"9-NONE"}));
    }
    // The first patch went through; the second lacks its file, so it has no size or hash, error
    // "file" and result 1.
    if (std::string(c.meaning) == "failed") {
        EXPECT_EQ(first["sent"], true);
        EXPECT_EQ(first["result"], 0);
        const json& gone = report["patches"][1];
        EXPECT_EQ(gone["size"], nullptr);
        EXPECT_EQ(gone["sent"], false);
        EXPECT_EQ(gone["result"], 1);
        EXPECT_EQ(gone["error"], "file");
        EXPECT_EQ(gone["sha256"], nullptr);
    } else {
        // Nothing was sent: result stays null and bytes_sent 0.
        EXPECT_EQ(first["sent"], false);
        EXPECT_EQ(first["result"], nullptr);
        EXPECT_EQ(first["bytes_sent"], 0);
    }
    if (c.serverKnown) {
        EXPECT_EQ(report["server"]["code_base"], "2.0-15");
    }
}

// Names such as "server mismatch" become "server_mismatch", because gtest accepts only letters,
// digits and underscores in test names.
INSTANTIATE_TEST_SUITE_P(Scripting, RefusedRun, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Every refusal names the check that decided with both values, in the
// report and in one line on standard error; the log keeps its lines.
TEST(Scripting, EveryRefusalSaysWhyWithBothValues) {
    // A small patch reused by every case; its id differs per case.
    const std::string plain = Pattern(800, 21);
    // One refusal, its expected structured reason on the patch and detail on the exit, and a
    // phrase its text must contain.
    struct Case {
        const char* name;
        const char* id;
        std::string extraKeys;
        // Edits to the profile before the case's server starts; `same` leaves it as it is.
        std::function<void(json&)> server;  // changes to the profile
        int code;
        const char* outcome;
        json reason;  // of the patch
        // The exit's detail with "text" removed, since the text is matched only by the `says`
        // phrase.
        json detail;  // exit.detail without its text
        const char* says;
    };
    // A no-op edit for cases that differ only in the package.
    const auto same = [](json&) {};
    // Cases ending in code 1 are refused per patch by a gate, and carry both a patch reason and an
    // exit detail. Code 6 cases are refused for the whole server, so only the exit has a detail.
    // The "already installed" case is a success that still records why the patch is skipped.
    const Case cases[] = {
        {"PCFileName",
         "1-WHY",
         "PCFileName1=X999\r\n",
         same,
         1,
         "not-applicable",
         {{"gate", "PCFileName"}, {"package", "X999"}, {"server", "X100"}},
         {{"cause", "incompatible"}, {"package", nullptr}, {"server", nullptr}},
         "patch 1-WHY incompatible: PCFileName: the patch wants X999, the server has X100"},
        {"system of the patch",
         "1-WHY",
         "sv1=OXR-7\r\nsv2=OXR-8\r\n",
         same,
         1,
         "not-applicable",
         {{"gate", "sv"}, {"package", "OXR-7, OXR-8"}, {"server", "OXR-SYS"}},
         {{"cause", "incompatible"}, {"package", nullptr}, {"server", nullptr}},
         "sv: the patch wants OXR-7, OXR-8, the server has OXR-SYS"},
        {"prerequisite",
         "1-WHY",
         "Depend1=9-NONE\r\n",
         same,
         1,
         "not-applicable",
         {{"gate", "prerequisite"}, {"package", "9-NONE"}, {"server", "1-AAA"}},
         {{"cause", "missing-prerequisites"}, {"package", nullptr}, {"server", nullptr}},
         "patch 1-WHY missing-prerequisites: prerequisites 9-NONE not installed on the server "
         "(it has 1-AAA)"},
        {"already installed",
         "1-AAA",
         "",
         same,
         0,
         "ok",
         {{"gate", "installed"}, {"package", "1-AAA"}, {"server", "1-AAA"}},
         nullptr,
         nullptr},
        {"system version",
         "1-WHY",
         "OXRSystem=2.0-16\r\n",
         same,
         6,
         "not-applicable",
         nullptr,
         {{"cause", "OXRSystem"}, {"package", "2.0-16"}, {"server", "2.0-15"}},
         "OXRSystem: the package wants system version 2.0-16, the server has 2.0-15"},
        {"product",
         "1-WHY",
         "",
         [](json& p) { p["files"]["/not-scsi0/persist/product.name"] = "FAMILY-Q7"; },
         6,
         "not-applicable",
         nullptr,
         {{"cause", "ProductID"}, {"package", "FAMILY-X1"}, {"server", "FAMILY-Q7"}},
         "ProductID: the package wants FAMILY-X1, the server has FAMILY-Q7"},
        {"no product file",
         "1-WHY",
         "",
         [](json& p) { p["files"].erase("/not-scsi0/persist/product.name"); },
         6,
         "not-applicable",
         nullptr,
         {{"cause", "ProductID"}, {"package", "FAMILY-X1"}, {"server", nullptr}},
         "ProductID: the package wants FAMILY-X1, the server has no readable product file"},
    };
    // Each case gets a fresh server from its own profile and a fresh package, under -dryrun, so
    // nothing is sent even when a case would pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json profile = Profile();
        c.server(profile);
        OrvexdProcess server(profile.dump());
        ASSERT_TRUE(server.running());
        Package package;
        ASSERT_TRUE(package.fixture.ok());
        package.Write({{c.id, plain, false, 0, "", c.extraKeys}});

        const ProgramRun run = package.Run(Deliver(server, package, {"-dryrun"}));

        EXPECT_EQ(run.exitCode, c.code) << run.log;
        EXPECT_EQ(SchemaViolations(package.reportPath()), "");
        const json report = package.Report();
        EXPECT_EQ(report["exit"]["outcome"], c.outcome);
        const json& patch = report["patches"][0];
        if (c.reason.is_null()) {
            EXPECT_EQ(patch["reason"], nullptr);
        } else {
            // A copy with "text" removed, so gate, package and server values are compared exactly
            // and the wording is left free.
            json reason = patch["reason"];
            reason.erase("text");
            EXPECT_EQ(reason, c.reason);
        }
        // Without an exit detail the run must also print nothing on standard error; that holds
        // only for the "already installed" case, which ends with code 0.
        if (c.detail.is_null()) {
            EXPECT_EQ(report["exit"]["detail"], nullptr);
            EXPECT_EQ(run.err, "");
            continue;
        }
        json detail = report["exit"]["detail"];
        // The phrase is looked for inside the longer text, which may add more context.
        EXPECT_NE(detail.value("text", "").find(c.says), std::string::npos) << detail;
        detail.erase("text");
        EXPECT_EQ(detail, c.detail);
        // Standard error holds exactly one line: the program name and the same text as the report.
        EXPECT_EQ(run.err, "orvex-patch: " + report["exit"]["detail"].value("text", "") + "\n");
        // The log says what it always said, and nothing more.
        EXPECT_EQ(run.log.find(c.says), std::string::npos) << run.log;
        // "wants" appears in each refusal text, so its absence shows the log gained none of these
        // texts.
        EXPECT_EQ(run.log.find("wants"), std::string::npos) << run.log;
    }
}

// A connection that fails says why, in the report and in one line on
// standard error; a TLS cause ends the retry loop at once, as trying again
// cannot help, while a refused connection keeps trying.
TEST(Scripting, ConnectionFailureSaysWhyAndTlsDoesNotRetry) {
    // Test certificates: a CA, a server certificate and key, and a second CA that did not sign the
    // server.
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    // Serves TLS with the test certificate; tlsServer.address() alone is the plain form of the
    // same host.
    OrvexdProcess tlsServer(Profile().dump(),
                            {"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()});
    ASSERT_TRUE(tlsServer.running());
    OrvexdProcess plainServer(Profile().dump());
    ASSERT_TRUE(plainServer.running());
    const std::string tlsHost = "tls://" + tlsServer.address();
    // Filled inside the block below with the address of a server that has been stopped by then.
    std::string closed;
    {
        // The server is destroyed when the block ends; the "refused" case then expects "connection
        // refused by" at its address.
        OrvexdProcess gone(Profile().dump());
        ASSERT_TRUE(gone.running());
        closed = gone.address();
    }
    struct Case {
        const char* name;
        std::string host;
        std::string password;
        std::vector<std::string> env;
        std::vector<std::string> extra;
        int code;
        const char* cause;
        std::string says;
        // True only for the refused connection: its log must show the retry loop ran to its
        // 10-second total despite -t 0.
        bool retries;  // spends the whole -t before giving up
    };
    // A path under the test PKI folder that is never created, for the CA-file error.
    const std::string missingCa = pki.dir() + "/no-such-ca.pem";
    // Each case fails in a different way: refused, wrong CA, missing CA file, plain client to a
    // TLS server, TLS client to a plain server, and a wrong password over TLS. Only the last ends
    // with code 3; the rest end with code 2.
    const Case cases[] = {
        {"refused",
         closed,
         "secret",
         {},
         {"-t", "0"},
         2,
         "refused",
         "connection refused by " + closed,
         true},
        {"certificate of another CA",
         tlsHost,
         "secret",
         {"ORVEX_CA_FILE=" + pki.otherCaCert()},
         {"-t", "1"},
         2,
         "tls-verify",
         "does not verify: unable to get local issuer certificate",
         false},
        {"CA file missing",
         tlsHost,
         "secret",
         {"ORVEX_CA_FILE=" + missingCa},
         {"-t", "1"},
         2,
         "tls-files",
         "ORVEX_CA_FILE " + missingCa + ": not found",
         false},
        {"plain host, TLS server",
         tlsServer.address(),
         "secret",
         {},
         {"-t", "1"},
         2,
         "plain-on-tls",
         "speaks TLS: give the host as tls://",
         false},
        {"TLS host, plain server",
         "tls://" + plainServer.address(),
         "secret",
         {"ORVEX_CA_FILE=" + pki.caCert()},
         {"-t", "1"},
         2,
         "tls-on-plain",
         "speaks plain, not TLS",
         false},
        {"logon refused",
         tlsHost,
         "wrong",
         {"ORVEX_CA_FILE=" + pki.caCert()},
         {"-t", "1"},
         3,
         "logon-refused",
         "the server refused the logon of user admin",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        ASSERT_TRUE(package.fixture.ok());
        package.Write({{"1-NET", Pattern(300, 22), false, 0, "", ""}});
        std::vector<std::string> args = {"-noui",    "-h",      c.host,
                                         "-u",       "admin",   "-w",
                                         c.password, "-report", package.reportPath()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // Wall time of the whole run, used to show that the TLS causes do not wait in the retry
        // loop.
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun run = package.Run(args, c.env);
        // duration_cast truncates, so 9.9 seconds counts as 9 and passes the under-10 check.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();

        EXPECT_EQ(run.exitCode, c.code) << run.log;
        EXPECT_EQ(SchemaViolations(package.reportPath()), "");
        const json detail = package.Report()["exit"]["detail"];
        // Every case must leave an exit detail; the full report is printed if not.
        ASSERT_TRUE(detail.is_object()) << package.Report().dump();
        EXPECT_EQ(detail["cause"], c.cause);
        const std::string text = detail.value("text", "");
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // Standard error carries the same text as the report, on one line.
        EXPECT_EQ(run.err, "orvex-patch: " + text + "\n");
        if (c.retries) {
            // The refused connection keeps retrying until the loop's 10-second total, which the
            // log records.
            EXPECT_TRUE(LogHas(run, "ConnectToServer: Total Time elapsed 10 sec\r\n")) << run.log;
        } else {
            // Every non-retrying cause must end in under ten whole seconds.
            EXPECT_LT(seconds, 10) << run.log;  // no pause of the retry loop
        }
    }
}

// A person at a terminal sees one line per patch, rewritten as it goes;
// standard error that is no terminal, -q and the log never get it.
TEST(Scripting, ProgressOnlyOnATerminal) {
    // One package serves all three cases, each against a new server, so the patch is never already
    // installed.
    Package package;
    ASSERT_TRUE(package.fixture.ok());
    // 3 × 1024 × 1024 + 5 = 3145733 bytes, the figure the finished progress line must show twice.
    const std::string big = Pattern(3 * 1024 * 1024 + 5, 23);
    package.Write({{"1-PROG", big, false, 0, "", ""}});
    // An explicit -log file, so the test can check that progress never reaches the log.
    const std::string log = package.fixture.workDir() + "pty.log";
    struct Case {
        const char* name;
        bool terminal;
        const char* extra;
        bool shows;
    };
    const Case cases[] = {
        {"terminal", true, "", true},
        {"terminal, -q", true, " -q", false},
        {"no terminal", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexdProcess server(Profile().dump());
        ASSERT_TRUE(server.running());
        // Built as one shell string, because the terminal case must hand the whole command to
        // script(1).
        const std::string command = package.fixture.programPath() + " -noui -h " +
                                    server.address() + " -u admin -w secret -log " + log + c.extra;
        // The display variables are emptied on the command line here, as kNoDisplay does for runs
        // through the fixture; timeout stops a hung run after 60 seconds.
        std::string shell = "cd " + package.fixture.workDir() +
                            " && DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=offscreen timeout 60 ";
        // script(1) runs the program on a pseudo-terminal and copies what it shows.
        shell += c.terminal ? "script -qefc '" + command + "' /dev/null </dev/null 2>&1"
                            : command + " </dev/null 2>&1";
        // With stderr merged into stdout in both forms, `shown` holds everything the program
        // printed.
        const auto [status, shown] = Capture(shell);
        EXPECT_EQ(status, 0) << shown;
        // A line beginning with a carriage return is rewritten in place on a terminal; this is the
        // line for the last block, showing all 3145733 bytes.
        const std::string done = "\r1-PROG  3145733 / 3145733 bytes  ";
        EXPECT_EQ(shown.find(done) != std::string::npos, c.shows) << shown;
        if (c.shows) {
            // The final line ends with a rate in KiB/s and "done".
            EXPECT_NE(shown.find("KiB/s  done"), std::string::npos) << shown;
        } else {
            // Without a terminal, or with -q, no progress line of any kind may appear.
            EXPECT_EQ(shown.find("KiB/s"), std::string::npos) << shown;
        }
        // The log never gets progress lines, in any of the three cases.
        EXPECT_EQ(ReadWholeFile(log).find("KiB/s"), std::string::npos);
    }
}

// A file name may hold spaces; a refused command line writes no file it
// names, neither report nor log, however its words were meant.
TEST(Scripting, RefusedCommandLineWritesNoFileItNames) {
    // A live server, so the first run with spaced names can end in "ready".
    OrvexdProcess server(Profile().dump());
    ASSERT_TRUE(server.running());
    Package package;
    ASSERT_TRUE(package.fixture.ok());
    package.Write({{"1-KEEP", Pattern(100, 11), false, 0, "", ""}});
    // A folder holding only known files, listed at the end to catch any file a refused run
    // created.
    const std::string out = package.fixture.workDir() + "out/";
    fs::create_directories(out);
    const std::string keep = out + "keep";
    // A file whose content must survive every run below.
    std::ofstream(keep) << "precious";
    ASSERT_EQ(ReadWholeFile(keep), "precious");

    const std::vector<std::string> base = {"-noui", "-h", server.address(), "-u",
                                           "admin", "-w", "secret",         "-dryrun"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Both names hold a space and are passed as single arguments; the run must write both files
    // under exactly these names.
    ProgramRun run =
        package.Run(with({"-report", out + "keep 2.json", "-log", out + "keep 2.log"}));
    EXPECT_EQ(run.exitCode, 0) << run.log << run.err;
    EXPECT_EQ(json::parse(ReadWholeFile(out + "keep 2.json"))["exit"]["meaning"], "ready");
    // The log file starts with the command line, as every log does.
    EXPECT_EQ(ReadWholeFile(out + "keep 2.log").rfind("ParseCommandLine : Commande line ", 0), 0u);

    // Three lines the program refuses: an unknown option last, an unknown option first, and an
    // empty user. Each also names a report and a log.
    const struct {
        const char* name;
        std::vector<std::string> extra;
    } refused[] = {
        {"unknown option", {"-report", out + "r.json", "-log", out + "r.log", "-bogus"}},
        {"unknown option first", {"-bogus", "-log", out + "r.log", "-report", out + "r.json"}},
        {"empty user", {"-u", "", "-report", out + "r.json", "-log", out + "r.log"}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        run = package.Run(with(c.extra));
        // A refused command line ends with code 1.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_FALSE(fs::exists(out + "r.json"));
        EXPECT_FALSE(fs::exists(out + "r.log"));
        // The run still writes its default log, which names the refusal.
        EXPECT_TRUE(run.logExists) << "the default log says what happened";
        EXPECT_NE(run.log.find("command line error "), std::string::npos) << run.log;
    }
    EXPECT_EQ(ReadWholeFile(keep), "precious");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) {
        left.push_back(entry.path().filename().string());
    }
    // Sorted, because directory order is not fixed.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep", "keep 2.json", "keep 2.log"}));
}

// Cases run under -dryrun with -reboot. The program judges each patch and writes the report, but
// must make no download call and no restart, reboot or job action, whether the patch would be sent
// or not.
TEST(Scripting, DryRunJudgesButSendsNothingAndNeverRestarts) {
    const std::string plain = Pattern(5000, 6);
    struct Case {
        const char* name;
        std::string extraKeys;
        int code;
        const char* meaning;
        const char* verdict;
    };
    const Case cases[] = {
        {"ready", "", 0, "ready", "compatible"},
        {"installed already", "", 0, "ready", "already-installed"},
        {"prerequisite missing", "Depend1=9-NONE\r\n", 1, "missing-prerequisites",
         "missing-prerequisites"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexdProcess server(Profile().dump());
        ASSERT_TRUE(server.running());
        Package package;
        ASSERT_TRUE(package.fixture.ok());
        const std::string id = std::string(c.verdict) == "already-installed" ? "1-AAA" : "1-DRY";
        package.Write({{id, plain, false, 0, Sha256(plain), c.extraKeys}});

        const ProgramRun run = package.Run(Deliver(server, package, {"-dryrun", "-reboot"}));

        EXPECT_EQ(run.exitCode, c.code) << run.log;
        // Every call the server journalled in this run.
        for (const json& call : server.journalLines()) {
            const std::string name = call.value("call", "");
            // rfind with position 0 tests whether the name starts with "DL_", so any download call
            // fails the test.
            EXPECT_NE(name.rfind("DL_", 0), 0u) << name;
            EXPECT_NE(name, "SERVER_restart");
            EXPECT_NE(name, "SERVER_reboot");
            EXPECT_NE(name, "JOBM_performAction");
        }
        // The log must not claim a reboot either.
        EXPECT_FALSE(LogHas(run, "Rebooting")) << run.log;
        EXPECT_EQ(SchemaViolations(package.reportPath()), "");
        const json report = package.Report();
        EXPECT_EQ(report["mode"], "dryrun");
        EXPECT_EQ(CodeAndMeaning(report["exit"]), json({{"code", c.code}, {"meaning", c.meaning}}));
        // -reboot was asked for and is reported as the action, but never performed.
        EXPECT_EQ(report["restart"], json({{"action", "reboot"}, {"performed", false}}));
        ASSERT_EQ(report["patches"].size(), 1u);
        EXPECT_EQ(report["patches"][0]["verdict"], c.verdict);
        EXPECT_EQ(report["patches"][0]["sent"], false);
        EXPECT_EQ(report["patches"][0]["result"], nullptr);
        // Only cases with exit code 0 log that the patch would be sent.
        if (c.code == 0) {
            EXPECT_TRUE(LogHas(run, "DoDownload: dry run, patch " + id + " would be sent\r\n"))
                << run.log;
        }
    }
}

// A dry run reads every patch file as a delivery would: what a delivery
// would fail on fails the dry run with the same code and meaning.
TEST(Scripting, DryRunReadsEveryPatchFileAsADeliveryWould) {
    // 70000 bytes, so the "bytes not the packaged ones" case can check a real size.
    const std::string plain = Pattern(70000, 12);
    // A well-formed hash that does not match the patch's bytes.
    const std::string wrong = Sha256("something else");
    struct Case {
        const char* name;
        PatchSpec patch;
        // Changes the package after Write, for faults patches.ini cannot express.
        std::function<void(Package&)> spoil;  // after the package is written
        int code;
        const char* meaning;
        // The log text that must follow the patch id in the dry-run line.
        const char* logged;  // after "dry run, patch 1-DRY "
        // The size expected in the report; null when the file could not be read.
        json size;
        const char* error;
    };
    // Five cases: a missing file, a file too large to open, a wrong hash, an encrypted file
    // declared plain, and an encrypted file declared so. Only the last is ready; each failing case
    // ends with the same code a delivery would.
    const std::vector<Case> cases = {
        {"missing file",
         {"1-DRY", plain, false, 0, Sha256(plain), ""},
         [](Package& p) { p.fixture.RemoveFile("patches/1-DRY.bin"); },
         1,
         "failed",
         "would fail: OpenPatchFile 1",
         nullptr,
         "file"},
        {"file of 4 GiB",
         {"1-DRY", plain, false, 0, "", ""},
         [](Package& p) {
             // Sparse: no disk space is used.
             fs::resize_file(p.fixture.folder() + "patches/1-DRY.bin", 0x100000000ULL);
         },
         1,
         "failed",
         "would fail: OpenPatchFile 1",
         nullptr,
         "file"},
        {"bytes not the packaged ones",
         {"1-DRY", plain, false, 0, wrong, ""},
         [](Package&) {},
         11,
         "integrity",
         "would fail: SHA256 mismatch: patches.ini has ",
         plain.size(),
         "integrity"},
        {"encrypted file declared plain",
         {"1-DRY", plain, true, 0, Sha256(plain), ""},
         [](Package&) {},
         11,
         "integrity",
         "would fail: SHA256 mismatch: patches.ini has ",
         plain.size(),
         "integrity"},
        {"sound file",
         {"1-DRY", plain, true, 1, Sha256(plain), ""},
         [](Package&) {},
         0,
         "ready",
         "would be sent",
         plain.size(),
         nullptr},
    };
    // Fresh server and package per case; the spoil step runs after Write, so patches.ini still
    // lists the spoilt file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexdProcess server(Profile().dump());
        ASSERT_TRUE(server.running());
        Package package;
        ASSERT_TRUE(package.fixture.ok());
        // A sound patch after the spoilt one: a later success hides no failure.
        package.Write({c.patch, {"2-GOOD", Pattern(10, 13), false, 0, "", ""}});
        // Applied after Write, so patches.ini still lists a file that is now missing or resized.
        c.spoil(package);

        const ProgramRun run = package.Run(Deliver(server, package, {"-dryrun", "-restart"}));

        EXPECT_EQ(run.exitCode, c.code) << run.log;
        EXPECT_TRUE(LogHas(run, std::string("DoDownload: dry run, patch 1-DRY ") + c.logged))
            << run.log;
        // 2-GOOD is judged too, so a failing first patch does not stop the checks.
        EXPECT_TRUE(LogHas(run, "DoDownload: dry run, patch 2-GOOD would be sent\r\n"));
        // Nothing is opened on the server in any case; the whole check is local.
        EXPECT_FALSE(server.called("DL_openSession"));
        EXPECT_FALSE(server.called("SERVER_restart"));
        EXPECT_EQ(SchemaViolations(package.reportPath()), "");
        const json report = package.Report();
        EXPECT_EQ(CodeAndMeaning(report["exit"]), json({{"code", c.code}, {"meaning", c.meaning}}));
        const json& p = report["patches"][0];
        EXPECT_EQ(p["size"], c.size);
        EXPECT_EQ(p["sent"], false);
        // A null error in the table means the patch must have none.
        EXPECT_EQ(p["error"], c.error ? json(c.error) : json(nullptr));
        EXPECT_EQ(p["result"], nullptr) << "nothing was attempted";
        EXPECT_EQ(report["patches"][1]["error"], nullptr);
        // 2-GOOD was written with 10 bytes, and its size must show although the patch before it
        // failed.
        EXPECT_EQ(report["patches"][1]["size"], 10);
    }
}

// The report says a restart was performed only when the server accepted
// it; the log stays as it always was.
TEST(Scripting, RefusedRestartIsNotReportedPerformed) {
    // The same check for both actions: the server refuses the call with status -2.
    for (const char* action : {"restart", "reboot"}) {
        SCOPED_TRACE(action);
        const std::string call = std::string("SERVER_") + action;
        json profile = Profile();
        // Makes orvexd answer the named call with status -2 instead of performing it.
        profile["faults"] = {{{"call", call}, {"status", -2}}};
        OrvexdProcess server(profile.dump());
        ASSERT_TRUE(server.running());
        Package package;
        ASSERT_TRUE(package.fixture.ok());
        package.Write({{"1-RST", Pattern(100, 14), false, 0, "", ""}});

        // The action option is formed from the loop's name, "-restart" or "-reboot".
        const ProgramRun run = package.Run(Deliver(server, package, {std::string("-") + action}));

        // A refused restart does not change the exit code: the delivery itself succeeded.
        EXPECT_EQ(run.exitCode, 0) << run.log;
        // The program asked exactly once, and the server journalled its own -2 answer.
        ASSERT_EQ(server.journalCalls(call).size(), 1u);
        EXPECT_EQ(server.journalCalls(call)[0]["status"], -2);
        // The log keeps its usual lines, "Restarting Now" or "Rebooting Now", even though the
        // server refused.
        EXPECT_TRUE(
            LogHas(run, std::string("DoDownload: ") +
                            (action == std::string("restart") ? "Restarting" : "Rebooting") +
                            " Now\r\nDoDownload: --->\r\n"))
            << run.log;
        // Only the report tells that the action did not happen.
        EXPECT_EQ(package.Report()["restart"], json({{"action", action}, {"performed", false}}));
    }
}

// Each case makes the hash of the sent bytes differ from the SHA256= key. The program must cancel
// the download rather than close it, so nothing is installed or restarted, and exit with code 11.
TEST(Scripting, PayloadThatIsNotThePackagedOneIsNeverCommitted) {
    const std::string plain = Pattern(150000, 7);
    const std::string wrong = Sha256("something else");
    struct Case {
        const char* name;
        bool fileEncrypted;
        int declared;
        std::string key;
        bool report;
    };
    // The hash is wrong in the first two cases, and right but judged against the wrong form of the
    // file in the last two.
    const Case cases[] = {
        {"wrong key", false, 0, wrong, true},
        {"wrong key, no report", false, 0, wrong, false},
        {"plain file declared encrypted", false, 1, Sha256(plain), true},
        {"encrypted file declared plain", true, 0, Sha256(plain), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexdProcess server(Profile().dump());
        ASSERT_TRUE(server.running());
        Package package;
        ASSERT_TRUE(package.fixture.ok());
        package.Write({{"1-HASHED", plain, c.fileEncrypted, c.declared, c.key, ""}});
        // Deliver's arguments end in "-report", the report path and "-restart".
        std::vector<std::string> args = Deliver(server, package, {"-restart"});
        if (!c.report) {
            // With three arguments at the end, [end-3, end-1) covers "-report" and the path, so
            // "-restart" stays.
            args.erase(args.end() - 3, args.end() - 1);  // "-report FILE"
        }

        const ProgramRun run = package.Run(args);

        EXPECT_EQ(run.exitCode, 11) << run.log;
        // No closed session and no install: the payload was never committed.
        EXPECT_TRUE(server.journalCalls("DL_closeSession").empty());
        EXPECT_TRUE(server.journalCalls("install").empty());
        // Exactly one cancel: the download was opened and then abandoned.
        EXPECT_EQ(server.journalCalls("DL_cancel").size(), 1u);
        EXPECT_TRUE(server.journalCalls("SERVER_restart").empty());
        // One line names the patch and both hashes.
        size_t lines = 0;
        std::string sentHash;
        // Counts every "SHA256 mismatch" in the log; advancing one past each match keeps a match
        // from being counted twice.
        for (size_t at = 0; (at = run.log.find("SHA256 mismatch", at)) != std::string::npos; ++at) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << run.log;
        const std::string expectedLine =
            "DoDownload: SHA256 mismatch for patch 1-HASHED: "
            "patches.ini has " +
            c.key + ", the bytes sent have ";
        EXPECT_TRUE(LogHas(run, expectedLine)) << run.log;
        // Without -report no report file may appear; only the log is checked.
        if (!c.report) {
            EXPECT_FALSE(fs::exists(package.reportPath()));
            continue;
        }
        EXPECT_EQ(SchemaViolations(package.reportPath()), "");
        const json report = package.Report();
        EXPECT_EQ(CodeAndMeaning(report["exit"]), json({{"code", 11}, {"meaning", "integrity"}}));
        const json& p = report["patches"][0];
        EXPECT_EQ(p["sent"], false);
        EXPECT_EQ(p["job_id"], nullptr);
        EXPECT_EQ(p["error"], "integrity");
        EXPECT_EQ(p["result"], 11);
        // The whole payload was sent before its hash was known, so bytes_sent is the full plain
        // size even though "sent" is false.
        EXPECT_EQ(p["bytes_sent"], plain.size());
        EXPECT_EQ(p["expected_sha256"], c.key);
        ASSERT_TRUE(p["sha256"].is_string());
        // The hash of what was sent, which must differ from the package's key.
        EXPECT_NE(p["sha256"], c.key);
        // The log line ends with the sent hash, which is known only from the report.
        EXPECT_TRUE(
            LogHas(run, expectedLine + p["sha256"].get<std::string>() + "; download cancelled\r\n"))
            << run.log;
    }
}

TEST(Scripting, MalformedHashKeyRefusesThePackage) {
    Package package;
    ASSERT_TRUE(package.fixture.ok());
    package.Write({{"1-BAD", "bytes", false, 0, std::string(63, 'a'), ""}});
    // No password is given; the check asserts only the package error and its report.
    const ProgramRun run =
        package.Run({"-noui", "-u", "admin", "-h", "127.0.0.1:1", "-report", package.reportPath()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(LogHas(run, "Configuration File Error.")) << run.log;
    EXPECT_EQ(CodeAndMeaning(package.Report()["exit"]),
              json({{"code", 1}, {"meaning", "package"}}));
}

// With the job unknown as soon as the program asks for it, the program takes the patch as
// processed. Only -verify, which then looks for the patch in the installed list, catches that it
// was not installed.
TEST(Scripting, VerifyCatchesAPatchTheServerDidNotInstall) {
    // The server forgets the job at once (-15 counts as processed), long before
    // it would have installed it.
    json profile = Profile();
    // A 20-second ripping stage keeps the patch from being installed during the run.
    profile["processing"] = json::parse(
        R"([{"status": "spooling", "seconds": 0.05}, {"status": "ripping", "seconds": 20},
            {"status": "done printing", "seconds": 0}])");
    // Every job-attribute request is answered with -15.
    profile["faults"] = {{{"call", "JOBM_getJobAttribute"}, {"status", -15}}};
    struct Case {
        bool verify;
        int code;
        const char* meaning;
        json installed;
    };
    // Without -verify the run reports "delivered" with installed null; with -verify it reports
    // "not-installed", installed false and exit code 1.
    const Case cases[] = {{false, 0, "delivered", nullptr}, {true, 1, "not-installed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verify);
        OrvexdProcess server(profile.dump());
        ASSERT_TRUE(server.running());
        Package package;
        ASSERT_TRUE(package.fixture.ok());
        package.Write({{"1-LOST", Pattern(100, 8), false, 0, "", ""}});
        std::vector<std::string> extra = {"-restart"};
        if (c.verify) {
            extra.push_back("-verify");
        }
        const ProgramRun run = package.Run(Deliver(server, package, extra));

        EXPECT_EQ(run.exitCode, c.code) << run.log;
        // A failed verify also skips the requested restart.
        EXPECT_EQ(server.journalCalls("SERVER_restart").size(), c.verify ? 0u : 1u);
        EXPECT_EQ(LogHas(run,
                         "DoDownload: patch 1-LOST is not in the server's installed-patch "
                         "file after its job ended\r\n"),
                  c.verify)
            << run.log;
        const json report = package.Report();
        EXPECT_EQ(CodeAndMeaning(report["exit"]), json({{"code", c.code}, {"meaning", c.meaning}}));
        EXPECT_EQ(report["patches"][0]["installed"], c.installed);
        // In both cases the patch was sent.
        EXPECT_EQ(report["patches"][0]["sent"], true);
        EXPECT_EQ(report["restart"]["performed"], !c.verify);
        EXPECT_EQ(SchemaViolations(package.reportPath()), "");
    }
}

// The password for user "robot" comes from ORVEX_PASSWORD when -w is absent; -w takes precedence
// even when wrong, and with neither the logon fails with code 3. The password must never be
// written anywhere.
TEST(Scripting, PasswordFromTheEnvironment) {
    OrvexdProcess server(Profile().dump());
    ASSERT_TRUE(server.running());
    struct Case {
        const char* name;
        // Either empty or the pair "-w" and its value, appended after the other arguments.
        std::vector<std::string> password;  // -w and its value, or nothing
        std::vector<std::string> env;
        int code;
    };
    const std::string fromEnv = std::string("ORVEX_PASSWORD=") + kEnvPassword;
    const Case cases[] = {
        {"environment only", {}, {fromEnv}, 0},
        {"command line wins", {"-w", "wrong"}, {fromEnv}, 3},
        {"neither", {}, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        ASSERT_TRUE(package.fixture.ok());
        package.Write({{"1-ENV", Pattern(100, 9), false, 0, "", ""}});
        std::vector<std::string> args = {
            "-noui", "-h",      server.address(),    "-u", "robot", "-dryrun", "-t",
            "0",     "-report", package.reportPath()};
        args.insert(args.end(), c.password.begin(), c.password.end());

        const ProgramRun run = package.Run(args, c.env);

        EXPECT_EQ(run.exitCode, c.code) << run.log;
        // The log notes the password source only when it was used: no -w, and a successful logon.
        EXPECT_EQ(LogHas(run, "password from ORVEX_PASSWORD"), c.password.empty() && c.code == 0)
            << run.log;
        // The environment password must not appear in the log, in either output stream, or in any
        // file left in the work folder, the package folder or the server's state.
        for (const std::string& text :
             {run.log, run.out, run.err, AllFilesBelow(package.fixture.workDir()),
              AllFilesBelow(package.fixture.folder()), AllFilesBelow(server.stateDir())}) {
            EXPECT_EQ(text.find(kEnvPassword), std::string::npos);
        }
    }
}

// -log sends the log to the path named, even in another folder. A path that cannot be written,
// including a planted link, leaves a one-line warning on standard error and in the report, and the
// run still ends "ready".
TEST(Scripting, LogGoesWhereItIsToldOrTheRunGoesOnWithout) {
    OrvexdProcess server(Profile().dump());
    ASSERT_TRUE(server.running());
    Package package;
    ASSERT_TRUE(package.fixture.ok());
    package.Write({{"1-LOG", Pattern(100, 10), false, 0, "", ""}});
    // The log a run writes when no usable -log is given. It must never appear in this test, even
    // when -log fails.
    const std::string defaultLog = package.fixture.workDir() + "zirorodeverozo.log";

    // Another folder than the working directory.
    const std::string elsewhere = package.fixture.folder() + "../logs/run.log";
    // The folder must exist already: -log is not expected to create folders.
    fs::create_directories(fs::path(elsewhere).parent_path());
    ProgramRun run = package.Run(Deliver(server, package, {"-dryrun", "-log", elsewhere}));
    EXPECT_EQ(run.exitCode, 0);
    // A usable -log replaces the default log entirely.
    EXPECT_FALSE(fs::exists(defaultLog));
    const std::string log = ReadWholeFile(elsewhere);
    EXPECT_EQ(log.rfind("ParseCommandLine : Commande line -noui -h ", 0), 0u) << log;
    EXPECT_NE(log.find("DoDownload: dry run, patch 1-LOG would be sent\r\n"), std::string::npos);
    EXPECT_EQ(run.err, "");

    // When the log works, the report's log_error is null.
    EXPECT_EQ(package.Report()["log_error"], nullptr);

    // A log that cannot be written: one line on standard error, the same in
    // the report, and the run goes on. A link planted where the log goes
    // (a shared working folder) is never written through.
    const std::string victim = package.fixture.folder() + "../victim.txt";
    // A file the link below points to; its content must be unchanged at the end.
    std::ofstream(victim) << "precious\n";
    const std::string planted = package.fixture.folder() + "../logs/planted.log";
    // A symbolic link in the log folder, leading to the file above.
    fs::create_symlink(victim, planted);
    const std::string nowhere = package.fixture.folder() + "no-such-folder/run.log";
    // Three paths that cannot be used: one in a missing folder, one that is a symbolic link, and
    // /dev/full, where every write fails with ENOSPC.
    for (const std::string& path : {nowhere, planted, std::string("/dev/full")}) {
        run = package.Run(Deliver(server, package, {"-dryrun", "-log", path}));
        EXPECT_EQ(run.exitCode, 0) << path;
        EXPECT_FALSE(fs::exists(defaultLog));
        // The run must not create the missing folder or the file in it.
        EXPECT_FALSE(fs::exists(nowhere));
        EXPECT_EQ(run.err.rfind("orvex-patch: cannot write the log " + path + ": ", 0), 0u)
            << run.err;
        // The only newline is the last character: the warning is exactly one line.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        const json report = package.Report();
        EXPECT_EQ(CodeAndMeaning(report["exit"]), json({{"code", 0}, {"meaning", "ready"}}));
        ASSERT_TRUE(report["log_error"].is_string()) << path;
        // The report's log_error is the same text, without the program name and "; going on
        // without it".
        EXPECT_EQ(run.err, "orvex-patch: " + report["log_error"].get<std::string>() +
                               "; going on without it\n");
        EXPECT_EQ(SchemaViolations(package.reportPath()), "");
    }
    // The planted link was never written through.
    EXPECT_EQ(ReadWholeFile(victim), "precious\n");
}

// The README's "check, then deliver" script, as printed there, against a
// plain and a TLS server, then against one that does not fit.
TEST(Scripting, ReadmeScriptDeliversToEveryHostFormAndFailsWhenOneIsNotDelivered) {
    // The script runs as it appears in README.md: the test cuts the sh block out of the section
    // with that heading.
    const std::string readme = ReadWholeFile(std::string(ORVEX_SOURCE_DIR) + "/README.md");
    const size_t heading = readme.find("### A script: check, then deliver");
    ASSERT_NE(heading, std::string::npos);
    // The + 6 skips the six characters of "```sh\n", so the script starts at its first line.
    const size_t start = readme.find("```sh\n", heading) + 6;
    const std::string script = readme.substr(start, readme.find("```", start) - start);

    TestPki pki;
    ASSERT_TRUE(pki.ok());
    OrvexdProcess plain(Profile().dump());
    OrvexdProcess sealed(Profile().dump(),
                         {"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()});
    json otherProfile = Profile();
    // Raises the server's system number, so the package, which wants 2.0-15, does not fit this
    // server.
    otherProfile["dictionary"]["XJ7_SYSTEM"]["OXRSYSVERNUM"] = "16";
    OrvexdProcess other(otherProfile.dump());
    ASSERT_TRUE(plain.running() && sealed.running() && other.running());
    Package package;
    ASSERT_TRUE(package.fixture.ok());
    package.Write({{"1-SCRIPT", Pattern(3000, 15), false, 0, "", ""}});
    const std::string work = package.fixture.workDir();
    fs::create_directories(work + "logs");
    std::ofstream(work + "script.sh") << script;
    // The password file the script is given through ORVEX_PASSWORD_FILE.
    std::ofstream(work + "password") << "secret\n";

    auto runScript = [&](const std::vector<std::string>& hosts) {
        // The script runs from the package folder, with the password file, log folder and CA file
        // passed as environment variables and each host as a quoted argument.
        std::string command = "cd '" + package.fixture.folder() + "' && ORVEX_PASSWORD_FILE='" +
                              work + "password' ORVEX_LOG_DIR='" + work + "logs' ORVEX_CA_FILE='" +
                              pki.caCert() + "' sh '" + work + "script.sh'";
        for (const std::string& host : hosts) {
            command += " '" + host + "'";
        }
        return Capture(command + " 2>&1");
    };
    const std::string tlsHost = "tls://" + sealed.address();
    auto [status, out] = runScript({plain.address(), tlsHost});
    EXPECT_EQ(status, 0) << out;
    for (const std::string& host : {plain.address(), tlsHost}) {
        EXPECT_NE(out.find(host + ": delivered (exit 0), restart performed: true\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(plain.journalCalls("DL_closeSession").size(), 1u);
    EXPECT_EQ(sealed.journalCalls("DL_closeSession").size(), 1u);
    std::string tlsName = "2-tls___" + sealed.address();  // 127.0.0.1:PORT
    tlsName[tlsName.find(':')] = '_';
    EXPECT_EQ(json::parse(ReadWholeFile(work + "logs/" + tlsName + ".json"))["host"], tlsHost);

    // One server that does not fit: the others are still delivered, the
    // script says which was not and exits 1.
    std::tie(status, out) = runScript({other.address(), plain.address()});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(other.address() + ": not delivered: server-mismatch\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(plain.address() + ": delivered (exit 0)"), std::string::npos) << out;
    // The mismatch was found before any download began.
    EXPECT_FALSE(other.called("DL_openSession"));
    // Two closes in total: one from the first script run and one from this one.
    EXPECT_EQ(plain.journalCalls("DL_closeSession").size(), 2u);
}

TEST(Scripting, HelpNamesEveryOption) {
    PackageFixture package;
    ASSERT_TRUE(package.ok());
    // -help alone: no package is read and no server is needed.
    const ProgramRun run = package.Run({"-help"}, 30, kNoDisplay);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // Help writes no log file.
    EXPECT_FALSE(run.logExists);
    EXPECT_NE(run.out.find("orvex-patch " ORVEX_VERSION), std::string::npos) << run.out;
    // The usage line must be the second line of the output, right after the line naming the
    // program and its version.
    EXPECT_EQ(run.out.find("usage: orvex-patch "), run.out.find('\n') + 1) << run.out;
    for (const char* option : {"-noui", "-localsilentinstall", "-h", "-u", "-w", "-t", "-restart",
                               "-reboot", "-report", "-dryrun", "-verify", "-log", "-help"}) {
        // Each option starts a line of its own, indented by two spaces and followed by a space.
        EXPECT_NE(run.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    }
    EXPECT_NE(run.out.find("ORVEX_PASSWORD"), std::string::npos);
}

}  // namespace

#else
// Without the orvexd and orvex-encrypt binaries configured, the suite is reported as skipped, not
// as passed.
TEST(Scripting, NeedsOrvexdAndOrvexEncrypt) {
    GTEST_SKIP() << "orvexd or orvex-encrypt missing";
}
#endif
