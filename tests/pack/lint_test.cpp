// orvex-pack lint on packages broken one way each: the finding names the
// file and line the author has to change, and the exit code says error.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/pack/pack_support.h"

namespace {

namespace fs = std::filesystem;
using pack_test::LineOf;
using pack_test::Pack;
using pack_test::SamplePackage;
using pack_test::Scratch;
using pack_test::ToolRun;

// The sample package built once; each case works on a copy of it.
class LintTest : public ::testing::Test {
protected:
    // The sample package is built once per suite into "built"; every test then copies it, so no
    // test sees another test's changes.
    static void SetUpTestSuite() {
        scratch_ = new Scratch();
        sample_ = new SamplePackage(*scratch_);
        const ToolRun built = Pack({"build", sample_->manifest, scratch_->Path("built")});
        ASSERT_EQ(built.code, 0) << built.out << built.err;
    }
    static void TearDownTestSuite() {
        delete sample_;
        delete scratch_;
    }

    // A fresh copy of the built package; its path.
    std::string Copy() {
        // work_ is a new scratch folder for each test, so "pkg" is the same path that work().Read
        // and work().Write reach as "pkg/...".
        std::string target = work_.Path("pkg");
        fs::copy(scratch_->Path("built"), target, fs::copy_options::recursive);
        return target;
    }
    std::string ListText() const { return work_.Read("pkg/patches.ini"); }
    void WriteList(const std::string& text) const { work_.Write("pkg/patches.ini", text); }
    // Replaces the first line equal to `line` (CR LF line ends).
    void ReplaceLine(const std::string& line, const std::string& with) const {
        std::string text = ListText();
        // Both CR LF pairs must be present, so only a whole line matches: "ShortDescription=A"
        // never matches "ShortDescription=AB", and the file's first line cannot be replaced.
        const size_t at = text.find("\r\n" + line + "\r\n");
        ASSERT_NE(at, std::string::npos) << line;
        // The +2 skips the leading CR LF, so line numbers stay the same when `with` has no line
        // break; a `with` that contains CR LF adds lines.
        text.replace(at + 2, line.size(), with);
        WriteList(text);
    }

    static Scratch* scratch_;
    static SamplePackage* sample_;
    Scratch work_;
};

// The suite's shared state exists only between SetUpTestSuite and TearDownTestSuite.
Scratch* LintTest::scratch_ = nullptr;
SamplePackage* LintTest::sample_ = nullptr;

// Clean but for its signature (a signed package lints clean: signing_test.cpp).
TEST_F(LintTest, TheBuiltPackageIsClean) {
    const std::string pkg = Copy();
    const ToolRun run = Pack({"lint", pkg});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, pkg +
                           "/MANIFEST.cms:0: warning: the package is not signed (no MANIFEST, no "
                           "MANIFEST.cms): a program with a keyring refuses it; orvex-pack sign "
                           "signs it\n");
}

// Makes LintTest's list helpers public and gives const access to the shared sample and the
// per-test scratch, for the case lambdas below.
class BrokenPackages : public LintTest {
public:
    using LintTest::ListText;
    using LintTest::ReplaceLine;
    using LintTest::WriteList;
    const SamplePackage& sample() const { return *sample_; }
    const Scratch& work() const { return work_; }
};

// Replaces only the first "PKG", the placeholder at the start of each expected finding; for
// example "PKG/notes.txt:0: ..." becomes the copy's path followed by "/notes.txt:0: ...".
std::string Subst(std::string text, const std::string& pkg) {
    const size_t at = text.find("PKG");
    if (at != std::string::npos) {
        text.replace(at, 3, pkg);
    }
    return text;
}

