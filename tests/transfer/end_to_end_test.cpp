// Silent runs of the real program, from its package folder to orvexd.
#include <gtest/gtest.h>

#if defined(ORVEXD_BINARY) && defined(ORVEX_ENCRYPT_BINARY)

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/orvexd_fixture.h"
#include "tests/support/package_fixture.h"
#include "tests/support/test_pki.h"
#include "tests/transfer/temp_folder.h"

namespace {

using nlohmann::json;
using orvex_test::PackageFixture;
using orvex_test::ProgramRun;

json Profile() {
    return json::parse(R"({
      "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
      "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]}],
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

std::string Section(const std::string& id, const std::string& file, int encrypted) {
    return "[" + id + "]\r\nProductID=FAMILY-X1\r\nOXRSystem=2.0-15\r\nPatchFile=patches\\" + file +
           "\r\nShortDescription=" + id + "\r\nEncryptionOn=" + std::to_string(encrypted) +
           "\r\nPCFileName1=\"X100\"\r\n";
}

// Returns the SHA-256 in lowercase hex, the form the server journals for each closed session. Each
// digest byte gives two characters, high nibble first, so the 32-byte digest becomes 64
// characters.
std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// A package with a plain and an encrypted patch (made by orvex-encrypt).
struct SamplePackage {
    // The plain patch goes into the package as it is. The sealed one is first written as plaintext
    // to the temp folder, and orvex-encrypt then writes its encrypted form into the package's
    // patches folder. The package therefore holds only the encrypted copy, while sealed keeps the
    // plaintext for the hash checks. A nonzero exit from the tool is recorded as a failure, but
    // construction goes on.
    SamplePackage() {
        plain = PatternBytes(150000, 3);
        sealed = PatternBytes(70001, 4);
        package.WriteFile("patches/1-PLAIN.bin", plain);
        const std::string source = temp.Write("2-SEALED.plain", sealed);
        const std::string target = package.folder() + "patches/2-SEALED.bin";
        EXPECT_EQ(
            std::system((std::string(ORVEX_ENCRYPT_BINARY) + " " + source + " " + target).c_str()),
            0);
    }
    // Lists 1-PLAIN with EncryptionOn=0 and 2-SEALED with EncryptionOn=1. With withMissing it also
    // lists 3-GONE, whose file is never written, so the program reaches a patch file that does not
    // exist.
    void WriteList(bool withMissing) const {
        std::string list = "[Patches]\r\nPatch1=1-PLAIN\r\nPatch2=2-SEALED\r\n";
        if (withMissing) {
            list += "Patch3=3-GONE\r\n";
        }
        list += Section("1-PLAIN", "1-PLAIN.bin", 0) + Section("2-SEALED", "2-SEALED.bin", 1);
        if (withMissing) {
            list += Section("3-GONE", "3-GONE.bin", 0);
        }
        package.WriteFile("patches.ini", list);
    }
    // Runs against a local orvexd at its own address with no extra environment.
    ProgramRun Run(const OrvexdProcess& server, const std::string& action) const {
        return Run(server.address(), action, {});
    }
    ProgramRun Run(const std::string& host, const std::string& action,
                   std::vector<std::string> env) const {
        // Empties the display variables and forces Qt offscreen so the run needs no display. These
        // are appended after the caller's entries, such as ORVEX_CA_FILE.
        env.insert(env.end(), {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=offscreen"});
        // -noui runs the program silently. The host, user and password match the admin user in
        // Profile, and the action, such as -restart or -reboot, comes last.
        return package.Run({"-noui", "-h", host, "-u", "admin", "-w", "secret", action}, 60, env);
    }

    // temp holds the sealed patch's plaintext outside the package folder.
    TempFolder temp;
    PackageFixture package;
    std::string plain;
    std::string sealed;
};

TEST(SilentDelivery, DeliversPlainAndEncryptedPatchesThenRestarts) {
    OrvexdProcess server(Profile().dump());
    ASSERT_TRUE(server.running());
    SamplePackage sample;
    ASSERT_TRUE(sample.package.ok());
    sample.WriteList(false);

    const ProgramRun run = sample.Run(server, "-restart");

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.log;
    // Each DL_closeSession is one delivered patch, in list order: the plain one first on queue
    // A1_print, then the sealed one. The sealed patch's hash matches its plaintext, so the program
    // decrypts before sending.
    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 2u) << run.log;
    EXPECT_EQ(closes[0].value("queue", ""), "A1_print");
    EXPECT_EQ(closes[0].value("bytes", 0), 150000);
    EXPECT_EQ(closes[0].value("sha256", ""), Sha256(sample.plain));
    EXPECT_EQ(closes[1].value("bytes", 0), 70001);
    EXPECT_EQ(closes[1].value("sha256", ""), Sha256(sample.sealed));
    EXPECT_EQ(server.journalCalls("install").size(), 2u);
    EXPECT_EQ(server.journalCalls("SERVER_restart").size(), 1u);
    // 249f0 is 150000 in hexadecimal, the plain patch's size, so the close-session line prints its
    // byte count in hex.
    EXPECT_NE(run.log.find("DoDownload: QuorvelDownloadCloseSession 0, bytes 249f0\r\n"
                           "DoDownload: GetProgressInfo done 0\r\n"),
              std::string::npos)
        << run.log;
    // These three lines must appear together in this order, each ending in CRLF.
    EXPECT_NE(run.log.find("DoDownload: 5 second delay ...before restarting server\r\n"
                           "DoDownload: Restarting Now\r\n"
                           "DoDownload: --->\r\n"),
              std::string::npos)
        << run.log;
}

TEST(SilentDelivery, DeliversOverTlsToAServerSignedByTheGivenCa) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    OrvexdProcess server(Profile().dump(),
                         {"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()});
    ASSERT_TRUE(server.running());
    SamplePackage sample;
    ASSERT_TRUE(sample.package.ok());
    sample.WriteList(false);

    const ProgramRun run =
        sample.Run("tls://" + server.address(), "-restart", {"ORVEX_CA_FILE=" + pki.caCert()});

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.log;
    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 2u) << run.log;
    EXPECT_EQ(closes[0].value("sha256", ""), Sha256(sample.plain));
    EXPECT_EQ(closes[1].value("sha256", ""), Sha256(sample.sealed));
    EXPECT_EQ(server.journalCalls("install").size(), 2u);
    EXPECT_EQ(server.journalCalls("SERVER_restart").size(), 1u);
}

TEST(SilentDelivery, MissingPatchFileFailsTheRunAndPreventsTheReboot) {
    OrvexdProcess server(Profile().dump());
    ASSERT_TRUE(server.running());
    SamplePackage sample;
    ASSERT_TRUE(sample.package.ok());
    sample.WriteList(true);

    const ProgramRun run = sample.Run(server, "-reboot");

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.log;
    // The two patches listed before 3-GONE are still installed. The missing one makes the run exit
    // with 1, and the reboot is neither asked of the server nor logged.
    EXPECT_EQ(server.journalCalls("install").size(), 2u);
    EXPECT_TRUE(server.journalCalls("SERVER_reboot").empty());
    // OpenPatchFile gives 1 for a file that does not exist, as the patch file reader's tests also
    // check.
    EXPECT_NE(run.log.find("DoDownload: OpenPatchFile 1\r\n"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Rebooting"), std::string::npos) << run.log;
}

// A block the server refuses (or a connection it drops) shows as a failed
// send, with the cancel and no close, whatever the patch's size, and the
// report counts only the bytes the server acknowledged: the same log and
// report on every run.
TEST(SilentDelivery, RefusedBlockShowsAtASendWhateverTheSize) {
    // refused puts a fault with status -1 and count 1 on DL_writeBuffer. dropped makes the server
    // drop the connection after 100000 bytes of writes.
    const char* const refused = R"([{"call": "DL_writeBuffer", "status": -1, "count": 1}])";
    const char* const dropped = R"([{"call": "DL_writeBuffer", "dropAfterBytes": 100000}])";
    struct Case {
        const char* faults;
        size_t size;
        bool sent;
        uint64_t bytesSent;  // in the report
    };
    // Under dropped, one 65536-byte block is acknowledged and the next would pass 100000, so the
    // report counts 65536. A zero-size patch sends no block, so it succeeds with 0 bytes. 3 << 20
    // is 3145728 bytes.
    const Case cases[] = {
        {refused, 0, true, 0},  // no block to refuse
        {refused, 1000, false, 0},
        {refused, 150000, false, 0},
        {refused, 3 << 20, false, 0},
        {dropped, 150000, false, 65536},
        {dropped, 3 << 20, false, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " " + std::to_string(c.size));
        json profile = Profile();
        profile["faults"] = json::parse(c.faults);
        OrvexdProcess server(profile.dump());
        ASSERT_TRUE(server.running());
        PackageFixture package;
        ASSERT_TRUE(package.ok());
        package.WriteFile("patches/1-PLAIN.bin", PatternBytes(c.size, 5));
        package.WriteFile("patches.ini",
                          "[Patches]\r\nPatch1=1-PLAIN\r\n" + Section("1-PLAIN", "1-PLAIN.bin", 0));
        const std::string report = package.workDir() + "report.json";

        const ProgramRun run = package.Run(
            {"-noui", "-h", server.address(), "-u", "admin", "-w", "secret", "-report", report}, 60,
            {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=offscreen"});

        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, c.sent ? 0 : 1) << run.log;
        // The checks start from the session open, so earlier log lines do not matter.
        const size_t opened = run.log.find("DoDownload: QuorvelDownloadOpenSessionEx 0\r\n");
        ASSERT_NE(opened, std::string::npos) << run.log;
        const std::string after = run.log.substr(opened);
        if (c.sent) {
            EXPECT_NE(after.find("DoDownload: QuorvelDownloadCloseSession 0, bytes 0\r\n"),
                      std::string::npos)
                << run.log;
        } else {
            // rfind from position 0 can only match at the start of after. The failed send must
            // therefore follow the open directly and go straight to ClosePatchFile, with no
            // close-session line between them.
            EXPECT_EQ(after.rfind("DoDownload: QuorvelDownloadOpenSessionEx 0\r\n"
                                  "DoDownload: QuorvelDownloadSendData 1\r\n"
                                  "DoDownload: ClosePatchFile\r\n",
                                  0),
                      0u)
                << run.log;
            EXPECT_TRUE(server.journalCalls("DL_closeSession").empty());
        }
        std::ifstream in(report);
        // Parsing without exceptions turns a missing or malformed report into a discarded value,
        // which the next assertion catches.
        const json written = json::parse(in, nullptr, false);
        ASSERT_FALSE(written.is_discarded()) << report;
        const json& patch = written["patches"][0];
        EXPECT_EQ(patch["sent"], c.sent);
        EXPECT_EQ(patch["bytes_sent"], c.bytesSent);
        // A failed patch reports the error "send", and a sent one reports null.
        EXPECT_EQ(patch["error"], c.sent ? json(nullptr) : json("send"));
    }
}

}  // namespace

#else
// Compiled when either binary path is undefined, so the suite shows a skip.
TEST(SilentDelivery, NeedsOrvexdAndOrvexEncrypt) {
    GTEST_SKIP() << "orvexd or orvex-encrypt missing";
}
#endif
