// orvex-pack sign, verify, build --sign-key and lint's signature findings,
// as the real tool, with certificates made at test time; the signature
// checked by the openssl command line and MANIFEST by sha256sum.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/pack/pack_support.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using pack_test::Pack;
using pack_test::RunCommand;
using pack_test::SamplePackage;
using pack_test::Scratch;
using pack_test::ToolRun;

// Keeps one scratch folder, one set of keys and one built sample package for the whole suite,
// while each test gets its own work_ folder; the tests sign copies of the built package so the
// shared build is never changed.
class Signing : public ::testing::Test {
protected:
    // Runs once before the first test. It creates the shared objects in the order scratch, keys,
    // sample, because the sample is made inside the scratch, then builds the unsigned package into
    // scratch "built". A nonzero exit stops with the tool's output.
    static void SetUpTestSuite() {
        scratch_ = new Scratch();
        pki_ = new SigningPki();
        sample_ = new SamplePackage(*scratch_);
        const ToolRun built = Pack({"build", sample_->manifest, scratch_->Path("built")});
        ASSERT_EQ(built.code, 0) << built.out << built.err;
    }
    // Deletes in reverse order of creation, so the sample goes before the scratch it lives in.
    static void TearDownTestSuite() {
        delete sample_;
        delete pki_;
        delete scratch_;
    }
    // Returns a fresh copy of the unsigned build at work_ "pkg". remove_all comes first so that no
    // file from an earlier copy, such as a MANIFEST or an added notes.txt, survives into the next
    // row of the loops that call Copy once per row.
    std::string Copy() {
        std::string target = work_.Path("pkg");
        fs::remove_all(target);
        fs::copy(scratch_->Path("built"), target, fs::copy_options::recursive);
        return target;
    }
    // Signs pkg with the named signer's key and certificate. "development" gets the development CA
    // as its chain, and any other name the release CA. The exit code is not checked here.
    ToolRun Sign(const std::string& pkg, const std::string& signer = "release") const {
        return Pack({"sign", pkg, "--key", pki_->Key(signer), "--cert", pki_->Cert(signer),
                     "--chain",
                     signer == "development" ? pki_->developmentCa() : pki_->releaseCa()});
    }

    // The three static pointers are owned by the suite: set in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static Scratch* scratch_;
    static SigningPki* pki_;
    static SamplePackage* sample_;
    // Each test has its own folder, so one test's copies and outputs never meet another's.
    Scratch work_;
};

// Static members need one definition outside the class; they stay null until SetUpTestSuite runs.
Scratch* Signing::scratch_ = nullptr;
SigningPki* Signing::pki_ = nullptr;
SamplePackage* Signing::sample_ = nullptr;