// Each lambda breaks one thing in a fresh copy and returns the finding it expects, with PKG in
// place of the copy's path.
TEST_F(BrokenPackages, EachGivesItsFindingAndExitCode1) {
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>>
        cases = {
            {"missing patch file",
             [&](const std::string& pkg) {
                 fs::remove(pkg + "/patches/1-A.bin");
                 // The list is unchanged, so the finding points at the line of the PatchFile key
                 // that names the removed file.
                 return "PKG/patches.ini:" +
                        std::to_string(LineOf(ListText(), "PatchFile=patches\\1-A.bin")) +
                        ": error: patches/1-A.bin: no such file in the package";
             }},
            {"patch file is a folder",
             [&](const std::string& pkg) {
                 fs::remove(pkg + "/patches/3-C.bin");
                 fs::create_directory(pkg + "/patches/3-C.bin");
                 return "PKG/patches.ini:" +
                        std::to_string(LineOf(ListText(), "PatchFile=patches\\3-C.bin")) +
                        ": error: patches/3-C.bin: not a regular file";
             }},
            {"patch file of 4 GiB",
             [&](const std::string& pkg) {
                 // Sparse: no disk space is used.
                 EXPECT_EQ(::truncate((pkg + "/patches/3-C.bin").c_str(), 0x100000000LL), 0);
                 // The truncate above makes a sparse file of exactly 2^32 bytes, the smallest size
                 // the finding covers, so the boundary itself must be refused.
                 return "PKG/patches.ini:" +
                        std::to_string(LineOf(ListText(), "PatchFile=patches\\3-C.bin")) +
                        ": error: patches/3-C.bin: 4 GiB or more; the program cannot send it";
             }},
            {"wrong hash",
             [&](const std::string&) {
                 // New contents for 1-A; the finding sits on the line of the sample's original
                 // hash and quotes the hash of the new bytes.
                 const std::string other = pack_test::Pattern(3000, 9);
                 work().Write("pkg/patches/1-A.bin", other);
                 return "PKG/patches.ini:" +
                        std::to_string(LineOf(ListText(),
                                              "SHA256=" + orvex_pack::Sha256Hex(sample().plainA))) +
                        ": error: SHA256 does not match patches/1-A.bin (" +
                        orvex_pack::Sha256Hex(other) + ")";
             }},
            {"hash of the encrypted bytes instead of the plain ones",
             [&](const std::string&) {
                 // The stored 2-B.bin is the encrypted form, so writing its hash as the key must
                 // give the finding that tells the two hashes apart.
                 const std::string sealed = work().Read("pkg/patches/2-B.bin");
                 const std::string plainKey = "SHA256=" + orvex_pack::Sha256Hex(sample().plainB);
                 const int line = LineOf(ListText(), plainKey);
                 ReplaceLine(plainKey, "SHA256=" + orvex_pack::Sha256Hex(sealed));
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": error: SHA256 does not match patches/2-B.bin decrypted (" +
                        orvex_pack::Sha256Hex(sample().plainB) +
                        "); the key is the encrypted file's hash, it must be the plain bytes'";
             }},
            {"malformed hash",
             [&](const std::string&) {
                 const std::string key = "SHA256=" + orvex_pack::Sha256Hex(sample().plainC);
                 std::string upper = key;
                 // Starts at 7 to skip "SHA256=", so only the 64 digits change case and their
                 // length stays correct.
                 for (size_t i = 7; i < upper.size(); ++i) {
                     upper[i] = static_cast<char>(std::toupper(upper[i]));
                 }
                 const int line = LineOf(ListText(), key);
                 ReplaceLine(key, upper);
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": error: SHA256 must be 64 lower-case hex digits";
             }},
            {"dependency after its dependent",
             [&](const std::string&) {
                 const std::string key = "ShortDescription=A";
                 const int line = LineOf(ListText(), key);
                 // The new key takes the line of 1-A's ShortDescription, so the line read before
                 // the replacement still holds.
                 ReplaceLine(key, "Depend1=3-C");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": error: Depend1 names 3-C, which comes after 1-A in [Patches] (Patch3): "
                        "the server would install them in the wrong order";
             }},
            {"dependency on itself",
             [&](const std::string&) {
                 const std::string key = "ShortDescription=B";
                 const int line = LineOf(ListText(), key);
                 // The lower-case "2-b" must still count as the patch itself, so patch names
                 // compare without regard to case.
                 ReplaceLine(key, "Depend1=2-b");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": error: Depend1 names the patch itself";
             }},
            {"malformed descriptor",
             [&](const std::string&) {
                 work().Write("pkg/config.xml",
                              "<?xml version=\"1.0\"?>\n<patches>\n  <product ID=\"X\">\n"
                              "</patches>\n");
                 return std::string("PKG/config.xml:4: error: not well-formed: ");
             }},
            {"missing parser library",
             [&](const std::string& pkg) {
                 // ORVEX_XERCES_SONAME must be a string literal, since it is joined to the text
                 // beside it as adjacent literals.
                 fs::remove(pkg + "/" ORVEX_XERCES_SONAME);
                 return std::string("PKG/" ORVEX_XERCES_SONAME
                                    ":0: error: the parser library is missing: the program "
                                    "refuses every patch without it");
             }},
            {"parser library that does not load",
             [&](const std::string&) {
                 work().Write("pkg/" ORVEX_XERCES_SONAME, "not a library");
                 // The loader's own reason follows the colon, so only the prefix is matched.
                 return std::string("PKG/" ORVEX_XERCES_SONAME
                                    ":0: error: the program cannot load it: ");
             }},
            {"missing program",
             [&](const std::string& pkg) {
                 fs::remove(pkg + "/orvex-patch");
                 return std::string("PKG/orvex-patch:0: error: the program is missing");
             }},
            {"patch section missing",
             [&](const std::string&) {
                 const int line = LineOf(ListText(), "Patch2=2-B");
                 // The [Patches] entry still names 2-B, so the finding sits on that entry's line,
                 // not on the renamed header.
                 ReplaceLine("[2-B]", "[2-X]");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": error: Patch2 names [2-B], which is not in the file: the program "
                        "refuses the whole package";
             }},
            {"patch without PatchFile",
             [&](const std::string&) {
                 const int line = LineOf(ListText(), "[3-C]");
                 // The key is left with an empty value, and the finding points at the section
                 // header.
                 ReplaceLine("PatchFile=patches\\3-C.bin", "PatchFile=");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": error: [3-C] has no PatchFile: the program refuses the whole package";
             }},
            {"patch file outside the package",
             [&](const std::string&) {
                 const int line = LineOf(ListText(), "PatchFile=patches\\3-C.bin");
                 // Paths in the list use backslashes, so two ".." steps leave the package folder.
                 ReplaceLine("PatchFile=patches\\3-C.bin", "PatchFile=..\\..\\3-C.bin");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": error: PatchFile \"..\\..\\3-C.bin\" lies outside the package folder";
             }},
            {"plain form of an encrypted patch left in the package",
             [&](const std::string&) {
                 // The plain bytes are placed beside the encrypted 2-B.bin.
                 work().Write("pkg/patches/2-B.plain", sample().plainB);
                 return std::string(
                     "PKG/patches/2-B.plain:0: error: the plain form of encrypted patch 2-B: it "
                     "would travel unencrypted");
             }},
            {"code base no server can have",
             [&](const std::string&) {
                 std::string text = ListText();
                 size_t at = 0;
                 // `at` does not move after a replacement, but the new text no longer matches, so
                 // the search goes on from there; both strings are 16 characters long.
                 while ((at = text.find("OXRSystem=2.0-15", at)) != std::string::npos) {
                     text.replace(at, 16, "OXRSystem=2.0.15");
                 }
                 WriteList(text);
                 return "PKG/patches.ini:" +
                        std::to_string(LineOf(ListText(), "OXRSystem=2.0.15")) +
                        ": error: OXRSystem \"2.0.15\": a server's code base reads VERSION-NUMBER "
                        "(like 2.0-15); no server could match";
             }},
            {"missing list",
             [&](const std::string& pkg) {
                 fs::remove(pkg + "/patches.ini");
                 return std::string(
                     "PKG/patches.ini:0: error: No such file or directory: the program refuses "
                     "the package");
             }},
        };
    // For each case: fresh copy, break it, lint as text, then lint again as JSON.
    for (const auto& [name, breakIt] : cases) {
        SCOPED_TRACE(name);
        const std::string pkg = Copy();
        const std::string expected = Subst(breakIt(pkg), pkg);
        const ToolRun run = Pack({"lint", pkg});
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_NE(run.out.find(expected), std::string::npos)
            << "expected: " << expected << "\ngot:\n"
            << run.out;
        // Every line is a finding of the one form.
        for (const std::string& line : pack_test::Lines(run.out)) {
            // Every line must start with the package path, so no finding's text spills onto a line
            // of its own.
            EXPECT_EQ(line.compare(0, pkg.size(), pkg), 0) << line;
            EXPECT_TRUE(line.find(": error: ") != std::string::npos ||
                        line.find(": warning: ") != std::string::npos)
                << line;
        }
        // --json: one object of the documented form with the same findings.
        const ToolRun json = Pack({"lint", pkg, "--json"});
        EXPECT_EQ(json.code, 1) << json.out << json.err;
        EXPECT_EQ(pack_test::SchemaViolations("orvex-pack-lint.schema.json", json.out), "");
        // With exceptions off, bad JSON parses to a discarded value, and the assertion below
        // reports it instead of an uncaught throw.
        const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << json.out;
        EXPECT_EQ(parsed["ok"], false);
        std::vector<std::string> again;
        // Rebuilds text lines from the JSON fields, leaving out ":line" when it is null; equality
        // below means both outputs hold the same findings in the same order.
        for (const nlohmann::json& f : parsed["findings"]) {
            again.push_back(f.value("file", "") +
                            (f["line"].is_null() ? "" : ":" + f["line"].dump()) + ": " +
                            f.value("severity", "") + ": " + f.value("text", ""));
        }
        EXPECT_EQ(again, pack_test::Lines(run.out));
        // Emptied so that the next case's Copy into the same "pkg" path starts from the built
        // package.
        fs::remove_all(pkg);
    }
}

