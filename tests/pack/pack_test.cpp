// orvex-pack build, hash, encrypt, try and its command line, run as the
// real tool against real packages and a real orvexd.
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvex/version.h"
#include "tests/pack/pack_support.h"
#include "tests/support/orvexd_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex_pack::Sha256Hex;
using pack_test::Pack;
using pack_test::RunCommand;
using pack_test::SamplePackage;
using pack_test::Scratch;
using pack_test::ToolRun;

// Example sources in the tree: a manifest, its package sources and an orvexd profile, used by
// several tests below.
const std::string kExamples = ORVEX_SOURCE_DIR "/examples";

// Used on sources and on built output alike, so the two can be compared byte for byte.
std::string ReadFile(const std::string& path) {
    std::string bytes;
    orvex_pack::ReadWholeFile(path, &bytes);
    return bytes;
}

// Every file under a folder with its bytes and mode, for comparing builds.
std::map<std::string, std::pair<std::string, fs::perms>> Snapshot(const std::string& folder) {
    // Keys are paths relative to folder, and the map orders them, so iteration order does not
    // matter. Folders get a "<folder>" placeholder, so only their modes are compared.
    std::map<std::string, std::pair<std::string, fs::perms>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).string();
        files[relative] = {entry.is_regular_file() ? ReadFile(entry.path()) : "<folder>",
                           entry.status().permissions()};
    }
    return files;
}

TEST(PackBuild, TheExampleBuildsAndLintsClean) {
    Scratch scratch;
    const std::string out = scratch.Path("package");
    const ToolRun built = Pack({"build", kExamples + "/manifest.json", out});
    ASSERT_EQ(built.code, 0) << built.out << built.err;
    // On success build prints nothing but the output folder's path.
    EXPECT_EQ(built.out, out + "\n");

    const ToolRun lint = Pack({"lint", out});
    EXPECT_EQ(lint.code, 0) << lint.out;
    EXPECT_EQ(lint.out, out +
                            "/MANIFEST.cms:0: warning: the package is not signed (no MANIFEST, no "
                            "MANIFEST.cms): a program with a keyring refuses it; orvex-pack sign "
                            "signs it\n");

    // What the package holds, and what the program will read from it.
    EXPECT_TRUE(fs::status(out + "/orvex-patch").permissions() == (fs::perms(0755)));
    // The launcher is executable (0755), while the plugin library is read-only data (0644).
    EXPECT_TRUE(fs::status(out + "/orvex-patch-wizard.so").permissions() == (fs::perms(0644)));
    // Shipped stripped: no symbol table and no debug information, only the
    // link to the build tree's .debug file.
    for (const char* file : {"/orvex-patch", "/orvex-patch-wizard.so"}) {
        // -W keeps each section header on one line. The spaces around each name make the searches
        // below match whole section names only.
        const ToolRun sections = RunCommand({"/usr/bin/readelf", "-S", "-W", out + file});
        ASSERT_EQ(sections.code, 0) << file << sections.err;
        EXPECT_EQ(sections.out.find(" .symtab "), std::string::npos) << file;
        EXPECT_EQ(sections.out.find(" .debug_info "), std::string::npos) << file;
        EXPECT_NE(sections.out.find(" .gnu_debuglink "), std::string::npos) << file;
    }
    // The XML parser library is shipped byte-identical to the one the build links.
    EXPECT_EQ(ReadFile(out + "/" ORVEX_XERCES_SONAME), ReadFile(ORVEX_XERCES_PATH));
    EXPECT_EQ(ReadFile(out + "/license.txt"), ReadFile(kExamples + "/package/license.txt"));
    // No config.xml is written for this manifest, unlike the products sample in IsReproducible.
    EXPECT_FALSE(fs::exists(out + "/config.xml"));
    // The plain source of the encrypted patch is not shipped; only its encrypted .bin is.
    EXPECT_FALSE(fs::exists(out + "/patches/2-DEF5678.plain"));
    const std::string plain1 = ReadFile(kExamples + "/package/patches/1-ABC1234.bin");
    const std::string plain2 = ReadFile(kExamples + "/package/patches/2-DEF5678.plain");
    // The unencrypted patch is copied as is, while the encrypted one must differ from its plain
    // source.
    EXPECT_EQ(ReadFile(out + "/patches/1-ABC1234.bin"), plain1);
    EXPECT_NE(ReadFile(out + "/patches/2-DEF5678.bin"), plain2);
    const std::string list = ReadFile(out + "/patches.ini");
    // patches.ini uses CRLF line ends and Windows path separators; the C++ "\\" is one backslash
    // in the file.
    EXPECT_NE(list.find("[1-ABC1234]\r\nProductID=FAMILY-X1\r\nOXRSystem=2.0-15\r\n"
                        "PatchFile=patches\\1-ABC1234.bin\r\n"),
              std::string::npos)
        << list;
    // SHA256 is always the hash of the plain bytes, even for the encrypted patch checked next.
    EXPECT_NE(list.find("EncryptionOn=0\r\nSHA256=" + Sha256Hex(plain1) + "\r\n"),
              std::string::npos);
    EXPECT_NE(list.find("EncryptionOn=1\r\nSHA256=" + Sha256Hex(plain2) + "\r\nDepend1=1-AAA\r\n"),
              std::string::npos)
        << list;

    // --encrypted decrypts before hashing, so the printed hash is the plain one. The line layout
    // follows sha256sum: hash, two spaces, path.
    const ToolRun hash = Pack({"hash", out + "/patches/2-DEF5678.bin", "--encrypted"});
    EXPECT_EQ(hash.code, 0);
    EXPECT_EQ(hash.out, Sha256Hex(plain2) + "  " + out + "/patches/2-DEF5678.bin\n");
}