// What sign writes is checked by other tools as well as ours: MANIFEST by
// sha256sum, MANIFEST.cms by openssl cms; verify names the signer.
TEST_F(Signing, SignedPackageVerifiesWithEveryTool) {
    const std::string pkg = Copy();
    const ToolRun signed_ = Sign(pkg);
    ASSERT_EQ(signed_.code, 0) << signed_.err;
    // sign reports the signer's subject and a count of 8, matching the eight entries expected in
    // MANIFEST below; MANIFEST and MANIFEST.cms are not counted.
    EXPECT_EQ(signed_.out, pkg + ": signed by CN=Orvex Release Signing,O=Orvex, 8 files\n");
    // MANIFEST is expected in sha256sum's format, in the order shown: hex digest, two spaces, then
    // the path relative to the package. 1-A and 3-C must hash the same as the sample's source
    // bytes, while 2-B is hashed as it is found in the built package.
    EXPECT_EQ(pack_test::Lines(work_.Read("pkg/MANIFEST")),
              (std::vector<std::string>{
                  orvex_pack::Sha256Hex(work_.Read("pkg/" ORVEX_XERCES_SONAME)) +
                      "  " ORVEX_XERCES_SONAME,
                  orvex_pack::Sha256Hex(work_.Read("pkg/license.txt")) + "  license.txt",
                  orvex_pack::Sha256Hex(work_.Read("pkg/orvex-patch")) + "  orvex-patch",
                  orvex_pack::Sha256Hex(work_.Read("pkg/orvex-patch-wizard.so")) +
                      "  orvex-patch-wizard.so",
                  orvex_pack::Sha256Hex(work_.Read("pkg/patches.ini")) + "  patches.ini",
                  orvex_pack::Sha256Hex(sample_->plainA) + "  patches/1-A.bin",
                  orvex_pack::Sha256Hex(work_.Read("pkg/patches/2-B.bin")) + "  patches/2-B.bin",
                  orvex_pack::Sha256Hex(sample_->plainC) + "  patches/3-C.bin",
              }));

    // sha256sum runs inside the package folder so the relative paths resolve; --strict also fails
    // on any line that is not well formed.
    const ToolRun sums =
        RunCommand({"/usr/bin/sha256sum", "--check", "--strict", "MANIFEST"}, {}, pkg);
    EXPECT_EQ(sums.code, 0) << sums.out << sums.err;
    // openssl checks the detached DER signature over MANIFEST, taken as binary so its line ends
    // are not changed, and trusts only the test root. -purpose any keeps openssl's default purpose
    // check from rejecting a code-signing certificate; the content it writes out is thrown away.
    const ToolRun cms =
        RunCommand({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    pkg + "/MANIFEST.cms", "-content", pkg + "/MANIFEST", "-CAfile",
                    pki_->rootCert(), "-purpose", "any", "-out", "/dev/null"});
    EXPECT_EQ(cms.code, 0) << cms.err;

    // verify's success line ends with the keyring it used, so each case appends its own path.
    const std::string verified = pkg +
                                 ": verified: 8 files, signed by CN=Orvex Release Signing,O=Orvex "
                                 "(issuer CN=Orvex Release CA,O=Orvex), keyring ";
    ToolRun run = Pack({"verify", pkg, "--keyring", pki_->rootCert()});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, verified + pki_->rootCert() + "\n");
    // With no --keyring, the keyring comes from ORVEX_KEYRING; the release CA alone is enough to
    // verify the release signer.
    run = Pack({"verify", pkg}, {"ORVEX_KEYRING=" + pki_->releaseCa()});
    EXPECT_EQ(run.out, verified + pki_->releaseCa() + "\n");
    run = Pack({"verify", pkg, "--keyring", pki_->untrustedCa()});
    EXPECT_EQ(run.code, 1);
    // rfind(..., 0) == 0 tests that the output begins with the message, since more text may follow
    // it.
    EXPECT_EQ(run.out.rfind(pkg + ": refused: signer CN=Orvex Release Signing,O=Orvex (issuer "
                                  "CN=Orvex Release CA,O=Orvex) does not chain to a CA of the "
                                  "keyring",
                            0),
              0u)
        << run.out;
    // An empty ORVEX_KEYRING leaves only the system keyring path. Exit 2 and "no keyring" are
    // checked only when that file is absent, because when it exists the result depends on what it
    // holds.
    run = Pack({"verify", pkg}, {"ORVEX_KEYRING="});
    if (!fs::exists("/etc/orvex-patch/keyring.pem")) {
        EXPECT_EQ(run.code, 2) << run.out;
        EXPECT_NE(run.err.find("no keyring"), std::string::npos);
    }

    // lint of a correctly signed package prints nothing and exits 0.
    const ToolRun lint = Pack({"lint", pkg});
    EXPECT_EQ(lint.code, 0);
    EXPECT_EQ(lint.out, "");

    // Signing again replaces both files; a log the program left is a file like any other.
    std::ofstream(pkg + "/zirorodeverozo.log") << "a log\r\n";
    // Signing again with the development signer must list the new log in MANIFEST, and the root
    // must still verify it, so the root certifies both CAs.
    ASSERT_EQ(Sign(pkg, "development").code, 0);
    EXPECT_NE(work_.Read("pkg/MANIFEST").find("  zirorodeverozo.log\n"), std::string::npos);
    EXPECT_EQ(Pack({"verify", pkg, "--keyring", pki_->rootCert()}).code, 0);
}

