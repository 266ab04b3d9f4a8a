/*
 * Tests the run log and its helpers. OpenLog truncates or creates the file and may refuse it, with
 * LogProblem giving the reason; WriteLog formats a message, stores each line feed as CR LF, cuts
 * at 1023 characters and writes only between OpenLog and CloseLog. A write failure is reported
 * once on standard error and ends the log. Each LogTest works in its own temporary folder,
 * DebugTrace is checked against its level filter, and LogText against its escaping of control
 * characters.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/log_text.h"
#include "tests/support/package_fixture.h"

using core::CloseLog;
using core::DebugTrace;
using core::kDefaultLogName;
using core::LogProblem;
using core::LogText;
using core::OpenLog;
using core::WriteLog;

namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh folder from mkdtemp, with the log path built inside it.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvex-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern + "/";
        path_ = dir_ + kDefaultLogName;
    }
    void TearDown() override {
        // Closes the log before removing the folder, so that no later test inherits an open log.
        CloseLog();
        std::error_code ec;
        // One test makes the folder read-only (0500); without restoring write permission,
        // remove_all could not delete what is inside it.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::string text() const { return orvex_test::ReadWholeFile(path_); }

    std::string dir_;
    std::string path_;
};

TEST_F(LogTest, StoresEachLineFeedAsCrLfAndAddsNothing) {
    OpenLog(path_.c_str());
    WriteLog("first\nsecond\n");
    WriteLog("no end");
    WriteLog("%s: %d\n", "Value", 42);
    // WriteLog adds no line ending of its own: "no end" runs straight into the next message.
    EXPECT_EQ(text(), "first\r\nsecond\r\nno endValue: 42\r\n");
}

TEST_F(LogTest, CutsLongMessageAt1023Characters) {
    OpenLog(path_.c_str());
    const std::string longText(2000, 'x');
    WriteLog("%s\n", longText.c_str());
    // The cut at 1023 characters falls before the line feed, so the file holds no CR LF at all.
    EXPECT_EQ(text(), std::string(1023, 'x'));
}

TEST_F(LogTest, EachOpenStartsANewFile) {
    OpenLog(path_.c_str());
    WriteLog("first run\n");
    CloseLog();
    OpenLog(path_.c_str());
    WriteLog("second run\n");
    // The second OpenLog empties the file, so only the second run's line remains.
    EXPECT_EQ(text(), "second run\r\n");
}

TEST_F(LogTest, WritesNothingOutsideOpenAndClose) {
    // Writes before OpenLog and after CloseLog are dropped without creating the file.
    WriteLog("before\n");
    OpenLog(path_.c_str());
    WriteLog("inside\n");
    CloseLog();
    WriteLog("after\n");
    EXPECT_EQ(text(), "inside\r\n");
}

TEST_F(LogTest, LogThatCannotBeCreatedIsSkippedQuietly) {
    fs::create_directory(dir_ + "taken");
    const std::string unwritable[] = {dir_ + "no/such/folder/" + kDefaultLogName, dir_ + "taken"};
    for (const std::string& path : unwritable) {
        OpenLog(path.c_str());
        WriteLog("lost\n");
        CloseLog();
        // The path taken by a folder must still be a folder afterwards, not replaced by a file.
        EXPECT_TRUE(!fs::exists(path) || fs::is_directory(path)) << path;
    }
    if (geteuid() != 0) {  // root writes into read-only folders
        // A folder mode of 0500 forbids creating files in it, so the log path cannot be created.
        ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
        OpenLog(path_.c_str());
        WriteLog("lost\n");
        CloseLog();
        EXPECT_FALSE(fs::exists(path_));
    }
}

// A log path in a folder others can write to: what is planted there is never
// written through or emptied, and the run is told why.
TEST_F(LogTest, PlantedLinkOrSecondNameIsRefusedAndLeftAlone) {
    const std::string victim = dir_ + "victim";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"symbolic link", [&] { fs::create_symlink(victim, path_); }, "symbolic link"},
        {"dangling link", [&] { fs::create_symlink(dir_ + "no-such-file", path_); },
         "symbolic link"},
        {"hard link", [&] { fs::create_hard_link(victim, path_); }, "other names"},
        {"fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, "not a regular file"},
        {"folder", [&] { fs::create_directory(path_); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        // The victim is rewritten on each pass, so any write through a planted name would show up
        // as changed content.
        Put(victim, "precious\n");
        c.plant();
        EXPECT_FALSE(OpenLog(path_.c_str())) << c.name;
        WriteLog("written\n");
        CloseLog();
        EXPECT_EQ(orvex_test::ReadWholeFile(victim), "precious\n") << c.name;
        // A dangling link must not lead to its missing target being created.
        EXPECT_FALSE(fs::exists(dir_ + "no-such-file")) << c.name;
        const std::string problem = LogProblem();
        // LogProblem holds the reason without the program-name prefix that standard error gets.
        EXPECT_EQ(problem.rfind("cannot write the log " + path_ + ": ", 0), 0u) << problem;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.name << ": " << problem;
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // A real file of ours is emptied and written, as ever.
    Put(path_, "last run\n");
    EXPECT_TRUE(OpenLog(path_.c_str()));
    EXPECT_EQ(LogProblem(), "");
    WriteLog("this run\n");
    EXPECT_EQ(text(), "this run\r\n");
}

// A log that fills up (a full disk, a size limit) is said once on standard
// error, and nothing more is written after the failure.
TEST_F(LogTest, WriteThatFailsIsSaidOnceAndEndsTheLog) {
    ASSERT_TRUE(OpenLog(path_.c_str()));
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing the
    // test process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A 16-byte limit: the first line, "line number 0 of the run" with its CR LF, is 26 bytes, so
    // the very first write goes over it.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Standard error goes to a pipe: the size limit holds for files only.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int savedErr = dup(STDERR_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    for (int i = 0; i < 5; ++i) {
        WriteLog("line number %d of the run\n", i);
    }
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    close(pipeFds[1]);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::string err;
    char buffer[512];
    // The write end has been closed in this process, so read returns 0 once everything written has
    // been drained.
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        err.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    std::signal(SIGXFSZ, oldHandler);
    const std::string said = "orvex-patch: cannot write the log " + path_ + ": ";
    EXPECT_EQ(err.rfind(said, 0), 0u) << err;
    // The only line feed is the last character: five failing writes produced a single one-line
    // report.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(LogProblem().rfind("cannot write the log " + path_ + ": ", 0), 0u);
    // After the failure the log stays closed for writing, even though the size limit has been
    // restored.
    WriteLog("after the failure\n");
    EXPECT_EQ(text().find("after"), std::string::npos);
}

TEST_F(LogTest, MessagesFromTwoThreadsNeverInterleave) {
    OpenLog(path_.c_str());
    const std::string a(500, 'a');
    const std::string b(500, 'b');
    auto writer = [](const std::string& line) {
        for (int i = 0; i < 200; ++i) {
            // Each 500-character line fits within the 1023-character cap, so any mixing would come
            // from interleaving, not from the cut.
            WriteLog("%s\n", line.c_str());
        }
    };
    std::thread t1(writer, a);
    std::thread t2(writer, b);
    t1.join();
    t2.join();
    const std::string all = text();
    size_t lines = 0;
    for (size_t start = 0, end; (end = all.find("\r\n", start)) != std::string::npos;
         start = end + 2, ++lines) {
        const std::string line = all.substr(start, end - start);
        ASSERT_TRUE(line == a || line == b) << "mixed line at " << start;
    }
    // 2 threads × 200 messages: all 400 lines must arrive whole.
    EXPECT_EQ(lines, 400u);
}

TEST(DebugTrace, DropsLevelsAboveTen) {
    struct Case {
        int16_t level;
        bool sent;
    };
    // Levels 5, 10 and -1 reach standard error and 11 does not, so only levels above ten are
    // dropped.
    for (const Case c : {Case{5, true}, Case{10, true}, Case{11, false}, Case{-1, true}}) {
        testing::internal::CaptureStderr();
        DebugTrace(c.level, "ThreadFunc : Prevent Cancel %d\n", 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.sent ? "ThreadFunc : Prevent Cancel 1\n" : "") << "level " << c.level;
    }
}

TEST(LogText, ControlCharactersNeverStartALine) {
    struct Case {
        std::string text;
        std::string logged;
    };
    // Line feed and carriage return become \n and \r, and other control bytes and DEL become \x
    // with two upper-case hex digits, so a message can never start a forged log line.
    const Case cases[] = {
        {"A1_patch", "A1_patch"},
        {"", ""},
        {"X\nDoDownload: --->\nFORGED LINE", "X\\nDoDownload: --->\\nFORGED LINE"},
        {"a\r\nb", "a\\r\\nb"},
        {"t\tab\x1b[31m\x7f\x01", "t\\x09ab\\x1B[31m\\x7F\\x01"},
        // Ordinary text stays byte for byte: backslashes, quotes, 8-bit text.
        {"C:\\pkg\\1-ABC.bin \"q\" 100% caf\xE9 \xC3\xA9",
         "C:\\pkg\\1-ABC.bin \"q\" 100% caf\xE9 \xC3\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogText(c.text), c.logged) << c.text;
    }
    // A null C string gives an empty text.
    EXPECT_EQ(LogText(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(LogText("a\nb"), "a\\nb");
}

}  // namespace