// The built example delivered by its own program to orvexd: the server
// receives exactly the plain patches.
TEST(PackBuild, TheBuiltExampleDeliversToOrvexd) {
    // The server is configured from the example profile; the program runs in a "run" folder, where
    // it also writes its log.
    Scratch scratch;
    const std::string out = scratch.Path("package");
    ASSERT_EQ(Pack({"build", kExamples + "/manifest.json", out}).code, 0);
    OrvexdProcess server(ReadFile(kExamples + "/orvexd-profile.json"));
    ASSERT_TRUE(server.running());
    fs::create_directory(scratch.Path("run"));

    // DISPLAY and WAYLAND_DISPLAY are overridden with empty values through RunCommand's merge, and
    // Qt renders offscreen, so no window is opened even with -noui.
    const ToolRun run = RunCommand({out + "/orvex-patch", "-noui", "-h", server.address(), "-u",
                                    "admin", "-w", "secret", "-restart"},
                                   {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=offscreen"},
                                   scratch.Path("run"), 120);

    // The program's log is shown only when the exit code is wrong.
    EXPECT_EQ(run.code, 0) << scratch.Read("run/zirorodeverozo.log");
    // One DL_closeSession per patch, in package order. Each carries the hash of the plain file, so
    // the encrypted patch must reach the server decrypted.
    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].value("document", ""), "1-ABC1234");
    EXPECT_EQ(closes[0].value("sha256", ""),
              Sha256Hex(ReadFile(kExamples + "/package/patches/1-ABC1234.bin")));
    EXPECT_EQ(closes[1].value("document", ""), "2-DEF5678");
    EXPECT_EQ(closes[1].value("sha256", ""),
              Sha256Hex(ReadFile(kExamples + "/package/patches/2-DEF5678.plain")));
    EXPECT_EQ(server.journalCalls("install").size(), 2u);
    // The server's installed list holds 1-AAA, the dependency of patch 2, ahead of the two new
    // patches, with CRLF line ends.
    EXPECT_EQ(server.serverFile("/not-scsi0/persist/patchInfo"),
              "1-AAA\r\n1-ABC1234\r\n2-DEF5678\r\n");
}

