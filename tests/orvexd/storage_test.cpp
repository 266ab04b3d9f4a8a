/*
 * These tests cover FileStore's mapping of server paths, its reads, line appends and seeding, as
 * well as Journal under a file-size limit and BlockSink's writing and hashing. TempDir gives each
 * test its own fresh directory and removes it at the end of its scope, and Read loads a whole file
 * so its bytes can be compared. JournalOnSmallDisk forks a child whose file-size limit makes
 * journal writes fail partway through, and gathers the child's standard error. The journal test
 * then checks what was left on disk.
 */
#include "orvexd/storage.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orvexd/block_sink.h"

namespace {

using orvexd::StatusCode;
namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place, so it needs the writable buffer from p.data(). The
// destructor uses the error_code overload of remove_all so that it cannot throw.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string p = (fs::temp_directory_path() / "orvexd-store-XXXXXX").string();
        path = ::mkdtemp(p.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Reads in binary so that the \r\n bytes come back unchanged. A file that cannot be opened reads
// as an empty string.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileStore, ServerPathsStayUnderTheRoot) {
    orvexd::FileStore store("/state/files");
    // A null local means Map must refuse the path. A doubled slash collapses, . and .. are
    // resolved against the path itself, and a path without a leading slash still lands under the
    // root. Anything that climbs above the root, the root itself, or an empty path is refused.
    const std::pair<const char*, const char*> cases[] = {
        {"/not-scsi0/persist/patchInfo", "/state/files/not-scsi0/persist/patchInfo"},
        {"/not-scsi0//product.name", "/state/files/not-scsi0/product.name"},
        {"not-scsi0/./a/../b", "/state/files/not-scsi0/b"},
        {"/../etc/passwd", nullptr},
        {"/a/../../etc/passwd", nullptr},
        {"..", nullptr},
        {"/", nullptr},
        {"", nullptr},
    };
    for (const auto& [server, local] : cases) {
        auto mapped = store.Map(server);
        if (local) {
            ASSERT_TRUE(mapped) << server;
            EXPECT_EQ(mapped->string(), local) << server;
        } else {
            EXPECT_FALSE(mapped) << server;
        }
    }
    // The explicit length of 11 keeps the embedded NUL, so Map sees all of "/a", NUL, "/../../x"
    // and must refuse it.
    EXPECT_FALSE(store.Map(std::string("/a\0/../../x", 11)));
}

TEST(FileStore, ReadsAnswerNoSuchFileAndRefusedPaths) {
    TempDir dir;
    orvexd::FileStore store(dir.path);
    std::string data;
    int64_t length = 0;
    // A missing file gives kNoSuchFile, while a path that escapes the root gives kInvalidArgument
    // instead.
    EXPECT_EQ(store.Length("/missing", &length), StatusCode::kNoSuchFile);
    EXPECT_EQ(store.Read("/missing", 0, 10, &data), StatusCode::kNoSuchFile);
    EXPECT_EQ(store.Read("/../x", 0, 10, &data), StatusCode::kInvalidArgument);
    fs::create_directories(dir.path / "d");
    // A folder where the file should be is no missing file but a fault.
    EXPECT_EQ(store.Length("/d", &length), StatusCode::kFailure);
    EXPECT_EQ(store.Read("/d", 0, 10, &data), StatusCode::kFailure);
    ASSERT_TRUE(orvexd::WriteFileAtomically(dir.path / "f", "0123456789"));
    EXPECT_EQ(store.Read("/f", 4, 3, &data), StatusCode::kOk);
    EXPECT_EQ(data, "456");
    // Reads are clamped to the file's end. Offset 8 with length 100 on a 10-byte file returns
    // "89", and an offset past the end returns empty data with kOk.
    EXPECT_EQ(store.Read("/f", 8, 100, &data), StatusCode::kOk);
    EXPECT_EQ(data, "89");
    EXPECT_EQ(store.Read("/f", 50, 100, &data), StatusCode::kOk);
    EXPECT_EQ(data, "");
}

TEST(FileStore, InstallLineIsAppendedAtomically) {
    TempDir dir;
    orvexd::FileStore store(dir.path);
    ASSERT_EQ(store.AppendLine("/not-scsi0/persist/patchInfo", "1-AAA"),
              StatusCode::kOk);  // creates it
    // The rewrite leaves "2-BBB" without its \r\n. The expected text shows that AppendLine first
    // ends that line and then adds "3-CCC\r\n".
    ASSERT_TRUE(orvexd::WriteFileAtomically(dir.path / "not-scsi0/persist/patchInfo",
                                            "1-AAA\r\n2-BBB"));  // last line unterminated
    ASSERT_EQ(store.AppendLine("/not-scsi0/persist/patchInfo", "3-CCC"), StatusCode::kOk);
    EXPECT_EQ(Read(dir.path / "not-scsi0/persist/patchInfo"), "1-AAA\r\n2-BBB\r\n3-CCC\r\n");
    // Only the file itself: no temporary file is left beside it.
    int entries = 0;
    // Exactly one entry must be found, so any temporary file used by the append must be gone
    // afterwards.
    for (const auto& e : fs::directory_iterator(dir.path / "not-scsi0/persist")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(FileStore, SeedingKeepsFilesOfAnEarlierRun) {
    TempDir dir;
    std::map<std::string, std::string> files = {{"/not-scsi0/persist/patchInfo", "1-AAA\r\n"},
                                                {"/not-scsi0/persist/product.name", "FAMILY-X1"}};
    std::string error;
    {
        // The inner scope destroys the first store before the second one opens the same directory,
        // as a restart would.
        orvexd::FileStore store(dir.path);
        ASSERT_TRUE(store.Seed(files, &error)) << error;
        ASSERT_EQ(store.AppendLine("/not-scsi0/persist/patchInfo", "9-ZZZ"), StatusCode::kOk);
    }
    orvexd::FileStore again(dir.path);
    // Seeding again with the same map must keep the existing patchInfo, so the appended "9-ZZZ"
    // survives.
    ASSERT_TRUE(again.Seed(files, &error)) << error;
    EXPECT_EQ(Read(dir.path / "not-scsi0/persist/patchInfo"), "1-AAA\r\n9-ZZZ\r\n");
    EXPECT_EQ(Read(dir.path / "not-scsi0/persist/product.name"), "FAMILY-X1");
}

// A disk that fills up: a child process whose files may not grow beyond
// `limit` bytes journals `records` records of about 100 bytes each. Its
// standard error goes to *errors (through a pipe, which the limit spares).
void JournalOnSmallDisk(const fs::path& journal, std::string* errors, rlim_t limit, int records) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child uses _exit so it runs no atexit handlers and flushes no stdio buffers copied from
    // the test process. Exit code 3 makes the parent's exit-status check fail.
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        rlimit small{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &small);
        orvexd::Journal j;
        if (!j.Open(journal)) {
            ::_exit(3);
        }
        for (int i = 0; i < records; ++i) {
            j.Write({{"call", "DL_closeSession"}, {"seq", i}, {"sha256", std::string(64, 'a')}});
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // End of file arrives only once every write end is closed, which is why the parent closes its
    // own write end before this loop.
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
        errors->append(buf, size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // These ASSERTs only return from this void helper, so the caller's checks still run after a
    // failure.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(Journal, FullDiskLeavesOnlyWholeRecords) {
    // The limit falls inside a record: at the start, in the middle, on a line break.
    for (rlim_t limit : {1, 350, 417, 4000}) {
        TempDir dir;
        const fs::path journal = dir.path / "journal.jsonl";
        std::string errors;
        JournalOnSmallDisk(journal, &errors, limit, 50);
        const std::string text = Read(journal);
        // Each limit must leave at most limit bytes, end on a newline, and hold only records that
        // parse, numbered 0, 1, 2 and so on with none skipped.
        EXPECT_LE(text.size(), limit);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << limit;
        std::istringstream lines(text);
        std::string line;
        int seq = 0;
        while (std::getline(lines, line)) {
            auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
            ASSERT_FALSE(j.is_discarded()) << limit << ": " << line;
            EXPECT_EQ(j.value("seq", -1), seq++);
            EXPECT_EQ(j.value("sha256", ""), std::string(64, 'a'));
        }
        // Fewer than 50 records proves that the limit really cut the journal short.
        EXPECT_LT(seq, 50) << limit;
        EXPECT_NE(errors.find("journal: cannot write a record"), std::string::npos) << limit;
    }
}

TEST(BlockSink, StoresAndHashesEveryBlockInOrder) {
    TempDir dir;
    int fd = ::open((dir.path / "job.data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string all;
    {
        orvexd::BlockSink sink(fd);
        ASSERT_TRUE(sink.ok());
        for (int i = 0; i < 40; ++i) {
            // Block sizes run from 1000 to 1039 bytes and the letters cycle through a to z, so
            // misordered or dropped blocks would change both the file and the hash.
            std::string block(1000 + i, char('a' + i % 26));
            all += block;
            ASSERT_TRUE(sink.Push(std::move(block)));
        }
        // The expected digest is lower-case hex of SHA-256 over all blocks joined together, 64
        // characters long.
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), d);
        std::string hex;
        for (unsigned char c : d) {
            hex += "0123456789abcdef"[c >> 4];
            hex += "0123456789abcdef"[c & 15];
        }
        EXPECT_EQ(sink.Finish(), hex);
    }
    ::close(fd);
    // The file is compared only after the sink is destroyed and fd is closed.
    EXPECT_EQ(Read(dir.path / "job.data"), all);
}

TEST(BlockSink, FailedWriteFailsTheDownload) {
    // ok() is still true here, so the failure can only show up on a write. Push may accept up to
    // 100 blocks before refusing, and Finish then returns an empty string.
    orvexd::BlockSink sink(-1);  // every write fails
    ASSERT_TRUE(sink.ok());
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !sink.Push(std::string(10, 'x'));
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(sink.Finish(), "");
}

}  // namespace