// sign refuses a certificate or key the program would refuse, and leaves
// the package as it was.
TEST_F(Signing, SignRefusesWhatAProgramWouldRefuse) {
    // Each row gives the sign arguments that follow the folder and the start of the error message
    // expected.
    struct Row {
        const char* name;
        std::vector<std::string> args;  // after the folder
        std::string error;
    };
    const std::vector<Row> rows = {
        {"certificate for e-mail only",
         {"--key", pki_->Key("mail-only"), "--cert", pki_->Cert("mail-only")},
         pki_->Cert("mail-only") +
             " is not for code signing (its extended key usage does not include code signing)"},
        {"expired certificate",
         {"--key", pki_->Key("expired"), "--cert", pki_->Cert("expired")},
         pki_->Cert("expired") + " is not valid now"},
        {"a CA certificate",
         {"--key", pki_->Key("release-ca"), "--cert", pki_->releaseCa()},
         pki_->releaseCa() + " is not for code signing (no extended key usage"},
        {"key of another certificate",
         {"--key", pki_->Key("development"), "--cert", pki_->releaseCert()},
         pki_->Key("development") + " is not the key of " + pki_->releaseCert()},
        {"key file missing",
         {"--key", pki_->dir() + "/absent.key", "--cert", pki_->releaseCert()},
         pki_->dir() + "/absent.key: No such file or directory"},
        {"certificate that is no PEM",
         {"--key", pki_->releaseKey(), "--cert", pki_->releaseKey()},
         pki_->releaseKey() + ": no PEM certificate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy per row, so each refusal can be checked to have written neither MANIFEST
        // nor MANIFEST.cms.
        const std::string pkg = Copy();
        std::vector<std::string> args = {"sign", pkg};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ToolRun run = Pack(args);
        EXPECT_EQ(run.code, 1);
        // Only the start of the message is compared, because some messages, such as the CA row's,
        // are given only in part.
        EXPECT_EQ(run.err.rfind("orvex-pack sign: " + row.error, 0), 0u) << run.err;
        EXPECT_FALSE(fs::exists(pkg + "/MANIFEST"));
        EXPECT_FALSE(fs::exists(pkg + "/MANIFEST.cms"));
    }
    // --key without --cert is a usage error, exit 2, unlike the refusals above, which exit 1.
    EXPECT_EQ(Pack({"sign", Copy(), "--key", pki_->releaseKey()}).code, 2);
}

// lint, without a keyring, says what a program with one would refuse.
TEST_F(Signing, LintWarnsAboutTheSignature) {
    // Each row gives a change made to a fresh copy before lint runs, and the start of the one
    // warning expected.
    struct Row {
        const char* name;
        std::function<void(const std::string& pkg)> change;
        std::string warning;  // "PKG" stands for the folder
    };
    const std::vector<Row> rows = {
        {"unsigned", [](const std::string&) {},
         "PKG/MANIFEST.cms:0: warning: the package is not signed (no MANIFEST, no MANIFEST.cms): "
         "a program with a keyring refuses it; orvex-pack sign signs it"},
        {"licence changed after signing",
         [this](const std::string& pkg) {
             ASSERT_EQ(Sign(pkg).code, 0);
             // Appending one byte after signing changes the file's hash. The warning is compared
             // only up to "MANIFEST has ", because the digest follows.
             std::ofstream(pkg + "/license.txt", std::ios::app) << "x";
         },
         "PKG/license.txt:0: warning: the signature no longer matches: file license.txt "
         "altered: MANIFEST has "},
        {"file added after signing",
         [this](const std::string& pkg) {
             ASSERT_EQ(Sign(pkg).code, 0);
             std::ofstream(pkg + "/notes.txt") << "notes";
         },
         "PKG/notes.txt:0: warning: the signature no longer matches: file notes.txt not listed in "
         "MANIFEST; a program with a keyring refuses the package; sign it again"},
        {"signature damaged",
         [this](const std::string& pkg) {
             ASSERT_EQ(Sign(pkg).code, 0);
             std::ofstream(pkg + "/MANIFEST.cms") << "not DER";
         },
         "PKG/MANIFEST.cms:0: warning: signature invalid: MANIFEST.cms is not a DER CMS message: a "
         "program with a keyring refuses the package; sign it again"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string pkg = Copy();
        row.change(pkg);
        std::string warning = row.warning;
        // Only the first "PKG" is replaced; each warning holds it once, at its start.
        warning.replace(warning.find("PKG"), 3, pkg);
        const ToolRun run = Pack({"lint", pkg});
        EXPECT_EQ(run.code, 0) << run.out;
        const std::vector<std::string> lines = pack_test::Lines(run.out);
        // lint still exits 0 with warnings. Exactly one line must begin with the warning: other
        // lines may be printed, but the finding must not appear twice.
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(warning, 0) == 0; }),
            1)
            << run.out;
    }
}