// Built twice from sources touched in between, the folder and the archive
// are the same bytes; the archive's entries carry no trace of who or when.
TEST(PackBuild, IsReproducible) {
    // The products give 1-AAA as a prerequisite of FAMILY-X1, so 3-C's own dependency list is
    // removed below.
    Scratch scratch;
    SamplePackage sample(scratch,
                         R"("products": [{"id": "FAMILY-X1", "prerequisites": ["1-AAA"]}],)");
    // With products the dependencies of 3-C would be ignored: drop them.
    std::string manifest = ReadFile(sample.manifest);
    // 27 is the length of `, "dependencies": ["1-AAA"]`: 1 comma, 1 space, 14 for the quoted key,
    // colon, space, and 9 for the bracketed list.
    manifest.replace(manifest.find(R"(, "dependencies": ["1-AAA"])"), 27, "");
    scratch.Write("src/manifest.json", manifest);

    // A fixed SOURCE_DATE_EPOCH for both builds, so every stored time comes from it and not from
    // the clock.
    const std::vector<std::string> env = {"SOURCE_DATE_EPOCH=1700000000"};
    const ToolRun first = Pack({"build", sample.manifest, scratch.Path("one/pkg"), "--tar",
                                scratch.Path("one/pkg.tar.gz")},
                               env);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    // Moving the sources' modification times an hour forward between builds checks that no output
    // depends on them.
    for (const char* file : {"src/a.bin", "src/b.plain", "src/license.txt"}) {
        fs::last_write_time(scratch.Path(file),
                            fs::last_write_time(scratch.Path(file)) + std::chrono::hours(1));
    }
    const ToolRun second = Pack({"build", sample.manifest, scratch.Path("two/pkg"), "--tar",
                                 scratch.Path("two/pkg.tar.gz")},
                                env);
    ASSERT_EQ(second.code, 0) << second.out << second.err;

    EXPECT_EQ(Snapshot(scratch.Path("one/pkg")), Snapshot(scratch.Path("two/pkg")));
    const std::string archive = scratch.Read("one/pkg.tar.gz");
    EXPECT_EQ(archive, scratch.Read("two/pkg.tar.gz"));
    // The gzip header is 10 bytes, and bytes 4 to 7 are its modification time, which must be zero.
    ASSERT_GT(archive.size(), 10u);
    EXPECT_EQ(archive.substr(4, 4), std::string(4, '\0')) << "gzip time stamp";
    EXPECT_TRUE(fs::exists(scratch.Path("one/pkg/config.xml")));

    // TZ=UTC and LC_ALL=C fix the time zone and format of the listing's date column, so the epoch
    // above always prints as the same time.
    const ToolRun listing =
        RunCommand({"/bin/tar", "-tvzf", scratch.Path("one/pkg.tar.gz")}, {"TZ=UTC", "LC_ALL=C"});
    ASSERT_EQ(listing.code, 0) << listing.err;
    std::vector<std::string> names;
    for (const std::string& line : pack_test::Lines(listing.out)) {
        // Owner and group are root/root whoever ran the build.
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
        EXPECT_NE(line.find(" 2023-11-14 22:13 "), std::string::npos) << line;
        // The name is the last field of each line; none of these names contains a space.
        names.push_back(line.substr(line.rfind(' ') + 1));
    }
    const std::vector<std::string> expected = {
        "pkg/",
        "pkg/config.xml",
        "pkg/license.txt",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the parser library's file name
        "pkg/" ORVEX_XERCES_SONAME,
        "pkg/orvex-patch",
        "pkg/orvex-patch-wizard.so",
        "pkg/patches.ini",
        "pkg/patches/",
        "pkg/patches/1-A.bin",
        "pkg/patches/2-B.bin",
        "pkg/patches/3-C.bin",
    };
    std::vector<std::string> sorted = expected;
    // "pkg/" stays first and the rest is sorted, because where the parser library's name falls
    // depends on its value; the archive lists entries in byte order after the top folder.
    std::sort(sorted.begin() + 1, sorted.end());
    EXPECT_EQ(names, sorted);
}

