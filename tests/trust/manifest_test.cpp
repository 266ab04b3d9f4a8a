// MANIFEST's text, the paths it may name, the folder listing it is checked
// against, and what a keyring may hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_pki.h"
#include "trust/manifest.h"
#include "trust/signature.h"
#include "trust/verify.h"

namespace {

namespace fs = std::filesystem;
using trust::Problem;

// Tests the trust layer's package checks: MANIFEST text in both directions, normalising paths
// taken from patches.ini, the folder listing a MANIFEST is compared with, hashing and pinning a
// listed file, and loading and choosing a keyring. Failing calls return an error with a Problem
// and a detail text, and the detail is checked by prefix. Folder gives each test its own temporary
// directory, removed with its contents. kHash is a well-formed lowercase 64-digit hash that the
// parser accepts in place of a real digest.
const std::string kHash(64, 'a');

class Folder {
public:
    Folder() {
        std::string pattern = "/tmp/orvex-trust-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string path(const std::string& name = "") const {
        return name.empty() ? path_ : path_ + "/" + name;
    }
    void Write(const std::string& name, const std::string& bytes) const {
        // Parent folders are created first, so nested names such as "sub/MANIFEST" can be written
        // in one call.
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

private:
    std::string path_;
};

TEST(Manifest, ReadsWhatItWritesAndNothingElse) {
    const std::vector<trust::ManifestEntry> entries = {{kHash, "a b.txt"},
                                                       {kHash, "patches/1-A.bin"}};
    const std::string text = trust::FormatManifest(entries);
    // Each entry is the hash, two spaces, the path and a newline; a space inside the path is kept
    // as is.
    EXPECT_EQ(text, kHash + "  a b.txt\n" + kHash + "  patches/1-A.bin\n");
    const auto read = trust::ParseManifest(text);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[1].path, "patches/1-A.bin");
    EXPECT_TRUE(trust::ParseManifest("").has_value()) << "no files is a list too";

