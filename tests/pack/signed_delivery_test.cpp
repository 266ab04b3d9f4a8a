// Signed packages as a fleet meets them: packages built and signed by the
// real orvex-pack with certificates made at test time, delivered by the real
// program to a real orvexd. A package that is not what its signer signed is
// refused before the program connects; a file swapped after the check is
// never committed; without a keyring nothing changes.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/pack/pack_support.h"
#include "tests/support/orvexd_fixture.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex_pack::Sha256Hex;
using pack_test::Pack;
using pack_test::RunCommand;
using pack_test::Scratch;
using pack_test::ToolRun;

// Never a window, and no keyring but the one a case gives.
const std::vector<std::string> kQuiet = {
    "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "ORVEX_KEYRING="};
// Final text of every refused run. LineBeforeRefusal only accepts a log that ends with "\r\n" and
// then exactly this text, with nothing after it.
constexpr const char* kRefused = "Configuration File Error.";

// Builds the orvexd profile as JSON text. spoolingSeconds replaces only the first processing step,
// so a test can hold the program on each patch for as long as it needs.
std::string Profile(double spoolingSeconds = 0.05) {
    // The served patchInfo file starts with "1-AAA\r\n", the prerequisite the package manifest
    // lists. The tests then expect each committed patch id to be appended to it, one CRLF line
    // each.
    json profile = json::parse(R"({
      "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
      "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]}],
      "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
      "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
      "files": {"/not-scsi0/persist/patchInfo": "1-AAA\r\n",
                "/not-scsi0/persist/product.name": "FAMILY-X1"},
      "logicalPrinters": [{"name": "A1_print"}, {"name": "A1_patch"}],
      "processing": [{"status": "spooling", "seconds": 0.05}, {"status": "ripping", "seconds": 0.05},
                     {"status": "done printing", "seconds": 0}],
      "restartSeconds": 0
    })");
    // Index 0 is the "spooling" step. For example, Profile(2.0) keeps it for two seconds, while
    // ripping stays at 0.05.
    profile["processing"][0]["seconds"] = spoolingSeconds;
    return profile.dump();
}

// The result of ReadWholeFile is ignored, so a file that cannot be read is not reported here.
// Callers see only the bytes returned.
std::string ReadFile(const std::string& path) {
    std::string bytes;
    orvex_pack::ReadWholeFile(path, &bytes);
    return bytes;
}

// ASSERT_TRUE in a void helper returns only from WriteFile. The calling test records the failure
// and then carries on.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::string error;
    ASSERT_TRUE(orvex_pack::WriteNewFile(path, bytes, 0644, &error)) << error;
}

// The last line before "Configuration File Error." at the end of a log.
std::string LineBeforeRefusal(const std::string& log) {
    // The refusal must be the last line and have no line break after it.
    const std::string end = std::string("\r\n") + kRefused;
    // The marker text never starts with "VerifyPackage: ", so a row's prefix check fails and
    // prints the whole log.
    if (log.size() < end.size() || log.compare(log.size() - end.size(), end.size(), end) != 0) {
        return "<the log does not end with the refusal>";
    }
    // stop is the index of the CRLF just before the refusal.
    const size_t stop = log.size() - end.size();
    // For example, with the log "A\r\nB\r\nConfiguration File Error.", stop is 4 and rfind from 3
    // finds the CRLF at 1. So start+2 is 3, and the result is the one character "B".
    const size_t start = log.rfind("\r\n", stop - 1);
    // When no earlier CRLF exists, the refused line is the first line of the log and starts at 0.
    return log.substr(start == std::string::npos ? 0 : start + 2,
                      stop - (start == std::string::npos ? 0 : start + 2));
}

// The search restarts one byte past each match, so overlapping matches count. For example, "aa"
// occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The log without what a slow connect adds: a server that answers late (a
// loaded machine) gets the connect retried, which logs each try and the time
// it took. The runs compared must differ in nothing else.
std::string WithoutConnectRetries(const std::string& log) {
    std::string kept;
    // Walks the log one line at a time, each line with its CRLF. A last line without a CRLF runs
    // to the end of the log and is kept or dropped like the others.
    for (size_t start = 0; start < log.size();) {
        const size_t end = log.find("\r\n", start);
        const size_t next = end == std::string::npos ? log.size() : end + 2;
        const std::string line = log.substr(start, next - start);
        // The elapsed-time line stays, but its number is replaced, so runs on a loaded machine and
        // on an idle one compare equal.
        if (line.rfind("ConnectToServer: Total Time elapsed ", 0) == 0) {
            kept += "ConnectToServer: Total Time elapsed ...\r\n";
        } else if (line.rfind("ConnectToServer: trying ", 0) != 0 ||
                   line.find(" times\r\n") == std::string::npos) {
            // Only lines that start with "ConnectToServer: trying " and end with " times" plus
            // CRLF are dropped. Every other line is copied unchanged.
            kept += line;
        }
        start = next;
    }
    return kept;
}