TEST(PackBuild, BadManifestsAreRefusedWithTheirField) {
    // Each finding names the line of the value it is about.
    struct Case {
        int line;
        std::string manifest;
        std::string finding;
    };
    const std::vector<Case> cases = {
        {1, R"({"license": "l.txt", "patches": [{"id": "1-A", "file": "a.bin", "encrpyt": true}]})",
         "patches[0].encrpyt: unknown key"},
        {1, R"({"license": "l.txt", "patches": [{"id": "1-A", "file": "gone.bin"}]})",
         "patches[0].file: DIR/gone.bin: no such file"},
        {1, R"({"license": "l.txt", "patches": [{"id": "1-abc", "file": "a.bin"}]})",
         "patches[0].id: \"1-abc\": the program reads ids beginning with 1- as \"1-ABC\"; write "
         "it so"},
        {1, R"({"license": "l.txt", "patches": [{"id": "A", "file": "a.bin", "dependencies": ["B"]},
                                             {"id": "B", "file": "b.bin"}]})",
         "patches[0].dependencies: \"B\" comes after this patch (patches[1]); the server would "
         "install them in the wrong order"},
        {2, R"({"license": "l.txt", "products": [{"id": "P"}],
             "patches": [{"id": "A", "file": "a.bin", "dependencies": ["Q"]}]})",
         "patches[0].dependencies: with products the program ignores dependencies; list them as "
         "the products' prerequisites"},
        {1, R"({"license": "l.txt", "system": "2.0", "patches": [{"id": "A", "file": "a.bin"}]})",
         "system: \"2.0\": a server's code base reads VERSION-NUMBER (like 2.0-15); no server "
         "could match"},
        {2, R"({"license": "l.txt", "patches": [{"id": "A", "file": "a.bin"},
                                             {"id": "a", "file": "b.bin"}]})",
         "patches[1].id: \"a\" is also patches[0] (ids ignore case)"},
        {2, R"({"license": "l.txt", "patches": [{"id": "A", "file": "a.bin",
                                              "package_file": "../a.bin"}]})",
         "patches[0].package_file: \"../a.bin\": empty, \".\" or \"..\" parts are not allowed"},
        {2, R"({"license": "l.txt", "patches": [{"id": "A", "file": "a.bin",
                                              "package_file": "patches.ini"}]})",
         "patches[0].package_file: \"patches.ini\": patches.ini is a file of the package itself"},
        {1,
         R"({"license": "l.txt", "default_action": "Later", "patches": [{"id": "A", "file": "a.bin"}]})",
         "default_action: \"Later\": Reboot, Restart or NoAction"},
        {2, R"({"license": "l.txt", "patches": [{"id": "A", "file": "a.bin",
                                              "description": "two\nlines"}]})",
         "patches[0].description: a line break or NUL cannot be stored in patches.ini"},
        {2, R"({"license": "l.txt", "patches": [{"id": "A", "file": "a.bin",
                                              "compatibility": {"sv": ["X", ""]}}]})",
         "patches[0].compatibility.sv[1]: empty: the program would end the list here"},
        {1, R"({"license": "l.txt", "patches": []})",
         "patches: a package needs at least one patch"},
    };
    // Each case gets a fresh scratch, so one case's leftovers cannot affect the next.
    for (const auto& [line, manifest, finding] : cases) {
        SCOPED_TRACE(manifest);
        Scratch scratch;
        // The sources the manifests name; "gone.bin" is left out on purpose.
        scratch.Write("a.bin", "a");
        scratch.Write("b.bin", "b");
        scratch.Write("l.txt", "licence");
        scratch.Write("manifest.json", manifest);
        // Findings read PATH:LINE: error: TEXT, like compiler diagnostics.
        std::string expected =
            scratch.Path("manifest.json") + ":" + std::to_string(line) + ": error: " + finding;
        // "DIR" stands for the scratch root, because the missing-file finding shows the path
        // resolved against the manifest's folder.
        if (const size_t at = expected.find("DIR"); at != std::string::npos) {
            expected.replace(at, 3, scratch.root());
        }
        const ToolRun run = Pack({"build", scratch.Path("manifest.json"), scratch.Path("out")});
        // Exit code 1 means the input was refused; 2 is kept for command-line misuse (see
        // PackCommandLine).
        EXPECT_EQ(run.code, 1);
        // Matched with find, so other findings printed alongside do not fail the case.
        EXPECT_NE(run.out.find(expected + "\n"), std::string::npos)
            << "expected: " << expected << "\ngot: " << run.out;
        // With out absent, the root must hold only the four files written above; any temporary
        // build folder would raise the count.
        EXPECT_FALSE(fs::exists(scratch.Path("out")));
        // Nothing half-made beside it either.
        EXPECT_EQ(std::distance(fs::directory_iterator(scratch.root()), fs::directory_iterator()),
                  4);
    }
}

TEST(PackBuild, NotJsonNamesTheLine) {
    // A syntax error, and a number no double holds (the parser's range error).
    for (const char* patches : {"[,]", "1e400", "[{\"id\": -1e999}]"}) {
        Scratch scratch;
        scratch.Write(
            "manifest.json",
            std::string("{\n  \"license\": \"l.txt\",\n  \"patches\": ") + patches + "\n}\n");
        const ToolRun run = Pack({"build", scratch.Path("manifest.json"), scratch.Path("out")});
        EXPECT_EQ(run.code, 1) << patches;
        // rfind with position 0 only tests whether the output starts with the prefix.
        EXPECT_EQ(run.out.rfind(scratch.Path("manifest.json") + ":3: error: not JSON: ", 0), 0u)
            << run.out;
        // The parse error goes to standard output like every other manifest finding.
        EXPECT_EQ(run.err, "") << patches;
    }
}

