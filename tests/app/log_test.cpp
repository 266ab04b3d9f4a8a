#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log_text.h"
#include "tests/support/package_fixture.h"

namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvex-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern + "/";
        path_ = dir_ + kDefaultLogName;
    }
    void TearDown() override {
        CloseLog();
        std::error_code ec;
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
    EXPECT_EQ(text(), "first\r\nsecond\r\nno endValue: 42\r\n");
}

TEST_F(LogTest, CutsLongMessageAt1023Characters) {
    OpenLog(path_.c_str());
    const std::string longText(2000, 'x');
    WriteLog("%s\n", longText.c_str());
    EXPECT_EQ(text(), std::string(1023, 'x'));
}

TEST_F(LogTest, EachOpenStartsANewFile) {
    OpenLog(path_.c_str());
    WriteLog("first run\n");
    CloseLog();
    OpenLog(path_.c_str());
    WriteLog("second run\n");
    EXPECT_EQ(text(), "second run\r\n");
}

TEST_F(LogTest, WritesNothingOutsideOpenAndClose) {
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
        EXPECT_TRUE(!fs::exists(path) || fs::is_directory(path)) << path;
    }
    if (geteuid() != 0) {  // root writes into read-only folders
        ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
        OpenLog(path_.c_str());
        WriteLog("lost\n");
        CloseLog();
        EXPECT_FALSE(fs::exists(path_));
    }
}

TEST_F(LogTest, MessagesFromTwoThreadsNeverInterleave) {
    OpenLog(path_.c_str());
    const std::string a(500, 'a');
    const std::string b(500, 'b');
    auto writer = [](const std::string& line) {
        for (int i = 0; i < 200; ++i) {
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
    EXPECT_EQ(lines, 400u);
}

TEST(DebugTrace, DropsLevelsAboveTen) {
    struct Case {
        int16_t level;
        bool sent;
    };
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
    EXPECT_EQ(LogText(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(LogText("a\nb"), "a\\nb");
}

}  // namespace