// What the program reads differently from what the author wrote: warnings,
// and the package still passes.
TEST_F(BrokenPackages, SurprisesAreWarnings) {
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>>
        cases = {
            {"missing wizard module",
             [&](const std::string& pkg) {
                 // Exit code 0 is expected below, so these findings may be warnings but never
                 // errors.
                 fs::remove(pkg + "/orvex-patch-wizard.so");
                 return std::string(
                     "PKG/orvex-patch-wizard.so:0: warning: the wizard module is missing: the "
                     "package runs silent runs (-noui) only");
             }},
            {"list key after a gap",
             [&](const std::string&) {
                 const std::string key = "ShortDescription=C";
                 const int line = LineOf(ListText(), key);
                 // Depend3 with no Depend2 before it: counting stops at the first gap.
                 ReplaceLine(key, "Depend3=1-ZZZ");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": warning: Depend3 is never read: the list ends at Depend2, which is "
                        "missing or empty";
             }},
            {"key with a leading zero",
             [&](const std::string&) {
                 const std::string key = "ShortDescription=A";
                 const int line = LineOf(ListText(), key);
                 // Written as sv01 instead of sv1, the key is not one the program counts.
                 ReplaceLine(key, "sv01=OXR");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": warning: sv01 is never read: the program counts sv1, sv2, ... without "
                        "leading zeros";
             }},
            {"dependencies ignored beside descriptor products",
             [&](const std::string&) {
                 // A descriptor that lists a product makes the sample's Depend1=1-AAA line the
                 // place of the finding.
                 work().Write("pkg/config.xml",
                              "<?xml version=\"1.0\"?>\n<patches><product ID=\"FAMILY-X1\"/>"
                              "</patches>\n");
                 return "PKG/patches.ini:" + std::to_string(LineOf(ListText(), "Depend1=1-AAA")) +
                        ": warning: Depend keys are ignored: config.xml lists products, whose "
                        "prerequisites apply instead";
             }},
            {"product without ID",
             [&](const std::string&) {
                 // The second product has no ID attribute but does have a prerequisite.
                 work().Write("pkg/config.xml",
                              "<?xml version=\"1.0\"?>\n<patches><product ID=\"FAMILY-X1\"/>"
                              "<product><prerequisite ID=\"1-AAA\"/></product></patches>\n");
                 return std::string(
                     "PKG/config.xml:0: warning: a product without ID matches every server: the "
                     "package fits any product, and its prerequisites apply everywhere");
             }},
            {"dependency on an earlier patch of the package",
             [&](const std::string&) {
                 const std::string key = "Depend1=1-AAA";
                 const int line = LineOf(ListText(), key);
                 // 1-AAA becomes 1-A, a patch of this same package.
                 ReplaceLine(key, "Depend1=1-A");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": warning: Depend1 names 1-A of this package: the program checks "
                        "dependencies against the server's installed patches before it sends "
                        "anything, so it must be installed already";
             }},
            {"sections that disagree on the product",
             [&](const std::string&) {
                 std::string text = ListText();
                 // Only the last occurrence is changed, 19 being the length of
                 // "ProductID=FAMILY-X1", so the earlier [1-A] value is the one it differs from.
                 const size_t at = text.rfind("ProductID=FAMILY-X1");
                 text.replace(at, 19, "ProductID=FAMILY-X2");
                 WriteList(text);
                 return "PKG/patches.ini:" +
                        std::to_string(LineOf(ListText(), "ProductID=FAMILY-X2")) +
                        ": warning: ProductID \"FAMILY-X2\" differs from [1-A]'s \"FAMILY-X1\": "
                        "the program keeps only the last section's";
             }},
            {"a file nobody names",
             [&](const std::string&) {
                 work().Write("pkg/notes.txt", "notes");
                 return std::string(
                     "PKG/notes.txt:0: warning: not named by patches.ini: it travels with the "
                     "package unread");
             }},
            {"misspelt key of a patch",
             [&](const std::string&) {
                 const std::string key = "ShortDescription=A";
                 const int line = LineOf(ListText(), key);
                 ReplaceLine(key, "ShortDescripton=A");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": warning: ShortDescripton is not a key the program reads: did you mean "
                        "ShortDescription?";
             }},
            {"numbered key misspelt",
             [&](const std::string&) {
                 const std::string key = "ShortDescription=C";
                 const int line = LineOf(ListText(), key);
                 ReplaceLine(key, "Dependd1=1-AAA");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": warning: Dependd1 is not a key the program reads: did you mean Depend1?";
             }},
            {"key far from any the program reads",
             [&](const std::string&) {
                 const std::string key = "ShortDescription=B";
                 const int line = LineOf(ListText(), key);
                 ReplaceLine(key, "Colour=blue");
                 // The expected text ends with the newline, so no "did you mean" suggestion may
                 // follow for a key this far from any known one.
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": warning: Colour is not a key the program reads\n";
             }},
            {"patch listed twice",
             [&](const std::string&) {
                 const int line = LineOf(ListText(), "Patch3=3-C");
                 // "1-a" must match 1-A without regard to case for the finding to name Patch1.
                 ReplaceLine("Patch3=3-C", "Patch3=1-a");
                 return "PKG/patches.ini:" + std::to_string(line) +
                        ": warning: 1-A is listed again (also Patch1): it is sent twice";
             }},
        };
    for (const auto& [name, breakIt] : cases) {
        SCOPED_TRACE(name);
        const std::string pkg = Copy();
        const std::string expected = Subst(breakIt(pkg), pkg);
        const ToolRun run = Pack({"lint", pkg});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(expected), std::string::npos)
            << "expected: " << expected << "\ngot:\n"
            << run.out;
        fs::remove_all(pkg);
    }
}