// kQuiet with these entries ("NAME=value") in place of its own.
std::vector<std::string> WithEnvironment(const std::vector<std::string>& entries) {
    // For example, {"ORVEX_KEYRING=/k.pem"} gives DISPLAY=, WAYLAND_DISPLAY= and QT_QPA_PLATFORM=,
    // then "ORVEX_KEYRING=/k.pem".
    std::vector<std::string> environment;
    for (const std::string& quiet : kQuiet) {
        // The name keeps its "=", so "DISPLAY=" cannot match an entry such as "DISPLAY2=...".
        const std::string name = quiet.substr(0, quiet.find('=') + 1);
        bool replaced = false;
        for (const std::string& entry : entries) {
            replaced = replaced || entry.rfind(name, 0) == 0;
        }
        if (!replaced) {
            environment.push_back(quiet);
        }
    }
    // The given entries come after the kept defaults, in their own order. An entry whose name is
    // not in kQuiet is simply added.
    environment.insert(environment.end(), entries.begin(), entries.end());
    return environment;
}

// Checks every call the server has journaled since it started, not only the latest run. Once any
// download has happened, it stays true.
bool AnyDownloadCall(const OrvexdProcess& server) {
    for (const std::string& call : server.callNames()) {
        if (call.rfind("DL_", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Sources, certificates and two signed packages, made once for the suite.
class SignedPackages : public ::testing::Test {
protected:
    // Runs once for all the tests. An ASSERT here returns from SetUpTestSuite early, and the
    // remaining sources and packages are never made.
    static void SetUpTestSuite() {
        scratch_ = new Scratch();
        pki_ = new SigningPki();
        ASSERT_TRUE(pki_->ok());
        // ValidChains and the tamper rows rebuild these bytes with the same Pattern call, to know
        // the hash the MANIFEST holds for patches/1-A.bin.
        scratch_->Write("src/a.bin", pack_test::Pattern(3000, 1));
        scratch_->Write("src/a.txt", "What 1-A changes.\n");
        scratch_->Write("src/b.plain", pack_test::Pattern(70001, 2));
        scratch_->Write("src/c.bin", pack_test::Pattern(65536, 3));
        scratch_->Write("src/license.txt", "Sample licence.\n");
        scratch_->Write("src/other-license.txt", "Another package's licence.\n");
        // "LICENSE" is a placeholder, replaced for each package below. 2-B is the only patch
        // marked encrypt, so its stored bytes differ from src/b.plain.
        const std::string manifest = R"({
          "product": "FAMILY-X1", "system": "2.0-15", "default_action": "Restart",
          "license": "LICENSE",
          "products": [{"id": "FAMILY-X1", "prerequisites": ["1-AAA"]}],
          "patches": [
            {"id": "1-A", "file": "a.bin", "package_file": "patches/1-A.bin",
             "info_file": "a.txt", "short_description": "A",
             "compatibility": {"PCFileName": ["X100"]}},
            {"id": "2-B", "file": "b.plain", "package_file": "patches/2-B.bin", "encrypt": true,
             "short_description": "B"},
            {"id": "3-C", "file": "c.bin", "package_file": "patches/3-C.bin",
             "short_description": "C"}
          ]
        })";
        // Builds two packages that differ only in their licence file. The "other" package's
        // MANIFEST and signature are valid, but for a different license.txt, which the tamper rows
        // use.
        for (const auto& [name, license] :
             {std::pair{"signed", "license.txt"}, std::pair{"other", "other-license.txt"}}) {
            std::string text = manifest;
            // Replaces 7 characters, the length of "LICENSE". find is case-sensitive, so the
            // "license" key is skipped and only the value changes.
            text.replace(text.find("LICENSE"), 7, license);
            scratch_->Write(std::string("src/") + name + ".json", text);
            // Both packages are signed by the release key, with the release CA passed as the
            // chain.
            const ToolRun built =
                Pack({"build", scratch_->Path(std::string("src/") + name + ".json"),
                      scratch_->Path(name), "--sign-key", pki_->releaseKey(), "--sign-cert",
                      pki_->releaseCert(), "--sign-chain", pki_->releaseCa()});
            ASSERT_EQ(built.code, 0) << built.out << built.err;
        }
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete scratch_;
    }

    // A fresh copy of the signed package (or of another); its path.
    std::string Copy(const std::string& which = "signed") {
        // work_ is new for each test, so the counter only has to keep copies within one test
        // apart.
        std::string target = work_.Path("pkg" + std::to_string(++copies_));
        fs::copy(scratch_->Path(which), target, fs::copy_options::recursive);
        return target;
    }

    // NOLINTNEXTLINE(bugprone-exception-escape): json's destructor only frees memory
    struct Run {
        ToolRun tool;
        std::string log;
        json report;
    };
    // program (default: the package's own) run silently against server.
    Run Deliver(const std::string& pkg, const OrvexdProcess& server,
                const std::vector<std::string>& extra, const std::vector<std::string>& env = {},
                const std::string& program = "") {
        // Each run gets its own working folder, so its log and report.json are never left over
        // from an earlier run.
        const std::string cwd = work_.Path("run" + std::to_string(++runs_));
        std::string error;
        EXPECT_TRUE(orvex_pack::MakeDirectories(cwd, &error)) << error;
        // The user and password match the profile's only user. The report is written relative to
        // the working folder.
        std::vector<std::string> argv = {program.empty() ? pkg + "/orvex-patch" : program,
                                         "-noui",
                                         "-h",
                                         server.address(),
                                         "-u",
                                         "admin",
                                         "-w",
                                         "secret",
                                         "-t",
                                         "0",
                                         "-report",
                                         "report.json"};
        // Extra options go after the defaults.
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> environment = WithEnvironment(env);
        Run run;
        run.tool = RunCommand(argv, environment, cwd, 120);
        // An unreadable log reads as whatever ReadFile returns. Checks on the log then fail and
        // print it.
        run.log = ReadFile(cwd + "/zirorodeverozo.log");
        // allow_exceptions is false, so a missing or broken report gives a discarded value rather
        // than throwing. That is why tests check is_object before indexing it.
        run.report = json::parse(ReadFile(cwd + "/report.json"), nullptr, false);
        return run;
    }

    // Signs pkg's MANIFEST with the openssl command line instead of orvex-pack.
    void OpensslSign(const std::string& pkg, const std::string& signer,
                     const std::string& chain) const {
        // Makes a detached DER CMS signature over MANIFEST, overwriting MANIFEST.cms and leaving
        // MANIFEST itself as it is. -certfile bundles the chain so the verifier can build the path
        // to the keyring's CA.
        const ToolRun run =
            RunCommand({"/usr/bin/openssl", "cms", "-sign", "-binary", "-nosmimecap", "-outform",
                        "DER", "-in", pkg + "/MANIFEST", "-signer", pki_->Cert(signer), "-inkey",
                        pki_->Key(signer), "-certfile", chain, "-out", pkg + "/MANIFEST.cms"});
        ASSERT_EQ(run.code, 0) << run.err;
    }

    // Shared by every test in the suite and set only in SetUpTestSuite: the sources and the
    // "signed" and "other" packages.
    static Scratch* scratch_;
    static SigningPki* pki_;
    // Per-test scratch holding copies, run folders and other test-made files.
    Scratch work_;
    int copies_ = 0;
    // ValidChainsAreAccepted uses runs_ to find the folder of its last run.
    int runs_ = 0;
};

// Stay null until SetUpTestSuite runs, and are deleted in TearDownTestSuite.
Scratch* SignedPackages::scratch_ = nullptr;
SigningPki* SignedPackages::pki_ = nullptr;

// Every way a package can differ from what its signer signed: each is refused
// before the program connects, with one log line saying why, exactly like a
// broken patches.ini; the server hears nothing.
TEST_F(SignedPackages, TamperedPackagesNeverReachTheServer) {
    // One tampering case. status defaults to "invalid", and an empty keyring means the root
    // certificate.
    struct Row {
        Row(const char* n, std::function<void(const std::string&)> t, std::string r,
            const char* s = "invalid", std::string k = "")
            : name(n),
              tamper(std::move(t)),
              reason(std::move(r)),
              status(s),
              keyring(std::move(k)) {}
        const char* name;
        std::function<void(const std::string& pkg)> tamper;
        std::string reason;   // the start of the log line after "VerifyPackage: "
        const char* status;   // the report's
        std::string keyring;  // empty: the root CA
    };
    // A folder beside the package copies, as a target for paths that lead out of a package.
    const std::string outside = work_.Path("outside");
    fs::create_directories(outside);
    // In place: the program stays executable.
    auto append = [](const std::string& file) {
        // Adds one byte, which changes size and hash. For example, patches/1-A.bin goes from
        // Sha256Hex(plainA) to Sha256Hex(plainA + "x"), the two hashes the first "altered" row
        // expects.
        return [file](const std::string& pkg) {
            std::ofstream(pkg + "/" + file, std::ios::app | std::ios::binary) << "x";
        };
    };
    auto hashOf = [](const std::string& bytes) { return Sha256Hex(bytes); };
    // A MANIFEST with one more line, validly signed: what a careless or old
    // signing tool might make.
    auto signedWithLine = [&](const std::string& line) {
        return [this, line](const std::string& pkg) {
            WriteFile(pkg + "/MANIFEST", line + "\n" + ReadFile(pkg + "/MANIFEST"));
            OpensslSign(pkg, "release", pki_->releaseCa());
        };
    };
    auto signedBy = [&](const std::string& signer, const std::string& chain) {
        // Re-signs the unchanged MANIFEST with another signer and chain. Any refusal must come
        // from the signer checks.
        return [this, signer, chain](const std::string& pkg) { OpensslSign(pkg, signer, chain); };
    };
    // The bytes of src/a.bin, so their hash is the one the signed MANIFEST holds for
    // patches/1-A.bin.
    const std::string plainA = pack_test::Pattern(3000, 1);
    const std::vector<Row> rows = {
        {"signature removed", [](const std::string& pkg) { fs::remove(pkg + "/MANIFEST.cms"); },
         "package not signed: MANIFEST.cms is missing", "unsigned"},
        {"never signed",
         [](const std::string& pkg) {
             // With both signature files gone, the package reads as never signed rather than as a
             // missing signature.
             fs::remove(pkg + "/MANIFEST.cms");
             fs::remove(pkg + "/MANIFEST");
         },
         "package not signed: no MANIFEST, no MANIFEST.cms", "unsigned"},
        {"plain patch altered", append("patches/1-A.bin"),
         "file patches/1-A.bin altered: MANIFEST has " + hashOf(plainA) + ", the file has " +
             hashOf(plainA + "x")},
        {"encrypted patch altered", append("patches/2-B.bin"), "file patches/2-B.bin altered"},
        {"patch and its SHA256 key changed together",
         [&](const std::string& pkg) {
             // Changes the patch and its hash in patches.ini together. The row still expects a
             // refusal naming patches.ini, which the MANIFEST also lists.
             const std::string evil = "evil bytes";
             WriteFile(pkg + "/patches/1-A.bin", evil);
             std::string list = ReadFile(pkg + "/patches.ini");
             // 64 is the length of a hex SHA-256.
             list.replace(list.find(hashOf(plainA)), 64, hashOf(evil));
             WriteFile(pkg + "/patches.ini", list);
         },
         "file patches.ini altered"},
        {"program altered", append("orvex-patch"), "file orvex-patch altered"},
        {"parser library altered", append(ORVEX_XERCES_SONAME),
         std::string("file ") + ORVEX_XERCES_SONAME + " altered"},
        {"descriptor altered", append("config.xml"), "file config.xml altered"},
        {"licence altered", append("license.txt"), "file license.txt altered"},
        {"info file altered", append("patches/a.txt"), "file patches/a.txt altered"},
        {"patch file added",
         [](const std::string& pkg) { WriteFile(pkg + "/patches/4-D.bin", "more"); },
         "file patches/4-D.bin not listed in MANIFEST"},
        {"library planted beside the program",
         [](const std::string& pkg) { WriteFile(pkg + "/libstdc++.so.6", "ELF"); },
         "file libstdc++.so.6 not listed in MANIFEST"},
        {"descriptor removed (its prerequisites with it)",
         [](const std::string& pkg) { fs::remove(pkg + "/config.xml"); },
         "file config.xml missing: MANIFEST lists it"},
        {"patch renamed",
         [](const std::string& pkg) {
             // The row expects the listed name to be reported missing.
             fs::rename(pkg + "/patches/3-C.bin", pkg + "/patches/3-C.old");
         },
         "file patches/3-C.bin missing: MANIFEST lists it"},
        {"two patch files swapped",
         [](const std::string& pkg) {
             // Swaps the two contents through a temporary name. Both listed names still exist, so
             // only their hashes show the change.
             fs::rename(pkg + "/patches/1-A.bin", pkg + "/swap");
             fs::rename(pkg + "/patches/3-C.bin", pkg + "/patches/1-A.bin");
             fs::rename(pkg + "/swap", pkg + "/patches/3-C.bin");
         },
         "file patches/1-A.bin altered"},
        {"MANIFEST edited to the altered patch",
         [&](const std::string& pkg) {
             // MANIFEST now matches the changed patch, but MANIFEST.cms still signs the original
             // MANIFEST.
             WriteFile(pkg + "/patches/1-A.bin", "evil");
             std::string manifest = ReadFile(pkg + "/MANIFEST");
             manifest.replace(manifest.find(hashOf(plainA)), 64, hashOf("evil"));
             WriteFile(pkg + "/MANIFEST", manifest);
         },
         "signature invalid: MANIFEST.cms does not sign this MANIFEST"},
        {"signature of another package",
         [&](const std::string& pkg) {
             // A valid signature by the same signer, but over the other package's MANIFEST.
             fs::copy_file(scratch_->Path("other/MANIFEST.cms"), pkg + "/MANIFEST.cms",
                           fs::copy_options::overwrite_existing);
         },
         "signature invalid: MANIFEST.cms does not sign this MANIFEST"},
        {"MANIFEST and signature of another package",
         [&](const std::string& pkg) {
             // MANIFEST and signature agree with each other, and the packages differ only in
             // license.txt. The refusal is therefore the licence hash.
             for (const char* file : {"MANIFEST", "MANIFEST.cms"}) {
                 fs::copy_file(scratch_->Path(std::string("other/") + file), pkg + "/" + file,
                               fs::copy_options::overwrite_existing);
             }
         },
         "file license.txt altered"},
        {"MANIFEST climbs out with ..", signedWithLine(hashOf("x") + "  ../outside.bin"),
         "file ../outside.bin leaves the package folder: MANIFEST line 1 names it"},
        {"MANIFEST names an absolute path", signedWithLine(hashOf("x") + "  /etc/passwd"),
         "file /etc/passwd leaves the package folder: MANIFEST line 1 names it"},
        {"patch is a link out of the folder",
         [&](const std::string& pkg) {
             // Same bytes as signed, so the hash would match. The refusal has to come from where
             // the link leads.
             WriteFile(outside + "/1-A.bin", plainA);  // the very bytes signed
             fs::remove(pkg + "/patches/1-A.bin");
             fs::create_symlink(outside + "/1-A.bin", pkg + "/patches/1-A.bin");
         },
         "file patches/1-A.bin leaves the package folder: it leads to " + outside +
             "/1-A.bin, outside the package folder"},
        {"patch is a fifo",
         [](const std::string& pkg) {
             // Reading a fifo would wait for a writer, so it has to be refused without being
             // opened for its bytes. The ASSERT returns only from this lambda.
             fs::remove(pkg + "/patches/3-C.bin");
             ASSERT_EQ(::mkfifo((pkg + "/patches/3-C.bin").c_str(), 0600), 0);
         },
         "file patches/3-C.bin is not a regular file: a fifo, socket or device"},
        {"signer expired", signedBy("expired", pki_->releaseCa()),
         "signer CN=Orvex Expired Signing,O=Orvex expired: valid until "},
        {"signer not for code signing", signedBy("mail-only", pki_->releaseCa()),
         "signer CN=Orvex Mail,O=Orvex is not for code signing: its extended key usage does not "
         "include code signing"},
        {"signer of an untrusted CA", signedBy("untrusted", pki_->untrustedCa()),
         "signer CN=Elsewhere Signing,O=Elsewhere (issuer CN=Unrelated Signing CA,O=Elsewhere) "
         "does not chain to a CA of the keyring "},
        {"development signer, release keyring", signedBy("development", pki_->developmentCa()),
         "signer CN=Orvex Development Signing,O=Orvex (issuer CN=Orvex Development CA,O=Orvex) "
         "does not chain to a CA of the keyring ",
         "invalid", pki_->releaseCa()},
        {"keyring holds a signer, not a CA", [](const std::string&) {},
         "keyring " + pki_->releaseCert() +
             ": certificate 1 (CN=Orvex Release Signing,O=Orvex) is not a CA",
         "invalid", pki_->releaseCert()},
        {"keyring missing", [](const std::string&) {},
         "keyring " + pki_->dir() + "/absent.pem cannot be read: not found", "invalid",
         pki_->dir() + "/absent.pem"},
    };

    // One server for all rows. Each row compares journal sizes from before and after its own run.
    OrvexdProcess server(Profile());
    ASSERT_TRUE(server.running());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string pkg = Copy();
        // Each row changes a fresh copy of the signed package.
        row.tamper(pkg);
        // Journal size before the run. An equal size afterwards shows the program never spoke to
        // the server.
        const size_t heard = server.journalLines().size();
        const Run run = Deliver(pkg, server,
                                {"-keyring", row.keyring.empty() ? pki_->rootCert() : row.keyring});
        // 1 is the exit code of every refusal here.
        EXPECT_EQ(run.tool.code, 1) << run.log << run.tool.err;
        const std::string line = LineBeforeRefusal(run.log);
        // Prefix match: rows such as "signer expired" end their reason where the variable text
        // begins.
        EXPECT_EQ(line.rfind("VerifyPackage: " + row.reason, 0), 0u) << run.log;
        // Exactly one VerifyPackage line, so the refusal gives a single reason.
        EXPECT_EQ(Count(run.log, "VerifyPackage: "), 1u) << run.log;
        EXPECT_EQ(server.journalLines().size(), heard) << "the server heard from the program";
        EXPECT_FALSE(AnyDownloadCall(server));
        ASSERT_TRUE(run.report.is_object()) << run.tool.err;
        EXPECT_EQ(run.report["signature"]["status"], row.status);
        // The report's reason must equal the log line. A missing reason gives "" and fails.
        EXPECT_EQ("VerifyPackage: " + run.report["signature"].value("reason", ""), line);
        EXPECT_EQ(run.report["exit"]["meaning"], "package");
        EXPECT_TRUE(run.report["patches"].empty());
        std::cout << "[ tamper   ] " << row.name << ": " << line << "\n";
        // Also removes links, fifos and the files written into the copy.
        fs::remove_all(pkg);
    }

    // The same server takes the untouched package.
    const Run control = Deliver(Copy(), server, {"-keyring", pki_->rootCert()});
    EXPECT_EQ(control.tool.code, 0) << control.log;
    // One close per patch. The journal covers every row, so this also shows that no tampered run
    // closed any session.
    EXPECT_EQ(server.journalCalls("DL_closeSession").size(), 3u);
}

// A file changed after the check, before it is sent: the bytes read are
// checked against the signed MANIFEST as they go and the download is
// cancelled before the close, so the server never commits it. The second
// patch is encrypted (its stored bytes are the ciphertext), the third plain.
TEST_F(SignedPackages, FileSwappedAfterTheCheckIsNeverCommitted) {
    // Patch 1-A spools for two seconds: the files of 2-B and 3-C are swapped
    // while the program follows it, long after the check.
    OrvexdProcess server(Profile(2.0));
    // The server is started with spooling at 2.0 seconds.
    ASSERT_TRUE(server.running());
    const std::string pkg = Copy();
    // Stored bytes: 2-B's file holds ciphertext, so the mismatch it expects is over those bytes,
    // not the plaintext.
    const std::string b = ReadFile(pkg + "/patches/2-B.bin");
    const std::string c = ReadFile(pkg + "/patches/3-C.bin");
    // Runs the delivery on its own thread so the files can be changed while it is in progress.
    // get() waits for it to finish.
    auto running = std::async(std::launch::async, [&] {
        return Deliver(pkg, server, {"-keyring", pki_->rootCert()});
    });
    // Waits up to 60 seconds for 1-A's session to close. The swap then falls while 1-A spools.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.journalCalls("DL_closeSession").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one close: 1-A is committed, and 2-B and 3-C are not yet.
    ASSERT_EQ(server.journalCalls("DL_closeSession").size(), 1u);
    // Renamed over, as a writer to a share would; same sizes.
    std::string otherB = b;
    // One bit flipped at offset 100, with the size kept, so only the hash can tell.
    otherB[100] = static_cast<char>(otherB[100] ^ 1);
    WriteFile(pkg + "/patches/2-B.new", otherB);
    // rename replaces the name in one step, so a reader sees either the old file or the new one,
    // never a partial write.
    fs::rename(pkg + "/patches/2-B.new", pkg + "/patches/2-B.bin");
    // 3-C becomes the same number of 'E' bytes.
    WriteFile(pkg + "/patches/3-C.new", std::string(c.size(), 'E'));
    fs::rename(pkg + "/patches/3-C.new", pkg + "/patches/3-C.bin");
    // A second open session would mean the program had already begun the next patch before the
    // swap.
    EXPECT_EQ(server.journalCalls("DL_openSession").size(), 1u) << "swapped too late";
    const Run run = running.get();

    // 11 is the exit code of a failed patch; the "a patch that is not the packaged one" mode of
    // WithoutAKeyringNothingChanges expects it too.
    EXPECT_EQ(run.tool.code, 11) << run.log;
    // The package passed its check before the swap and logs its VerifyPackage line.
    EXPECT_NE(run.log.find("VerifyPackage: "), std::string::npos);
    // For each swapped patch, the log must give both the signed hash and the hash of the bytes
    // actually read.
    for (const auto& [id, before, after] :
         {std::tuple{"2-B", b, otherB}, std::tuple{"3-C", c, std::string(c.size(), 'E')}}) {
        EXPECT_NE(
            run.log.find(std::string("DoDownload: SHA256 mismatch for patch ") + id +
                         ": the signed MANIFEST has " + Sha256Hex(before) + ", the file read has " +
                         Sha256Hex(after) + "; download cancelled\r\n"),
            std::string::npos)
            << run.log;
    }
    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 1u);
    // Only 1-A, sent before the swap, is committed.
    EXPECT_EQ(closes[0].value("document", ""), "1-A");
    // One cancel for each of the two swapped patches.
    EXPECT_EQ(server.journalCalls("DL_cancel").size(), 2u);
    // patchInfo gains only 1-A.
    EXPECT_EQ(server.serverFile("/not-scsi0/persist/patchInfo"), "1-AAA\r\n1-A\r\n");
    EXPECT_FALSE(server.called("SERVER_restart"));
    ASSERT_TRUE(run.report.is_object());
    EXPECT_EQ(run.report["exit"]["meaning"], "integrity");
    // patches[1] and patches[2] are 2-B and 3-C, in manifest order.
    EXPECT_EQ(run.report["patches"][1]["error"], "integrity");
    EXPECT_EQ(run.report["patches"][2]["error"], "integrity");
    EXPECT_FALSE(run.report["patches"][1]["sent"].get<bool>());
}