// build signs when asked; apart from MANIFEST.cms the folder and the archive
// are the same bytes every time; unsigned builds stay as they were.
TEST_F(Signing, BuildSignsAndStaysReproducible) {
    // A fixed SOURCE_DATE_EPOCH gives both builds the same timestamps.
    const std::vector<std::string> env = {"SOURCE_DATE_EPOCH=1700000000"};
    // Builds twice into separate folders with the same inputs and signing options.
    for (const std::string name : {"one", "two"}) {
        const std::string pkg = work_.Path(name + "/pkg");
        const ToolRun built = Pack({"build", sample_->manifest, pkg, "--tar", pkg + ".tar.gz",
                                    "--sign-key", pki_->releaseKey(), "--sign-cert",
                                    pki_->releaseCert(), "--sign-chain", pki_->releaseCa()},
                                   env);
        ASSERT_EQ(built.code, 0) << built.out << built.err;
        // build prints the folder, then the archive, one per line.
        std::string printed = pkg;
        printed.append("\n").append(pkg).append(".tar.gz\n");
        EXPECT_EQ(built.out, printed);
        EXPECT_EQ(Pack({"verify", pkg, "--keyring", pki_->rootCert()}).code, 0);
    }
    // Every regular file of build one, apart from the signature, must match build two's file at
    // the same path; files that exist only in build two are not looked at.
    for (const auto& entry : fs::recursive_directory_iterator(work_.Path("one/pkg"))) {
        const std::string relative = fs::relative(entry.path(), work_.Path("one/pkg")).string();
        if (entry.is_regular_file() && relative != "MANIFEST.cms") {
            EXPECT_EQ(work_.Read("one/pkg/" + relative), work_.Read("two/pkg/" + relative))
                << relative;
        }
    }
    // Names, modes, owners, times and sizes; only the signature's size may differ.
    auto listing = [&](const std::string& archive) {
        // TZ=UTC makes tar print times the same way in both listings. The MANIFEST.cms line is
        // reduced to the bare name because its size may differ from one signature to the next.
        const ToolRun run = RunCommand({"/bin/tar", "-tvzf", work_.Path(archive)}, {"TZ=UTC"});
        std::string lines;
        for (const std::string& line : pack_test::Lines(run.out)) {
            lines += line.find("MANIFEST.cms") == std::string::npos ? line : "MANIFEST.cms";
            lines += "\n";
        }
        return lines;
    };
    EXPECT_EQ(listing("one/pkg.tar.gz"), listing("two/pkg.tar.gz"));
    // The archive holds its entries under pkg/, and MANIFEST among them.
    EXPECT_NE(listing("one/pkg.tar.gz").find(" pkg/MANIFEST\n"), std::string::npos);

    // --sign-key without --sign-cert is a usage error, exit 2.
    EXPECT_EQ(
        Pack({"build", sample_->manifest, work_.Path("three"), "--sign-key", pki_->releaseKey()})
            .code,
        2);
    const ToolRun mailOnly = Pack({"build", sample_->manifest, work_.Path("four"), "--sign-key",
                                   pki_->Key("mail-only"), "--sign-cert", pki_->Cert("mail-only")});
    // A mail-only certificate is refused with exit 1, and the output folder must not be created.
    EXPECT_EQ(mailOnly.code, 1);
    EXPECT_FALSE(fs::exists(work_.Path("four"))) << "a failed build leaves nothing behind";
}

}  // namespace