// A package the program refuses: the finding that says why is not buried
// under false ones (every file "not named", since no file is named then).
TEST_F(BrokenPackages, TheRealErrorStandsAlone) {
    const std::vector<
        std::pair<const char*, std::function<std::vector<std::string>(const std::string&)>>>
        cases = {
            {"misspelt PatchFile",
             [&](const std::string&) {
                 const std::string key = "PatchFile=patches\\3-C.bin";
                 const int line = LineOf(ListText(), key);
                 const int section = LineOf(ListText(), "[3-C]");
                 // The misspelt key gives two findings: the error on the section header and the
                 // warning on the changed line.
                 ReplaceLine(key, "PachFile=patches\\3-C.bin");
                 return std::vector<std::string>{
                     "PKG/patches.ini:" + std::to_string(section) +
                         ": error: [3-C] has no PatchFile: the program refuses the whole package",
                     "PKG/patches.ini:" + std::to_string(line) +
                         ": warning: PachFile is not a key the program reads: did you mean "
                         "PatchFile?"};
             }},
            {"missing parser library",
             [&](const std::string& pkg) {
                 fs::remove(pkg + "/" ORVEX_XERCES_SONAME);
                 return std::vector<std::string>{
                     "PKG/" ORVEX_XERCES_SONAME
                     ":0: error: the parser library is missing: the program refuses every "
                     "patch without it"};
             }},
        };
    for (const auto& [name, breakIt] : cases) {
        SCOPED_TRACE(name);
        const std::string pkg = Copy();
        const std::vector<std::string> expected = breakIt(pkg);
        const ToolRun run = Pack({"lint", pkg});
        EXPECT_EQ(run.code, 1);
        for (const std::string& line : expected) {
            // The newline makes each expected finding match a whole line.
            EXPECT_NE(run.out.find(Subst(line, pkg) + "\n"), std::string::npos) << run.out;
        }
        // The one error, and no file said to be unnamed.
        const std::vector<std::string> lines = pack_test::Lines(run.out);
        // Exactly one error line: the one that says why the package is refused, with no others
        // beside it.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find(": error: ") != std::string::npos;
                                }),
                  1)
            << run.out;
        EXPECT_EQ(run.out.find("not named by patches.ini"), std::string::npos) << run.out;
        fs::remove_all(pkg);
    }
}