// Chains that hold: through the intermediate CA to the root, to the
// intermediate alone, to one of two CAs of a keyring in rotation, and a
// signature made with the openssl command line.
TEST_F(SignedPackages, ValidChainsAreAccepted) {
    // sign is null for the package exactly as orvex-pack built it.
    struct Row {
        const char* name;
        std::string keyring;
        std::function<void(const std::string& pkg)> sign;
        std::string signer;
    };
    // Signer and issuer as the log shows them for the release signer.
    const std::string release =
        "CN=Orvex Release Signing,O=Orvex (issuer CN=Orvex Release CA,O=Orvex)";
    // The rotation keyring accepts both the release signer and the Elsewhere CA's signer.
    const std::vector<Row> rows = {
        {"release signer, root keyring", pki_->rootCert(), nullptr, release},
        {"release signer, keyring of the release CA alone", pki_->releaseCa(), nullptr, release},
        {"release signer, keyring in rotation", pki_->rotationKeyring(), nullptr, release},
        {"development signer, root keyring", pki_->rootCert(),
         [this](const std::string& pkg) { OpensslSign(pkg, "development", pki_->developmentCa()); },
         "CN=Orvex Development Signing,O=Orvex (issuer CN=Orvex Development CA,O=Orvex)"},
        {"signer of the other CA, keyring in rotation", pki_->rotationKeyring(),
         [this](const std::string& pkg) { OpensslSign(pkg, "untrusted", pki_->untrustedCa()); },
         "CN=Elsewhere Signing,O=Elsewhere (issuer CN=Unrelated Signing CA,O=Elsewhere)"},
    };
    OrvexdProcess server(Profile());
    ASSERT_TRUE(server.running());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string pkg = Copy();
        if (row.sign) {
            row.sign(pkg);
        }
        // -dryrun keeps the server out of the check, as the later AnyDownloadCall check requires.
        const Run run = Deliver(pkg, server, {"-keyring", row.keyring, "-dryrun"});
        EXPECT_EQ(run.tool.code, 0) << run.log;
        // 10 is the number of files the signed MANIFEST lists.
        EXPECT_NE(run.log.find("VerifyPackage: " + pkg + "/ verified: 10 files, signed by " +
                               row.signer + ", keyring " + row.keyring + "\r\n"),
                  std::string::npos)
            << run.log;
        EXPECT_EQ(run.report["signature"]["status"], "verified");
    }
    // Five dry runs, and none of them downloaded anything.
    EXPECT_FALSE(AnyDownloadCall(server)) << "dry runs";

    // And one real delivery: the server installs exactly the signed bytes.
    const Run run = Deliver(Copy(), server, {"-keyring", pki_->rootCert()});
    EXPECT_EQ(run.tool.code, 0) << run.log;
    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 3u);
    // closes[1] is 2-B. The server gets the hash of src/b.plain even though the package stores
    // 2-B's bytes encrypted.
    EXPECT_EQ(closes[1].value("sha256", ""), Sha256Hex(scratch_->Read("src/b.plain")));
    // The three patches are appended in manifest order after the prerequisite.
    EXPECT_EQ(server.serverFile("/not-scsi0/persist/patchInfo"), "1-AAA\r\n1-A\r\n2-B\r\n3-C\r\n");
    // The whole object must match, including a null reason for a verified package.
    EXPECT_EQ(run.report["signature"], json({{"status", "verified"},
                                             {"signer", "CN=Orvex Release Signing,O=Orvex"},
                                             {"issuer", "CN=Orvex Release CA,O=Orvex"},
                                             {"reason", nullptr}}));
    // runs_ now names the folder of the delivery just made, so its report is checked against the
    // published schema.
    const ToolRun schema =
        RunCommand({ORVEX_PYTHON, ORVEX_SOURCE_DIR "/tests/support/validate_report.py",
                    ORVEX_SOURCE_DIR "/doc/report.schema.json",
                    work_.Path("run" + std::to_string(runs_) + "/report.json")});
    EXPECT_EQ(schema.code, 0) << schema.out << schema.err;
}