    struct Row {
        std::string text;
        Problem problem;
        std::string detail;
    };
    const std::string line = kHash + "  x\n";
    const std::vector<Row> rows = {
        {kHash + "  x", Problem::ManifestMalformed, "line 1 has no line end"},
        {kHash + " x\n", Problem::ManifestMalformed, "line 1 is not \"<sha256>  <path>\""},
        {std::string(64, 'A') + "  x\n", Problem::ManifestMalformed, "line 1 is not"},
        {kHash + "  \n", Problem::ManifestMalformed, "line 1 is not"},
        {kHash + "  x\r\n", Problem::ManifestMalformed, "line 1: a control character"},
        {kHash + "  a\\b\n", Problem::ManifestMalformed, "line 1: a backslash"},
        {kHash + "  a//b\n", Problem::ManifestMalformed, "line 1: an empty or \".\" part"},
        {kHash + "  ./a\n", Problem::ManifestMalformed, "line 1: an empty or \".\" part"},
        {kHash + "  a/\n", Problem::ManifestMalformed, "line 1: an empty or \".\" part"},
        {kHash + "  MANIFEST\n", Problem::ManifestMalformed, "line 1: MANIFEST lists itself"},
        {line + line, Problem::ManifestMalformed, "line 2: x is out of order or listed twice"},
        {kHash + "  y\n" + line, Problem::ManifestMalformed, "line 2: x is out of order"},
        {kHash + "  ../x\n", Problem::PathOutside, "MANIFEST line 1 names it: a \"..\""},
        {kHash + "  a/../../x\n", Problem::PathOutside, "MANIFEST line 1 names it: a \"..\""},
        {kHash + "  /etc/passwd\n", Problem::PathOutside, "MANIFEST line 1 names it: an absolute"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = trust::ParseManifest(row.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().problem, row.problem);
        // rfind(detail, 0) == 0 holds only when the detail starts with the expected text, so only
        // its beginning is fixed.
        EXPECT_EQ(parsed.error().detail.rfind(row.detail, 0), 0u) << parsed.error().detail;
    }
}

TEST(Manifest, PackagePathsAsPatchesIniWritesThem) {
    // Backslashes become slashes, "." and empty parts drop, ".." folds into its parent and a
    // leading slash is removed. A path whose ".." climbs above the package gives an empty string.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"patches\\1-A.bin", "patches/1-A.bin"},
        {"./patches//1-A.bin", "patches/1-A.bin"},
        {"a/../b.bin", "b.bin"},
        {"/abs.bin", "abs.bin"},
        {"..\\outside.bin", ""},
        {"a/../../outside.bin", ""},
    };
    for (const auto& [given, listed] : rows) {
        EXPECT_EQ(trust::NormalisePackagePath(given), listed) << given;
    }
}

// The listing the MANIFEST must equal: links are files of their own (never
// followed into folders), fifos are listed (and refused when hashed), the
// signature files and the run's own files are left out.
TEST(Manifest, ListsEveryFileButItsOwnAndTheRunsOwn) {
    Folder folder;
    folder.Write("patches.ini", "[Patches]\r\n");
    folder.Write("patches/1-A.bin", "a");
    folder.Write("MANIFEST", "");
    folder.Write("MANIFEST.cms", "");
    folder.Write("sub/MANIFEST", "not the package's own");
    folder.Write("zirorodeverozo.log", "log");
    Folder outside;
    outside.Write("secret/key", "k");
    // The link points at a folder outside the package. It must be listed as a single file named
    // "linked" and not walked into, so "secret/key" never appears.
    fs::create_directory_symlink(outside.path("secret"), folder.path("linked"));
    ASSERT_EQ(::mkfifo(folder.path("fifo").c_str(), 0600), 0);
    struct stat log {};
    // The log is excluded by device and inode, not by name, so its stat result is passed to
    // ListPackageFiles.
    ASSERT_EQ(::stat(folder.path("zirorodeverozo.log").c_str(), &log), 0);

    const auto files = trust::ListPackageFiles(folder.path(), {{log.st_dev, log.st_ino}});
    ASSERT_TRUE(files.has_value()) << trust::Describe(files.error());
    // The names are in byte order ('.' sorts before '/'). MANIFEST and MANIFEST.cms at the top are
    // left out, while sub/MANIFEST is an ordinary file.
    EXPECT_EQ(*files, (std::vector<std::string>{"fifo", "linked", "patches.ini", "patches/1-A.bin",
                                                "sub/MANIFEST"}));

    // The fifo is listed, but hashing refuses it. A path through the outside link is PathOutside,
    // and a name that does not exist is FileMissing.
    const auto fifo = trust::HashPackageFile(folder.path(), "fifo");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().problem, Problem::NotARegularFile);
    const auto escaped = trust::HashPackageFile(folder.path(), "linked/key");
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error().problem, Problem::PathOutside);
    const auto missing = trust::HashPackageFile(folder.path(), "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().problem, Problem::FileMissing);
    // A link that stays inside is followed.
    fs::create_symlink("patches/1-A.bin", folder.path("inner"));
    // value_or("") makes a failure show as a mismatch rather than an exception. The digest is the
    // same one PinnedCopy pairs with the content "a".
    EXPECT_EQ(trust::HashPackageFile(folder.path(), "inner").value_or(""),
              "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

// What was checked is what is read: the copy keeps the checked bytes when
// the file is swapped or written over, and nobody can change it.
TEST(Manifest, PinnedCopyKeepsTheCheckedBytes) {
    Folder folder;
    folder.Write("patches.ini", "a");
    folder.Write("empty", "");
    const std::string a = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
    const std::string none = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

    // Pinning checks the file against the given hash and returns a copy whose Path() is read
    // afterwards. Replacing patches.ini by rename must not change what that copy holds.
    auto pinned = trust::PinPackageFile(folder.path(), "patches.ini", a);
    ASSERT_TRUE(pinned.has_value()) << trust::Describe(pinned.error());
    folder.Write("patches.ini.new", "[Patches]\r\nPatch1=2-EVIL\r\n");
    fs::rename(folder.path("patches.ini.new"), folder.path("patches.ini"));
    std::ifstream in(pinned->Path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a");
    // Appending through the copy's path must fail, so the pinned bytes cannot be changed there.
    EXPECT_FALSE(std::ofstream(pinned->Path(), std::ios::binary | std::ios::app)
                 << "more" << std::flush);

    // The file on disk no longer matches the hash, so pinning again is FileAltered. An empty file
    // pins against the empty-content hash.
    const auto changed = trust::PinPackageFile(folder.path(), "patches.ini", a);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().problem, Problem::FileAltered);
    EXPECT_TRUE(trust::PinPackageFile(folder.path(), "empty", none).has_value());
    const auto gone = trust::PinPackageFile(folder.path(), "gone", a);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().problem, Problem::FileMissing);
}

TEST(Keyring, HoldsOnlyCaCertificates) {
    SigningPki pki;
    ASSERT_TRUE(pki.ok());
    Folder folder;
    std::ifstream rootIn(pki.rootCert());
    const std::string root((std::istreambuf_iterator<char>(rootIn)),
                           std::istreambuf_iterator<char>());
    folder.Write("empty.pem", "");
    folder.Write("garbage.pem", root + "-----BEGIN CERTIFICATE-----\nnot base64\n");
    struct Row {
        std::string path;
        std::string detail;
    };
    // Load must refuse each path as KeyringUnreadable, with a detail of "keyring", the path, then
    // the reason. The four paths are an empty file, a good certificate followed by a broken block,
    // a leaf that is not a CA, and a directory.
    const std::vector<Row> rows = {
        {folder.path("empty.pem"), " holds no PEM certificate"},
        {folder.path("garbage.pem"), " holds something after certificate 1 that is no certificate"},
        {pki.releaseCert(), ": certificate 1 (CN=Orvex Release Signing,O=Orvex) is not a CA"},
        {folder.path(), " cannot be read: not a regular file"},
    };
    for (const Row& row : rows) {
        const auto keyring = trust::Keyring::Load(row.path);
        ASSERT_FALSE(keyring.has_value()) << row.path;
        EXPECT_EQ(keyring.error().problem, Problem::KeyringUnreadable);
        EXPECT_EQ(keyring.error().detail.rfind("keyring " + row.path + row.detail, 0), 0u)
            << keyring.error().detail;
    }
    EXPECT_TRUE(trust::Keyring::Load(pki.rotationKeyring()).has_value());
}

TEST(Keyring, ComesFromTheOptionThenTheEnvironment) {
    ::setenv(trust::kKeyringVariable, "/from/the/environment.pem", 1);
    EXPECT_EQ(trust::ChooseKeyring("/given.pem"), "/given.pem");
    EXPECT_EQ(trust::ChooseKeyring(""), "/from/the/environment.pem");
    ::setenv(trust::kKeyringVariable, "", 1);
    EXPECT_EQ(trust::ChooseKeyring(""), fs::exists(trust::kSystemKeyring)
                                            ? std::string(trust::kSystemKeyring)
                                            : std::string());
    ::unsetenv(trust::kKeyringVariable);
}

}  // namespace