// A planted file name or key with control bytes (an escape sequence, a line
// feed) is shown as \xNN: it neither reaches the terminal nor splits a finding.
TEST_F(BrokenPackages, ControlBytesAreShownNotSent) {
    const std::string pkg = Copy();
    // The file name holds an escape sequence, a BEL and a line feed.
    work().Write("pkg/patches/evil\x1b]2;owned\x07\n.bin", "x");
    const std::string key = "PatchFile=patches\\3-C.bin";
    // The CR LF in the new text adds a line with a key that holds an erase-screen sequence.
    ReplaceLine(key, key + "\r\nTitle\x1b[2J=1");
    const ToolRun run = Pack({"lint", pkg});
    // Every byte must be a newline or at least 0x20 and not DEL; bytes of 0x80 and up are allowed.
    for (const char c : run.out) {
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << run.out;
    }
    // The line feed in the name is shown as \x0a, so it cannot split the finding.
    EXPECT_NE(run.out.find("evil\\x1b]2;owned\\x07\\x0a.bin"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Title\\x1b[2J is not a key"), std::string::npos) << run.out;
    const ToolRun json = Pack({"lint", "--json", pkg});
    const nlohmann::json findings = nlohmann::json::parse(json.out)["findings"];
    EXPECT_NE(findings.dump().find("evil\\u001b]2;owned\\u0007\\n.bin"), std::string::npos)
        << json.out;
}

TEST(Lint, ANonFolderIsAnError) {
    Scratch scratch;
    // A path in a new scratch folder that nothing creates.
    const ToolRun run = Pack({"lint", scratch.Path("absent")});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, scratch.Path("absent") + ":0: error: no such folder\n");
}

}  // namespace