TEST(PackBuild, AnExistingFolderIsReplacedOnlyWhenAskedAndAPackage) {
    Scratch scratch;
    SamplePackage sample(scratch);
    // out is a folder holding someone else's file, not a package.
    scratch.Write("out/keep.txt", "mine");
    ToolRun run = Pack({"build", sample.manifest, scratch.Path("out")});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(scratch.Read("out/keep.txt"), "mine");
    run = Pack({"build", sample.manifest, scratch.Path("out"), "--force"});
    // Even with --force, a folder that is not a package is left alone and the build fails.
    EXPECT_EQ(run.code, 1) << "a folder that is not a package stays";
    EXPECT_EQ(scratch.Read("out/keep.txt"), "mine");

    ASSERT_EQ(Pack({"build", sample.manifest, scratch.Path("pkg")}).code, 0);
    // A file added to a real package is only removed when --force rebuilds the whole folder.
    scratch.Write("pkg/stale.txt", "old");
    run = Pack({"build", sample.manifest, scratch.Path("pkg")});
    EXPECT_EQ(run.code, 1);
    run = Pack({"build", sample.manifest, scratch.Path("pkg"), "--force"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_FALSE(fs::exists(scratch.Path("pkg/stale.txt")));
    EXPECT_TRUE(fs::exists(scratch.Path("pkg/patches.ini")));
    // Only the package and the sources are left: no ".part" or ".old" folders.
    std::vector<std::string> names;
    // Only out, pkg and src must be left at the top level.
    for (const auto& entry : fs::directory_iterator(scratch.root())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out", "pkg", "src"}));
}

TEST(PackBuild, AMissingProgramFolderIsSaid) {
    Scratch scratch;
    SamplePackage sample(scratch);
    // --program-dir names the folder the shipped programs are taken from. The failure is reported
    // on standard error, names the first missing file, and leaves no output folder.
    const ToolRun run = Pack(
        {"build", sample.manifest, scratch.Path("out"), "--program-dir", scratch.Path("nowhere")});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(scratch.Path("nowhere") + "/orvex-patch: missing"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(scratch.Path("out")));
}

TEST(PackCodec, EncryptAndHashAgreeWithTheAlias) {
    Scratch scratch;
    // 200000 bytes, enough to cover more than one read buffer.
    const std::string plain = pack_test::Pattern(200000, 7);
    scratch.Write("plain", plain);
    ASSERT_EQ(Pack({"encrypt", scratch.Path("plain"), scratch.Path("sealed")}).code, 0);
    // orvex-encrypt, the older name, is the same command: by its own binary
    // and by orvex-pack called under that name.
    ASSERT_EQ(RunCommand({ORVEX_ENCRYPT_BINARY, scratch.Path("plain"), scratch.Path("old")}).code,
              0);
    // The link gets no subcommand, only two paths, so the name it was called by must select
    // encrypt.
    fs::create_symlink(ORVEX_PACK_BINARY, scratch.Path("orvex-encrypt"));
    ASSERT_EQ(
        RunCommand({scratch.Path("orvex-encrypt"), scratch.Path("plain"), scratch.Path("alias")})
            .code,
        0);
    const std::string sealed = scratch.Read("sealed");
    EXPECT_NE(sealed, plain);
    // Encryption keeps the size: no header or padding is added.
    EXPECT_EQ(sealed.size(), plain.size());
    // All three routes produce the same bytes, so encryption of a given input is deterministic.
    EXPECT_EQ(scratch.Read("old"), sealed);
    EXPECT_EQ(scratch.Read("alias"), sealed);

    const ToolRun plainHash = Pack({"hash", scratch.Path("plain")});
    // --encrypted is accepted before the path here and after it in TheExampleBuildsAndLintsClean.
    const ToolRun sealedHash = Pack({"hash", "--encrypted", scratch.Path("sealed")});
    EXPECT_EQ(plainHash.out, Sha256Hex(plain) + "  " + scratch.Path("plain") + "\n");
    EXPECT_EQ(sealedHash.out, Sha256Hex(plain) + "  " + scratch.Path("sealed") + "\n");

    // A file that cannot be read: the system's reason, not a list of guesses.
    const ToolRun missing = Pack({"hash", scratch.Path("absent")});
    // An unreadable input exits 1, with the system's error text.
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "orvex-pack hash: cannot read " + scratch.Path("absent") +
                               ": No such file or directory\n");
    const ToolRun folder = Pack({"encrypt", scratch.root(), scratch.Path("out")});
    EXPECT_EQ(folder.code, 1);
    EXPECT_EQ(folder.err,
              "orvex-pack encrypt: cannot read " + scratch.root() + ": not a regular file\n");
    // Input and output being the same path is a usage error (code 2), and the input is left
    // unchanged.
    const ToolRun same = Pack({"encrypt", scratch.Path("plain"), scratch.Path("plain")});
    EXPECT_EQ(same.code, 2);
    EXPECT_EQ(scratch.Read("plain"), plain);
}

TEST(PackCommandLine, HelpListsEveryCommandAndEachHasItsOwn) {
    const ToolRun help = Pack({"help"});
    EXPECT_EQ(help.code, 0);
    // The help output states the tool's version.
    EXPECT_NE(help.out.find(std::string("orvex-pack ") + ORVEX_VERSION), std::string::npos);
    for (const char* command : {"build", "lint", "encrypt", "hash", "try"}) {
        SCOPED_TRACE(command);
        // Each command is listed at the start of a line, indented by two spaces and followed by a
        // space, so a name inside another word does not count.
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos)
            << help.out;
        const ToolRun own = Pack({command, "--help"});
        EXPECT_EQ(own.code, 0);
        EXPECT_EQ(own.out.rfind(std::string("usage: orvex-pack ") + command, 0), 0u) << own.out;
        // help CMD prints exactly what CMD --help prints.
        EXPECT_EQ(Pack({"help", command}).out, own.out);
    }
    EXPECT_EQ(Pack({"version"}).out, std::string("orvex-pack ") + ORVEX_VERSION + "\n");

    // Each misuse must exit 2 with a message on standard error: no arguments, an unknown command,
    // missing or extra operands, an option without its value, a bad action, an unknown option, and
    // a zero timeout.
    const std::vector<std::vector<std::string>> wrong = {{},
                                                         {"pack"},
                                                         {"build", "only-one"},
                                                         {"lint"},
                                                         {"lint", "a", "b"},
                                                         {"build", "m", "o", "--tar"},
                                                         {"try", "d", "--action", "later"},
                                                         {"hash", "--frobnicate", "f"},
                                                         {"try", "d", "--timeout", "0"}};
    for (const std::vector<std::string>& args : wrong) {
        const ToolRun run = Pack(args);
        EXPECT_EQ(run.code, 2) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(run.err.empty());
    }
}

// No orvexd of ours is left once try is over.
bool AnyProcessMentions(const std::string& text) {
    // closedir is the deleter, so the directory is closed on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = ::readdir(proc.get())) {
        // cmdline holds the process's arguments separated by NULs, so a path given as one argument
        // is found by a plain find.
        const std::string cmdline = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(PackTry, DeliversToAGenericServerAndCleansUp) {
    Scratch scratch;
    // The example build is the package tried; try starts its own generic server, configured by no
    // profile.
    ASSERT_EQ(Pack({"build", kExamples + "/manifest.json", scratch.Path("pkg")}).code, 0);
    fs::create_directory(scratch.Path("tmp"));
    // TMPDIR points into the scratch, so try's temporary state can be checked once it ends.
    const ToolRun run = Pack({"try", scratch.Path("pkg")}, {"TMPDIR=" + scratch.Path("tmp")});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("exit code 0 (delivered)\n"), std::string::npos) << run.out;
    const std::string plain1 = ReadFile(kExamples + "/package/patches/1-ABC1234.bin");
    // A "sent" line gives the id, size, queue and received hash, and states whether that hash
    // matched the one recorded in patches.ini.
    EXPECT_NE(
        run.out.find("sent      1-ABC1234  " + std::to_string(plain1.size()) +
                     " bytes on TRY_patch  sha256 " + Sha256Hex(plain1) + "  (matches SHA256)\n"),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\ninstalled 1-ABC1234\n"), std::string::npos);
    EXPECT_NE(run.out.find("\ninstalled 2-DEF5678\n"), std::string::npos);
    EXPECT_NE(run.out.find("\nrestarted\n"), std::string::npos);
    // The server's installed-patch file after the run: the prerequisite, then the two patches.
    EXPECT_NE(run.out.find("installed-patch file: 1-AAA 1-ABC1234 2-DEF5678\n"), std::string::npos);
    // "secret", the password given with -w in the delivery test, must not appear in the report.
    EXPECT_EQ(run.out.find("secret"), std::string::npos);
    // Every temporary file is gone once try ends.
    EXPECT_TRUE(fs::is_empty(scratch.Path("tmp")));
    // No process still has the temporary folder in its command line, so the server try started has
    // stopped.
    EXPECT_FALSE(AnyProcessMentions(scratch.Path("tmp")));
}

TEST(PackTry, UsesAGivenProfileAndKeepsItsStateWhenAsked) {
    Scratch scratch;
    ASSERT_EQ(Pack({"build", kExamples + "/manifest.json", scratch.Path("pkg")}).code, 0);
    fs::create_directory(scratch.Path("tmp"));
    // --action none skips the restart, and --keep leaves the rehearsal's folder behind.
    const ToolRun run = Pack({"try", scratch.Path("pkg"), "--profile",
                              kExamples + "/orvexd-profile.json", "--action", "none", "--keep"},
                             {"TMPDIR=" + scratch.Path("tmp")});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // The queue name comes from the given profile instead of the generic TRY_patch.
    EXPECT_NE(run.out.find("on A1_patch"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("restarted"), std::string::npos);
    const size_t kept = run.out.find("kept: ");
    ASSERT_NE(kept, std::string::npos);
    // Takes the path between "kept: " (6 characters) and the next space.
    const std::string folder = run.out.substr(kept + 6, run.out.find(' ', kept + 6) - kept - 6);
    EXPECT_TRUE(fs::exists(folder + "/state/journal.jsonl"));
    EXPECT_TRUE(fs::exists(folder + "/run/zirorodeverozo.log"));
    // Even when the folder is kept, no process using it is left running.
    EXPECT_FALSE(AnyProcessMentions(folder));
}

// A dependency on a patch of the same package cannot be met on a server that
// lacks it: the rehearsal shows that before a customer does.
TEST(PackTry, ShowsWhatFailsAndWhy) {
    // 3-C is made to depend on 1-A, a patch of this same package.
    Scratch scratch;
    SamplePackage sample(scratch);
    std::string manifest = ReadFile(sample.manifest);
    // 9 is the length of ["1-AAA"], replaced by ["1-A"].
    manifest.replace(manifest.find(R"(["1-AAA"])"), 9, R"(["1-A"])");
    scratch.Write("src/manifest.json", manifest);
    const ToolRun built = Pack({"build", sample.manifest, scratch.Path("pkg")});
    ASSERT_EQ(built.code, 0) << built.out << built.err;
    // The build succeeds but warns, naming the dependency by its index.
    EXPECT_NE(built.out.find("patches[2].dependencies: \"1-A\" is in this package"),
              std::string::npos)
        << built.out;

    // The whole package is refused, so 1-A is not installed either, even though it has no
    // prerequisite of its own.
    const ToolRun run = Pack({"try", scratch.Path("pkg")});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("exit code 1 (missing-prerequisites)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("NOT installed 1-A\n"), std::string::npos) << run.out;
    // The program's reason, not its log.
    const std::string why = "prerequisites 1-A not installed on the server (it has none)";
    EXPECT_NE(run.out.find("NOT installed 3-C: " + why + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("why: patch 3-C missing-prerequisites: " + why + "\n"),
              std::string::npos)
        << run.out;
    // The reason comes from the program's verdict; its log is not dumped.
    EXPECT_EQ(run.out.find("log of the program:\n"), std::string::npos) << run.out;

    // --json: the same, as one object of the documented form.
    const ToolRun json = Pack({"try", scratch.Path("pkg"), "--json"});
    EXPECT_EQ(json.code, 1) << json.err;
    EXPECT_EQ(pack_test::SchemaViolations("orvex-pack-try.schema.json", json.out), "");
    // Parsed without exceptions, so bad output becomes a non-object value and fails the assertion
    // below rather than aborting the test.
    const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.out;
    EXPECT_EQ(parsed["ok"], false);
    EXPECT_EQ(parsed["exit"]["meaning"], "missing-prerequisites");
    EXPECT_EQ(parsed["exit"]["outcome"], "not-applicable");
    ASSERT_EQ(parsed["patches"].size(), 3u);
    const nlohmann::json& c = parsed["patches"][2];
    EXPECT_EQ(c["id"], "3-C");
    EXPECT_EQ(c["verdict"], "missing-prerequisites");
    EXPECT_EQ(c["reason"]["gate"], "prerequisite");
    EXPECT_EQ(c["reason"]["package"], "1-A");
    EXPECT_EQ(c["installed"], false);
    // sent is null because no bytes of 3-C were delivered.
    EXPECT_EQ(c["sent"], nullptr);
}

// With descriptor products the generic server is of the first product and
// has the products' prerequisites.
TEST(PackTry, MeetsDescriptorProducts) {
    Scratch scratch;
    // With products, the generic server belongs to FAMILY-X1 and starts with both prerequisites
    // installed.
    SamplePackage sample(
        scratch, R"("products": [{"id": "FAMILY-X1", "prerequisites": ["0-BASE", "0-MORE"]}],)");
    std::string manifest = ReadFile(sample.manifest);
    // The same 27-character removal of 3-C's dependencies as in IsReproducible.
    manifest.replace(manifest.find(R"(, "dependencies": ["1-AAA"])"), 27, "");
    scratch.Write("src/manifest.json", manifest);
    ASSERT_EQ(Pack({"build", sample.manifest, scratch.Path("pkg")}).code, 0);

    const ToolRun run = Pack({"try", scratch.Path("pkg"), "--action", "none"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // The prerequisites come first in the installed list, followed by the three patches in package
    // order.
    EXPECT_NE(run.out.find("installed-patch file: 0-BASE 0-MORE 1-A 2-B 3-C\n"), std::string::npos)
        << run.out;
}

// The program's readers say what they read ("Family Product ID  : ...") to the
// program's user; in orvex-pack none of it may reach its own output, which
// --json keeps one object.
TEST(PackTry, TheCataloguesLinesStayOutOfTheToolsOutput) {
    // The products entry has a prerequisite, and 3-C's dependencies are removed, so the package
    // builds.
    Scratch scratch;
    SamplePackage sample(scratch,
                         R"("products": [{"id": "FAMILY-X1", "prerequisites": ["0-B"]}],)");
    std::string manifest = ReadFile(sample.manifest);
    manifest.replace(manifest.find(R"(, "dependencies": ["1-AAA"])"), 27, "");
    scratch.Write("src/manifest.json", manifest);
    ASSERT_EQ(Pack({"build", sample.manifest, scratch.Path("pkg")}).code, 0);
    // An orvexd that cannot start ends the rehearsal after the catalogue is read.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"lint", scratch.Path("pkg"), "--json"}, ""},
        {{"try", scratch.Path("pkg"), "--json", "--orvexd", scratch.Path("absent")},
         "orvex-pack try: cannot start " + scratch.Path("absent") +
             ": cannot run it: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ToolRun run = Pack(c.args);
        // Parsing the whole of standard output as one object fails if a single catalogue line
        // slips into it.
        EXPECT_TRUE(json::parse(run.out, nullptr, false).is_object()) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
}

// Paths relative to where the tool runs, as in the README's own example;
// a server that cannot be started says why.
TEST(PackTry, RelativePathsAndStartFailures) {
    // All paths below are relative to the scratch root, which is the working directory of each
    // run.
    Scratch scratch;
    ASSERT_EQ(Pack({"build", kExamples + "/manifest.json", scratch.Path("out/package")}).code, 0);
    fs::copy_file(kExamples + "/orvexd-profile.json", scratch.Path("profile.json"));
    // Scratch::Write gives mode 0644, so the file exists but cannot be executed, and starting it
    // fails with Permission denied.
    scratch.Write("not-a-program", "#\n");
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;  // a line of standard output, or empty
        std::string err;  // a piece of standard error, or empty
    } cases[] = {
        {{"try", "out/package"}, 0, "installed 2-DEF5678\n", ""},
        {{"try", "out/package/", "--profile", "profile.json", "--action", "none"},
         0,
         "installed 2-DEF5678\n",
         ""},
        {{"try", "out/package", "--orvexd", "not-a-program"},
         1,
         "",
         "cannot start " + scratch.Path("not-a-program") + ": cannot run it: Permission denied\n"},
        {{"try", "out/package", "--orvexd", "no-such-program"},
         1,
         "",
         "cannot start " + scratch.Path("no-such-program") +
             ": cannot run it: No such file or directory\n"},
    };
    // The error texts name absolute paths, so the tool resolves relative arguments against its
    // working directory before using them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {ORVEX_PACK_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunCommand(argv, {}, scratch.root());
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        if (!c.out.empty()) {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
            // Every successful case must also report delivery and contain no NOT installed line.
            EXPECT_NE(run.out.find("exit code 0 (delivered)\n"), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find("NOT installed"), std::string::npos) << run.out;
        }
        if (!c.err.empty()) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
    }
}

TEST(PackTry, ABrokenPackageIsNotTried) {
    Scratch scratch;
    ASSERT_EQ(Pack({"build", kExamples + "/manifest.json", scratch.Path("pkg")}).code, 0);
    // Removing a listed patch file makes the package inconsistent with its patches.ini.
    fs::remove(scratch.Path("pkg/patches/1-ABC1234.bin"));
    const ToolRun run = Pack({"try", scratch.Path("pkg")});
    // The package is checked before any server starts: the finding is printed and "orvexd on"
    // never appears.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find(": error: patches/1-ABC1234.bin: no such file in the package"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("orvexd on"), std::string::npos);
}

}  // namespace