// Without a keyring the signature files mean nothing: a signed package, the
// same package unsigned, and an empty ORVEX_KEYRING give the same log bytes
// and exit codes, delivering, in a dry run and failing alike.
TEST_F(SignedPackages, WithoutAKeyringNothingChanges) {
    // keepSignature false removes both MANIFEST and MANIFEST.cms.
    struct Variant {
        const char* name;
        bool keepSignature;
        std::vector<std::string> env;
    };
    const std::vector<Variant> variants = {{"signed", true, {}},
                                           {"unsigned", false, {}},
                                           {"empty ORVEX_KEYRING", true, {"ORVEX_KEYRING="}}};
    // exitCode is what every variant must give in this mode.
    struct Mode {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const std::string& pkg)> change;
        int exitCode;
    };
    const std::vector<Mode> modes = {
        {"delivery", {"-verify"}, nullptr, 0},
        {"dry run", {"-dryrun"}, nullptr, 0},
        {"a patch that is not the packaged one",
         {},
         [](const std::string& pkg) {
             // Same size as src/c.bin, so only its content differs from the packaged file.
             WriteFile(pkg + "/patches/3-C.bin", std::string(65536, 'E'));
         },
         11},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        // Reset for each mode, so only the variants of one mode are compared with each other.
        std::string first;
        for (const Variant& variant : variants) {
            SCOPED_TRACE(variant.name);
            // One folder name for every variant: the log names it.
            const std::string pkg = work_.Path("same");
            // Clears the previous variant's copy before making the next one.
            fs::remove_all(pkg);
            fs::copy(scratch_->Path("signed"), pkg, fs::copy_options::recursive);
            if (!variant.keepSignature) {
                fs::remove(pkg + "/MANIFEST");
                fs::remove(pkg + "/MANIFEST.cms");
            }
            if (mode.change) {
                mode.change(pkg);
            }
            // A new server for each run gives a fresh journal and patchInfo, but a new address,
            // which is replaced below.
            OrvexdProcess server(Profile());
            ASSERT_TRUE(server.running());
            // With no -keyring, and ORVEX_KEYRING empty unless the variant sets it the same way.
            const Run run = Deliver(pkg, server, mode.args, variant.env);
            EXPECT_EQ(run.tool.code, mode.exitCode) << run.log;
            // Every variant must report the signature as not checked.
            EXPECT_EQ(run.report["signature"]["status"], "not-checked");
            // The port is the server's own; everything else must be the same bytes.
            std::string log = WithoutConnectRetries(run.log);
            // Searches from the start each time. "HOST" cannot contain the address, so the loop
            // ends.
            for (size_t at; (at = log.find(server.address())) != std::string::npos;) {
                log.replace(at, server.address().size(), "HOST");
            }
            EXPECT_EQ(log.find("VerifyPackage"), std::string::npos);
            // The first variant's log becomes the reference for the rest of the mode.
            if (first.empty()) {
                first = log;
            } else {
                EXPECT_EQ(log, first);
            }
        }
    }
}

// The installed program delivers a package it reads from elsewhere (-package)
// only once it has verified it; without any keyring it refuses.
TEST_F(SignedPackages, InstalledProgramVerifiesThePackageItIsGiven) {
    OrvexdProcess server(Profile());
    ASSERT_TRUE(server.running());
    const std::string pkg = Copy();

    // ORVEX_KEYRING is empty and no -keyring is given, so the installed program has no keyring
    // unless /etc/orvex-patch/keyring.pem exists.
    const Run none = Deliver(pkg, server, {"-package", pkg}, {}, ORVEX_PATCH_BINARY);
    EXPECT_EQ(none.tool.code, 1);
    EXPECT_EQ(LineBeforeRefusal(none.log),
              "VerifyPackage: -package needs a keyring: none given (-keyring, ORVEX_KEYRING) and "
              "/etc/orvex-patch/keyring.pem absent");

    // This path is never created.
    const std::string absent = work_.Path("absent");
    const Run missing = Deliver(absent, server, {"-package", absent, "-keyring", pki_->rootCert()},
                                {}, ORVEX_PATCH_BINARY);
    EXPECT_EQ(missing.tool.code, 1);
    EXPECT_EQ(LineBeforeRefusal(missing.log),
              "VerifyPackage: package cannot be read: the package folder " + absent +
                  "/ is not a folder");

    // A separate copy, so pkg stays untouched for the final run.
    const std::string tampered = Copy();
    WriteFile(tampered + "/patches/3-C.bin", "other");
    // This time the keyring comes only from the environment.
    const Run refused = Deliver(tampered, server, {"-package", tampered},
                                {"ORVEX_KEYRING=" + pki_->rootCert()}, ORVEX_PATCH_BINARY);
    EXPECT_EQ(refused.tool.code, 1);
    EXPECT_EQ(
        LineBeforeRefusal(refused.log).rfind("VerifyPackage: file patches/3-C.bin altered", 0), 0u)
        << refused.log;
    // None of the three refused runs reached the server.
    EXPECT_TRUE(server.journalLines().empty());

    // The package is read from pkg, as the ReadPatchInfo path shows.
    const Run run = Deliver(pkg, server, {"-package", pkg, "-keyring", pki_->rootCert()}, {},
                            ORVEX_PATCH_BINARY);
    EXPECT_EQ(run.tool.code, 0) << run.log;
    EXPECT_NE(run.log.find("ReadPatchInfo:INI file path " + pkg + "/patches.ini\r\n"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(server.journalCalls("DL_closeSession").size(), 3u);
}

// patches.ini swapped back and forth while runs check and read the package:
// each run is refused as altered or reads the signed catalogue, never the
// other one, however the swaps fall between the check and the read.
TEST_F(SignedPackages, CatalogueSwappedDuringTheCheckIsNeverRead) {
    OrvexdProcess server(Profile());
    ASSERT_TRUE(server.running());
    const std::string pkg = Copy();
    // A large file hashed after patches.ini holds the check open long
    // enough for swaps to fall between patches.ini's hash and its read.
    WriteFile(pkg + "/patches/zz-padding.bin", std::string(size_t{48} << 20, 'p'));
    // Re-signs after adding the padding, so the MANIFEST lists it and the untouched package
    // verifies.
    const ToolRun signedAgain = Pack({"sign", pkg, "--key", pki_->releaseKey(), "--cert",
                                      pki_->releaseCert(), "--chain", pki_->releaseCa()});
    ASSERT_EQ(signedAgain.code, 0) << signedAgain.out << signedAgain.err;
    const std::string list = ReadFile(pkg + "/patches.ini");
    // Removing the third entry gives a catalogue that lists only two patches.
    const std::string third = "Patch3=3-C\r\n";
    ASSERT_NE(list.find(third), std::string::npos) << list;
    std::string fewer = list;
    fewer.erase(fewer.find(third), third.size());
    // Written beside the package and renamed into it, as a writer to a share would.
    const std::string next = work_.Path("patches.ini.next");
    std::atomic<bool> stop{false};
    // Alternates the two catalogues as fast as it can. rename makes sure patches.ini always exists
    // and is whole, holding one of the two contents.
    std::thread swapper([&] {
        for (int n = 0; !stop; ++n) {
            std::ofstream(next, std::ios::binary | std::ios::trunc) << (n % 2 == 0 ? fewer : list);
            fs::rename(next, pkg + "/patches.ini");
        }
    });
    int read = 0;
    int refused = 0;
    for (int n = 0; n < 12; ++n) {
        const Run run =
            Deliver(pkg, server, {"-package", pkg, "-keyring", pki_->rootCert(), "-dryrun"}, {},
                    ORVEX_PATCH_BINARY);
        // A refused run must say why.
        if (run.tool.code == 1) {
            EXPECT_NE(run.log.find("VerifyPackage: "), std::string::npos) << run.log;
            ++refused;
            continue;
        }
        ASSERT_TRUE(run.report.is_object()) << run.log;
        // A run that got through must list all three patches. Two would mean the swapped-in
        // catalogue was read after the check.
        EXPECT_EQ(run.report["patches"].size(), 3u) << "the catalogue swapped in was read:\n"
                                                    << run.log;
        ++read;
    }
    // Stops and joins the swapper before the final checks.
    stop = true;
    swapper.join();
    std::cout << read << " runs read the signed catalogue, " << refused << " were refused\n";
    EXPECT_GT(read, 0) << "no run got past the check: the swaps were never between check and read";
    // Every run was a dry run, so no session may open.
    EXPECT_TRUE(server.journalCalls("DL_openSession").empty());
}

// The keyring of the environment reaches the wizard too, which refuses the
// package with the box of a broken one; -keyring and -package belong to
// silent runs.
TEST_F(SignedPackages, TheWizardRefusesAsForABrokenPackage) {
    const std::string pkg = Copy();
    // MANIFEST stays; only the signature is missing.
    fs::remove(pkg + "/MANIFEST.cms");
    const std::string cwd = work_.Path("wizard");
    fs::create_directories(cwd);
    // Without -noui the program runs its wizard. The display variables stay empty, so no window
    // can open.
    const ToolRun wizard = RunCommand(
        {pkg + "/orvex-patch"}, WithEnvironment({"ORVEX_KEYRING=" + pki_->rootCert()}), cwd, 60);
    EXPECT_EQ(wizard.code, 1);
    EXPECT_EQ(wizard.err, "Orvex Patch Downloader Error. Configuration File Error.\n");
    // The whole log must be exactly these two lines.
    EXPECT_EQ(ReadFile(cwd + "/zirorodeverozo.log"),
              "ParseCommandLine : Commande line  \r\n"
              "VerifyPackage: package not signed: MANIFEST.cms is missing\r\n");

    // Each option is given without -noui and with ORVEX_KEYRING empty, and must be rejected as a
    // command-line error.
    for (const char* option : {"-keyring", "-package"}) {
        const ToolRun line = RunCommand({pkg + "/orvex-patch", option, pkg}, kQuiet, cwd, 60);
        EXPECT_EQ(line.code, 1) << option;
        // The same folder is reused, so this holds only if each run's log replaces the wizard's,
        // which had a VerifyPackage line.
        EXPECT_EQ(ReadFile(cwd + "/zirorodeverozo.log").find("VerifyPackage"), std::string::npos);
        EXPECT_NE(ReadFile(cwd + "/zirorodeverozo.log").find("command line error"),
                  std::string::npos);
    }
}

}  // namespace
