// The client library end to end against a real orvexd on 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "quorvel/quorvel.h"
#include "tests/support/orvexd_fixture.h"

namespace {

// The application key the profile below names. OXRM_connect2 must present it, and another key is
// denied.
constexpr char kKey[] = "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e";

// The content of the suite's shared server: two users with their groups, a dictionary entry, a
// default attribute, one 7-byte file, three logical printers of which one is hidden, the timed
// statuses each processed job passes through, and a one-second restart.
constexpr char kProfile[] = R"({
  "serverName": "Orvex-A1", "systemName": "OXR-SYS-7", "deviceName": "PressLine 900",
  "userAuthentication": true,
  "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
  "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]},
            {"name": "jane", "password": "pw", "groups": ["Operators"]}],
  "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
  "attributes": {"PCFileName": "\"X100\""},
  "files": {"/not-scsi0/persist/patchInfo": "1-AAA\r\n"},
  "logicalPrinters": [{"name": "A1_print"}, {"name": "A1_hold"},
                      {"name": "A1_patch", "hidden": true}],
  "processing": [{"status": "spooling", "seconds": 0.05}, {"status": "ripping", "seconds": 0.05},
                 {"status": "done printing", "seconds": 0}],
  "restartSeconds": 1
})";

// Polls cond every 50 ms for at most 10 s.
template <typename F>
bool Eventually(F&& cond) {
    // 200 tries 50 ms apart give the 10 s bound. One last check follows the final sleep, so a
    // condition that turns true at the very end still counts.
    for (int i = 0; i < 200; ++i) {
        if (cond()) {
            return true;
        }
        platform::SleepMs(50);
    }
    return cond();
}

// The digest is computed here with OpenSSL's EVP interface, independently of the server, to check
// the journal's sha256. Each byte becomes two lower-case hex digits, high nibble first.
std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char* digits = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Deterministic bytes from a fixed-seed xorshift generator, keeping the low byte of each step.
// Every run sends the same data, so a digest mismatch reproduces.
std::string Payload(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (char& ch : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return data;
}

// A connection that is ended with the test.
struct Conn {
    QuorvelConnection c = nullptr;
    // Disconnects only while a handle is held. A test that disconnects by hand sets c to null, so
    // the handle is not ended a second time.
    ~Conn() {
        if (c) {
            INIT_disconnect(c, 0);
        }
    }
};

// The user-and-password road through INIT_connect. The handle lands in out->c, so the Conn
// destructor ends it.
int Connect(const OrvexdProcess& server, const char* user, const char* password, Conn* out) {
    return INIT_connect(server.address().c_str(), user, password, "", "", "trpc", -1, -1, -1, -1, 0,
                        &out->c, 0);
}

// Returns the job's status text and reports the call's result through status. A failed call gives
// an empty string. The library's string is freed here in either case.
std::string JobStatus(QuorvelSession* j, const std::string& id, int* status) {
    char* value = nullptr;
    *status = JOBM_getJobAttribute(j, id.c_str(), "status", &value, 0);
    std::string text = value ? value : "";
    quorvel_free(value);
    return text;
}

// Ids of the jobs the server lists.
std::vector<std::string> JobIds(QuorvelSession* j) {
    int n = 0;
    EXPECT_EQ(JOBM_getNumJobs(j, &n, 0), 0);
    // There are n + 1 buffers of 64 bytes, and the list asks for one job more than counted. count
    // goes in as the number of buffers and comes back as the number of jobs filled.
    std::vector<std::vector<char>> buffers(n + 1, std::vector<char>(64));
    std::vector<char*> ids;
    ids.reserve(buffers.size());
    for (auto& b : buffers) {
        ids.push_back(b.data());
    }
    char status[] = "status";
    char* names[] = {status};
    // The selection names only the status attribute and carries no values.
    QuorvelAttributes selection{1, names, nullptr};
    QuorvelAttributes** sets = nullptr;
    int count = n + 1;
    EXPECT_EQ(JOBM_getJobListWithSelectedAttributes(j, 0, n + 1, ids.data(), &selection, &sets,
                                                    &count, 0),
              0);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(ids[i]);
        // Each returned set is freed first, then the array that holds them.
        freeQuorvelAttributes(sets[i]);
    }
    quorvel_free(sets);
    return result;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class QuorvelServer : public ::testing::Test {
protected:
    // One orvexd serves the whole suite and its jobs persist between tests. Each test therefore
    // uses its own document name and checks only for the job ids it got.
    static void SetUpTestSuite() { server_ = std::make_unique<OrvexdProcess>(kProfile); }
    static void TearDownTestSuite() {
        // The library is unloaded first, while the server is still running.
        quorvel_unload();
        server_.reset();
    }
    void SetUp() override { ASSERT_TRUE(server_->running()); }
    const OrvexdProcess& server() { return *server_; }

    static std::unique_ptr<OrvexdProcess> server_;
};
std::unique_ptr<OrvexdProcess> QuorvelServer::server_;

// Three ways in: the keyed connect, which needs a logon before it yields server facts; the local
// connect into a caller area; and INIT_connect with a user and password.
TEST_F(QuorvelServer, ConnectRoadsAndDisconnect) {
    const char* host = server().address().c_str();
    Conn keyed;
    // A wrong key is denied first, and then the right key is tried on the same Conn.
    EXPECT_EQ(OXRM_connect2(host, "VadarAV", "VadarAV", "0000", -1, 1, &keyed.c, 0),
              QUORVEL_ACCESS_DENIED);
    ASSERT_EQ(OXRM_connect2(host, "VadarAV", "VadarAV", kKey, -1, 1, &keyed.c, 0), 0);
    // The key alone is no logon: the server's facts come once a user has logged on.
    QuorvelServerInfo* info = nullptr;
    EXPECT_EQ(SERVER_getInfo(keyed.c, &info, 0), QUORVEL_ACCESS_DENIED);
    int32_t id = 0;
    int32_t kind = 1;
    // The logon takes two calls: the user name yields an authentication id and kind, then the
    // password is verified against that id. Only after both does SERVER_getInfo succeed.
    ASSERT_EQ(AUTH_getAuthIDEx(keyed.c, "jane", "", 1, 0, &id, &kind, 1), 0);
    ASSERT_EQ(AUTH_verifyPasswordUTF8(keyed.c, id, "pw", 0), 0);
    ASSERT_EQ(SERVER_getInfo(keyed.c, &info, 0), 0);
    EXPECT_STREQ(info->serverName, "Orvex-A1");
    EXPECT_STREQ(info->systemName, "OXR-SYS-7");
    EXPECT_EQ(SERVER_freeInfo(keyed.c, info, 0), 0);

    // The local road: the caller's area is the handle.
    unsigned char area[QUORVEL_CONNECTION_AREA_SIZE];
    ASSERT_EQ(OXRM_connect(host, -1, 2, area, 0), 0);
    QuorvelDeviceInfo* dev = nullptr;
    ASSERT_EQ(DEV_getInfo(area, 0, &dev, 0), 0);
    EXPECT_STREQ(dev->deviceName, "PressLine 900");
    DEV_freeInfo(area, dev, 0);
    QuorvelSession j;
    ASSERT_EQ(JOBM_openSession(area, &j, 0), 0);
    // Connecting the same area again ends what it held.
    int n = 0;
    // Connecting the area again replaces its connection, so the sub-session opened on the old one
    // is gone.
    ASSERT_EQ(OXRM_connect(host, -1, 1, area, 0), 0);
    EXPECT_EQ(JOBM_getNumJobs(&j, &n, 0), QUORVEL_NOT_CONNECTED);
    ASSERT_EQ(JOBM_openSession(area, &j, 0), 0);
    EXPECT_EQ(INIT_disconnectFromServer(area, 0), 0);
    // Ending a connection ends its sub-sessions and its handle.
    EXPECT_EQ(JOBM_getNumJobs(&j, &n, 0), QUORVEL_NOT_CONNECTED);
    EXPECT_EQ(DEV_getInfo(area, 0, &dev, 0), QUORVEL_NOT_CONNECTED);

    Conn user;
    EXPECT_EQ(Connect(server(), "admin", "wrong", &user), QUORVEL_ACCESS_DENIED);
    EXPECT_EQ(user.c, nullptr);
    ASSERT_EQ(Connect(server(), "admin", "secret", &user), 0);
    // After INIT_disconnect the handle is stale and calls answer NOT_CONNECTED. c is then nulled
    // so that Conn does not disconnect it again.
    EXPECT_EQ(INIT_disconnect(user.c, 0), 0);
    EXPECT_EQ(SERVER_getInfo(user.c, &info, 0), QUORVEL_NOT_CONNECTED);
    user.c = nullptr;
}

TEST_F(QuorvelServer, AuthenticationAndAdministrators) {
    Conn keyed;
    ASSERT_EQ(
        OXRM_connect2(server().address().c_str(), "VadarAV", "VadarAV", kKey, -1, 1, &keyed.c, 0),
        0);
    struct Case {
        const char* user;
        const char* password;
        int verify;
        bool administrator;
    };
    // admin is an administrator, jane is not, and jane with admin's password fails the verify but
    // still has an id to look up.
    for (const Case& c : {Case{"admin", "secret", 0, true}, Case{"jane", "pw", 0, false},
                          Case{"jane", "secret", QUORVEL_ACCESS_DENIED, false}}) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        int32_t id = 0, kind = 1;
        ASSERT_EQ(AUTH_getAuthIDEx(keyed.c, c.user, "", 1, 0, &id, &kind, 1), 0);
        EXPECT_EQ(AUTH_verifyPasswordUTF8(keyed.c, id, c.password, 0), c.verify);
        QuorvelSession a;
        ASSERT_EQ(AUTH_openSession(keyed.c, &a, 0), 0);
        int count = -1;
        // AUTH_list counts the id's membership in the named group, so a count above zero means the
        // user is an administrator. The count does not depend on whether the password was
        // verified.
        EXPECT_EQ(AUTH_list(&a, id, kind, "Administrators", 2, 0, &count, 0), 0);
        EXPECT_EQ(count > 0, c.administrator);
        EXPECT_EQ(AUTH_closeSession(&a, 0), 0);
        // A second close finds no open sub-session.
        EXPECT_EQ(AUTH_closeSession(&a, 0), QUORVEL_NOT_CONNECTED);
    }
    int32_t id = 0, kind = 1;
    EXPECT_NE(AUTH_getAuthIDEx(keyed.c, "nobody", "", 1, 0, &id, &kind, 1), 0);
}

TEST_F(QuorvelServer, DictionaryAttributesAndFiles) {
    Conn c;
    ASSERT_EQ(Connect(server(), "admin", "secret", &c), 0);
    char* value = nullptr;
    ASSERT_EQ(OXRM_dictRead(c.c, "XJ7_SYSTEM", "OXRSYSVERNUM", &value, 0), 0);
    EXPECT_STREQ(value, "15");
    quorvel_free(value);
    // A missing key fails and leaves the output null.
    EXPECT_NE(OXRM_dictRead(c.c, "XJ7_SYSTEM", "NOSUCHKEY", &value, 0), 0);
    EXPECT_EQ(value, nullptr);

    QuorvelSession t;
    ASSERT_EQ(ATTR_openSession(c.c, &t, 0), 0);
    ASSERT_EQ(ATTR_getDefault(&t, 0, "PCFileName", &value, 0), 0);
    EXPECT_STREQ(value, "\"X100\"");
    quorvel_free(value);
    EXPECT_EQ(ATTR_closeSession(&t, 0), 0);

    const char* path = "/not-scsi0/persist/patchInfo";
    QuorvelSession f;
    ASSERT_EQ(FT_openSession(c.c, &f, 0), 0);
    // A file sub-session is no attribute sub-session.
    EXPECT_EQ(ATTR_getDefault(&f, 0, "PCFileName", &value, 0), QUORVEL_NOT_CONNECTED);
    unsigned char exists = 0;
    ASSERT_EQ(FT_fileExists(&f, path, &exists, 0), 0);
    EXPECT_EQ(exists, 1);
    int length = 0;
    ASSERT_EQ(FT_getFileLength(&f, path, &length, 0), 0);
    // The file is 7 bytes: "1-AAA" plus CR LF.
    EXPECT_EQ(length, 7);
    ASSERT_EQ(FT_open(&f, path, 0), 0);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // length still holds the 7 from FT_getFileLength, so the whole file is read from offset 0 and
    // length returns the count read.
    ASSERT_EQ(FT_read(&f, path, buffer, 0, &length, 0), 0);
    EXPECT_EQ(std::string(buffer, length), "1-AAA\r\n");
    // A smaller buffer gets what fits and nothing more.
    std::memset(buffer, '#', sizeof buffer);
    length = 3;
    // Offset 2 with room for 3 bytes gives "AAA". The other 13 bytes keep their fill.
    ASSERT_EQ(FT_read(&f, path, buffer, 2, &length, 0), 0);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "AAA#############");
    EXPECT_EQ(FT_close(&f, path, 0), 0);
    // A path that does not exist answers QUORVEL_NO_SUCH_FILE rather than a general failure.
    EXPECT_EQ(FT_getFileLength(&f, "/not-scsi0/persist/none", &length, 0), QUORVEL_NO_SUCH_FILE);
    EXPECT_EQ(FT_closeSession(&f, 0), 0);
}

// Only the two visible printers are counted at first. Once hidden printers are enabled, the list
// has three names, A1_patch among them.
TEST_F(QuorvelServer, LogicalPrintersHiddenOnlyWhenEnabled) {
    Conn c;
    ASSERT_EQ(Connect(server(), "admin", "secret", &c), 0);
    QuorvelSession l;
    ASSERT_EQ(LP_openSession(c.c, &l, 0), 0);
    int n = 0;
    ASSERT_EQ(LP_getNumLogicalPrinters(&l, &n, 0), 0);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(LP_enableHiddenLogicalPrinters(&l, 0), 0);
    char** names = nullptr;
    ASSERT_EQ(LP_getLogicalPrinterNameList(&l, &names, &n, 0), 0);
    ASSERT_EQ(n, 3);
    std::vector<std::string> list(names, names + n);
    EXPECT_TRUE(Contains(list, "A1_patch"));
    quorvel_free(names);
    EXPECT_EQ(LP_closeSession(&l, 0), 0);
}

TEST_F(QuorvelServer, DownloadCommittedArrivesWhole) {
    Conn c;
    ASSERT_EQ(Connect(server(), "admin", "secret", &c), 0);
    // 65536 + 70000 + 123 = 135659 bytes: one write of 64 KiB, one write larger than that, and a
    // short tail.
    std::string data = Payload(65536 + 70000 + 123);
    QuorvelSession d;
    ASSERT_EQ(DL_openSession(c.c, "A1_print", "7-COMMIT", "admin", &d, 0), 0);
    char id[QUORVEL_JOB_ID_SIZE];
    ASSERT_EQ(DL_getJobID(&d, id, 0), 0);
    ASSERT_STRNE(id, "");
    // A block larger than the protocol's is sent in pieces.
    ASSERT_EQ(DL_writeBuffer(&d, data.data(), 65536, 0), 0);
    ASSERT_EQ(DL_writeBuffer(&d, data.data() + 65536, 70000, 0), 0);
    // 135536 is 65536 + 70000, the bytes already written.
    ASSERT_EQ(DL_writeBuffer(&d, data.data() + 135536, 123, 0), 0);
    ASSERT_EQ(DL_closeSession(&d, 0), 0);
    char after[QUORVEL_JOB_ID_SIZE];
    // After the close the block holds no download, so the job id can no longer be read from it.
    EXPECT_EQ(DL_getJobID(&d, after, 0), QUORVEL_NOT_CONNECTED);

    bool found = false;
    // The journal records each committed download with its job id, byte count and digest. Both
    // must match what was sent.
    for (const auto& line : server().journalLines()) {
        if (line.value("call", "") == "DL_closeSession" && line.value("jobId", "") == id) {
            found = true;
            EXPECT_EQ(line.value("bytes", 0u), data.size());
            EXPECT_EQ(line.value("sha256", ""), Sha256Hex(data));
        }
    }
    EXPECT_TRUE(found);
    QuorvelSession j;
    ASSERT_EQ(JOBM_openSession(c.c, &j, 0), 0);
    EXPECT_TRUE(Contains(JobIds(&j), id));
    JOBM_closeSession(&j, 0);
}

TEST_F(QuorvelServer, DownloadCancelledLeavesNoTrace) {
    Conn c;
    ASSERT_EQ(Connect(server(), "admin", "secret", &c), 0);
    std::string data = Payload(100000);
    QuorvelSession d;
    ASSERT_EQ(DL_openSession(c.c, "A1_print", "8-CANCEL", "admin", &d, 0), 0);
    char id[QUORVEL_JOB_ID_SIZE];
    ASSERT_EQ(DL_getJobID(&d, id, 0), 0);
    ASSERT_EQ(DL_writeBuffer(&d, data.data(), static_cast<int>(data.size()), 0), 0);
    ASSERT_EQ(DL_cancel(&d, 0), 0);
    // DL_cancel ends the sub-session, so a later close finds nothing to close.
    EXPECT_EQ(DL_closeSession(&d, 0), QUORVEL_NOT_CONNECTED);

    QuorvelSession j;
    ASSERT_EQ(JOBM_openSession(c.c, &j, 0), 0);
    EXPECT_FALSE(Contains(JobIds(&j), id));
    int status = 0;
    JobStatus(&j, id, &status);
    // The cancelled job's id is unknown to the server, not merely absent from the list.
    EXPECT_EQ(status, QUORVEL_NO_SUCH_JOB);
    JOBM_closeSession(&j, 0);
    // A cancelled download leaves no commit line in the journal.
    for (const auto& line : server().journalLines()) {
        EXPECT_FALSE(line.value("call", "") == "DL_closeSession" && line.value("jobId", "") == id);
    }
}

TEST_F(QuorvelServer, DownloadRefusals) {
    Conn admin, jane;
    ASSERT_EQ(Connect(server(), "admin", "secret", &admin), 0);
    ASSERT_EQ(Connect(server(), "jane", "pw", &jane), 0);
    QuorvelSession d;
    EXPECT_EQ(DL_openSession(admin.c, "A1_nosuch", "9-X", "admin", &d, 0), QUORVEL_NO_SUCH_QUEUE);
    // A refused open leaves the block without a download.
    EXPECT_EQ(DL_writeBuffer(&d, "x", 1, 0), QUORVEL_NOT_CONNECTED);
    // jane, who is not an administrator, is refused a download to the same queue.
    EXPECT_EQ(DL_openSession(jane.c, "A1_print", "9-X", "jane", &d, 0), QUORVEL_ACCESS_DENIED);
}

TEST_F(QuorvelServer, JobLifecycleThroughHoldProcessDoneDelete) {
    Conn c, jane;
    ASSERT_EQ(Connect(server(), "admin", "secret", &c), 0);
    ASSERT_EQ(Connect(server(), "jane", "pw", &jane), 0);
    QuorvelSession j, janeJobs;
    ASSERT_EQ(JOBM_openSession(c.c, &j, 0), 0);
    ASSERT_EQ(JOBM_openSession(jane.c, &janeJobs, 0), 0);

    QuorvelSession d;
    // On A1_hold the committed job stays held until a process action.
    ASSERT_EQ(DL_openSession(c.c, "A1_hold", "5-HOLD", "admin", &d, 0), 0);
    char id[QUORVEL_JOB_ID_SIZE];
    ASSERT_EQ(DL_getJobID(&d, id, 0), 0);
    ASSERT_EQ(DL_writeBuffer(&d, "patch", 5, 0), 0);
    ASSERT_EQ(DL_closeSession(&d, 0), 0);

    int status = 0;
    EXPECT_EQ(JobStatus(&j, id, &status), "held");
    EXPECT_EQ(status, 0);
    const char* ids[] = {id};
    // jane's session is refused when it acts on admin's job.
    EXPECT_EQ(JOBM_performAction(&janeJobs, ids, 1, QUORVEL_ACTION_PROCESS, 0),
              QUORVEL_ACCESS_DENIED);
    ASSERT_EQ(JOBM_performAction(&j, ids, 1, QUORVEL_ACTION_PROCESS, 0), 0);
    // Processing steps through the profile's timed statuses, and Eventually waits for the last
    // one.
    EXPECT_TRUE(Eventually([&] { return JobStatus(&j, id, &status) == "done printing"; }));
    // Once the job is done, its document name appears in the server's patchInfo file.
    EXPECT_NE(server().serverFile("/not-scsi0/persist/patchInfo").find("5-HOLD"),
              std::string::npos);
    ASSERT_EQ(JOBM_performAction(&j, ids, 1, QUORVEL_ACTION_DELETE, 0), 0);
    JobStatus(&j, id, &status);
    EXPECT_EQ(status, QUORVEL_NO_SUCH_JOB);
    // A second delete finds no job.
    EXPECT_EQ(JOBM_performAction(&j, ids, 1, QUORVEL_ACTION_DELETE, 0), QUORVEL_NO_SUCH_JOB);
    EXPECT_EQ(JOBM_closeSession(&j, 0), 0);
}

TEST_F(QuorvelServer, DeleteWhenDoneRippingRemovesTheJob) {
    Conn c;
    ASSERT_EQ(Connect(server(), "admin", "secret", &c), 0);
    QuorvelSession j, d;
    ASSERT_EQ(JOBM_openSession(c.c, &j, 0), 0);
    ASSERT_EQ(DL_openSession(c.c, "A1_hold", "6-DWDR", "admin", &d, 0), 0);
    ASSERT_EQ(DL_writeBuffer(&d, "patch", 5, 0), 0);
    char id[QUORVEL_JOB_ID_SIZE];
    ASSERT_EQ(DL_getJobID(&d, id, 0), 0);
    ASSERT_EQ(DL_closeSession(&d, 0), 0);
    // Held, so the mark is in place before ripping can start.
    EXPECT_EQ(JOBM_setJobAttribute(&j, id, "delete when done ripping", "yes", 0), 0);
    const char* ids[] = {id};
    ASSERT_EQ(JOBM_performAction(&j, ids, 1, QUORVEL_ACTION_PROCESS, 0), 0);
    int status = 0;
    // The job vanishes by itself once ripping ends. The patchInfo entry shows that it still ran.
    EXPECT_TRUE(Eventually([&] {
        JobStatus(&j, id, &status);
        return status == QUORVEL_NO_SUCH_JOB;
    }));
    EXPECT_NE(server().serverFile("/not-scsi0/persist/patchInfo").find("6-DWDR"),
              std::string::npos);
    JOBM_closeSession(&j, 0);
}

// A call an older orvexd lacks (the profile's withoutCalls) answers a status of
// its own, not -1 or -2: a caller can tell "not offered" from "refused".
TEST(QuorvelOlderServer, ACallTheServerLacksIsNotOfferedNotRefused) {
    std::string profile = kProfile;
    // The withoutCalls member is inserted just after the opening brace, so the profile stays valid
    // JSON.
    profile.insert(1,
                   R"("withoutCalls": ["FT_getFileLength", "DL_openSession", "SERVER_reboot"], )");
    OrvexdProcess server(profile);
    ASSERT_TRUE(server.running());
    Conn admin;
    ASSERT_EQ(Connect(server, "admin", "secret", &admin), 0);
    QuorvelSession ft;
    ASSERT_EQ(FT_openSession(admin.c, &ft, 0), 0);
    int length = 0;
    EXPECT_EQ(FT_getFileLength(&ft, "/not-scsi0/persist/patchInfo", &length, 0),
              QUORVEL_NOT_OFFERED);
    // Its neighbours are there, and the connection still works.
    unsigned char exists = 0;
    EXPECT_EQ(FT_fileExists(&ft, "/not-scsi0/persist/patchInfo", &exists, 0), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(FT_closeSession(&ft, 0), 0);
    QuorvelSession d;
    EXPECT_EQ(DL_openSession(admin.c, "A1_print", "9-ZZZ", "admin", &d, 0), QUORVEL_NOT_OFFERED);
    // The missing call answers QUORVEL_NOT_OFFERED on the connection handle as it does on
    // sub-sessions.
    EXPECT_EQ(SERVER_reboot(admin.c, 0), QUORVEL_NOT_OFFERED);
    // A refusal stays a refusal.
    Conn jane;
    ASSERT_EQ(Connect(server, "jane", "pw", &jane), 0);
    // SERVER_restart is still offered, so jane's refusal stays QUORVEL_ACCESS_DENIED and not
    // NOT_OFFERED.
    EXPECT_EQ(SERVER_restart(jane.c, 0), QUORVEL_ACCESS_DENIED);
}

TEST(QuorvelNoUserAuthentication, AnswersMinus100AndAdmitsAnyUser) {
    OrvexdProcess server(R"({"userAuthentication": false, "applicationKey": "k"})");
    ASSERT_TRUE(server.running());
    Conn keyed, anyone;
    ASSERT_EQ(
        OXRM_connect2(server.address().c_str(), "VadarAV", "VadarAV", "k", -1, 1, &keyed.c, 0), 0);
    int32_t id = 0, kind = 1;
    // With user authentication off, the id lookup answers a status of its own rather than an id,
    // and INIT_connect admits an unknown user with an empty password.
    EXPECT_EQ(AUTH_getAuthIDEx(keyed.c, "admin", "", 1, 0, &id, &kind, 1),
              QUORVEL_NO_USER_AUTHENTICATION);
    EXPECT_EQ(Connect(server, "whoever", "", &anyone), 0);
}

TEST(QuorvelDroppedServer, DownloadCutShortFailsAndLeavesNoJob) {
    // The fault makes the server drop the connection once 100000 bytes of blocks have arrived.
    OrvexdProcess server(R"({"users": [{"name": "admin", "password": "pw",
                                        "groups": ["Administrators"]}],
                            "logicalPrinters": [{"name": "A1_print"}],
                            "faults": [{"call": "DL_writeBuffer", "dropAfterBytes": 100000}]})");
    ASSERT_TRUE(server.running());
    Conn c;
    ASSERT_EQ(Connect(server, "admin", "pw", &c), 0);
    QuorvelSession d;
    ASSERT_EQ(DL_openSession(c.c, "A1_print", "4-DROP", "admin", &d, 0), 0);
    std::string block = Payload(65536);
    int status = 0;
    // At most 64 writes of 64 KiB, 4 MiB in all and far past the drop. The loop stops at the first
    // write that fails.
    for (int i = 0; i < 64 && status == 0; ++i) {
        status = DL_writeBuffer(&d, block.data(), static_cast<int>(block.size()), 0);
    }
    // The drop shows at a later write or at the latest at the close.
    int closed = DL_closeSession(&d, 0);
    EXPECT_TRUE(status == QUORVEL_UNREACHABLE || closed == QUORVEL_UNREACHABLE)
        << status << " " << closed;
    // Whichever call saw the drop, the close must not report success.
    EXPECT_NE(closed, 0);
    QuorvelSession j;
    ASSERT_EQ(JOBM_openSession(c.c, &j, 0), 0);
    // This server has no other jobs, so an empty list shows the cut download left none.
    EXPECT_TRUE(JobIds(&j).empty());
    JOBM_closeSession(&j, 0);
}

// A block the server refuses shows at the next DL_writeBuffer once the
// refusal has arrived, long before the flow-control window could fill, and
// the close never reports success for a download the server ended.
TEST(QuorvelRefusedBlock, ShowsAtTheNextWriteAndAtTheClose) {
    struct Case {
        const char* name;
        const char* fault;
        int status;
    };
    // Refused: the server answers a block with status -1, which the client reports as
    // QUORVEL_FAILURE. Dropped: the server drops the connection after the first byte, which the
    // client reports as QUORVEL_UNREACHABLE.
    const Case cases[] = {
        {"Refused", R"({"call": "DL_writeBuffer", "status": -1, "count": 1})", QUORVEL_FAILURE},
        {"Dropped", R"({"call": "DL_writeBuffer", "dropAfterBytes": 1})", QUORVEL_UNREACHABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's fault is placed inside the profile's faults array.
        OrvexdProcess server(std::string(R"({"users": [{"name": "admin", "password": "pw",
                                                        "groups": ["Administrators"]}],
                                            "logicalPrinters": [{"name": "A1_print"}],
                                            "faults": [)") +
                             c.fault + "]}");
        ASSERT_TRUE(server.running());
        Conn conn;
        ASSERT_EQ(Connect(server, "admin", "pw", &conn), 0);
        QuorvelSession d;
        ASSERT_EQ(DL_openSession(conn.c, "A1_print", "3-SMALL", "admin", &d, 0), 0);
        const std::string block = Payload(4096);
        ASSERT_EQ(DL_writeBuffer(&d, block.data(), static_cast<int>(block.size()), 0), 0);
        // Waits until the server has logged the block, so the refusal is on its way before the
        // timed writes begin.
        ASSERT_TRUE(Eventually([&] { return !server.journalCalls("DL_writeBuffer").empty(); }));
        // The refusal is on its way over loopback: it meets one of the next
        // writes, which send 400 KiB at most.
        int status = 0;
        int writes = 0;
        while (status == 0 && writes < 100) {
            platform::SleepMs(20);
            status = DL_writeBuffer(&d, block.data(), static_cast<int>(block.size()), 0);
            ++writes;
        }
        EXPECT_EQ(status, c.status) << "after " << writes << " writes";
        EXPECT_EQ(DL_closeSession(&d, 0), c.status);
        // A failed download leaves no commit line in the journal.
        EXPECT_TRUE(server.journalCalls("DL_closeSession").empty());
        QuorvelSession j;
        ASSERT_EQ(JOBM_openSession(conn.c, &j, 0), 0);
        EXPECT_TRUE(JobIds(&j).empty());
        JOBM_closeSession(&j, 0);
    }
}

// Before the close, DL_flush waits for the server's answer to every block
// written: a refusal shows there (or at a write) whatever the size, one
// block, under and over what the library holds at once, and the
// acknowledged count says which blocks the server took, the same on every run.
TEST(QuorvelRefusedBlock, FlushAnswersForEveryBlockWhateverTheSize) {
    const char* const refused = R"({"call": "DL_writeBuffer", "status": -1, "count": 1})";
    const char* const dropped = R"({"call": "DL_writeBuffer", "dropAfterBytes": 100000})";
    struct Case {
        const char* fault;  // none: every block is taken
        size_t bytes;
        int status;
        uint64_t acknowledged;
    };
    // Refused at the first block, nothing is acknowledged whatever the size. Dropped after 100000
    // bytes, only the first full 65536-byte block counts, since two blocks make 131072. With no
    // fault every byte is acknowledged, the 5-byte tail included.
    const Case cases[] = {
        {refused, 1, QUORVEL_FAILURE, 0},
        {refused, 150000, QUORVEL_FAILURE, 0},
        {refused, 40 * 65536, QUORVEL_FAILURE, 0},
        {dropped, 150000, QUORVEL_UNREACHABLE, 65536},
        {dropped, 40 * 65536 + 5, QUORVEL_UNREACHABLE, 65536},
        {nullptr, 40 * 65536 + 5, QUORVEL_OK, 40 * 65536 + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault ? c.fault : "no fault") + " " + std::to_string(c.bytes));
        OrvexdProcess server(std::string(R"({"users": [{"name": "admin", "password": "pw",
                                                        "groups": ["Administrators"]}],
                                            "logicalPrinters": [{"name": "A1_print"}],
                                            "faults": [)") +
                             (c.fault ? c.fault : "") + "]}");
        ASSERT_TRUE(server.running());
        Conn conn;
        ASSERT_EQ(Connect(server, "admin", "pw", &conn), 0);
        QuorvelSession d;
        ASSERT_EQ(DL_openSession(conn.c, "A1_print", "3-SIZED", "admin", &d, 0), 0);
        const std::string data = Payload(c.bytes);
        int status = QUORVEL_OK;
        // The data goes out in 65536-byte pieces, stopping at the first failure. The flush runs
        // only if every write went through.
        for (size_t at = 0; at < data.size() && status == QUORVEL_OK; at += 65536) {
            const size_t n = std::min<size_t>(65536, data.size() - at);
            status = DL_writeBuffer(&d, data.data() + at, static_cast<int>(n), 0);
        }
        if (status == QUORVEL_OK) {
            status = DL_flush(&d, 0);
        }
        EXPECT_EQ(status, c.status);
        // Seeded with 1, so the check below shows that the call wrote the count.
        uint64_t acknowledged = 1;
        EXPECT_EQ(DL_getBytesAcknowledged(&d, &acknowledged, 0), 0);
        EXPECT_EQ(acknowledged, c.acknowledged);
        EXPECT_EQ(DL_closeSession(&d, 0), c.status);
        // Only the fault-free case leaves a commit in the journal.
        EXPECT_EQ(server.journalCalls("DL_closeSession").size(), c.fault ? 0u : 1u);
    }
}

// A busy server may stop answering for seconds (here 10 s, frozen with
// SIGSTOP): a download under way and the calls of a logon wait for it,
// rather than counting the connection as lost.
TEST(QuorvelBusyServer, DownloadAndLogonOutlastATenSecondPause) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Conn conn;
    ASSERT_EQ(Connect(server, "admin", "secret", &conn), 0);
    QuorvelSession d;
    ASSERT_EQ(DL_openSession(conn.c, "A1_print", "5-PAUSED", "admin", &d, 0), 0);
    // 16 MiB in two halves: the first is written before the pause, the second while the server is
    // frozen.
    const std::string data = Payload(16 << 20);
    const size_t half = data.size() / 2;
    ASSERT_EQ(DL_writeBuffer(&d, data.data(), static_cast<int>(half), 0), 0);
    Conn keyed;
    ASSERT_EQ(
        OXRM_connect2(server.address().c_str(), "VadarAV", "VadarAV", kKey, -1, 1, &keyed.c, 0), 0);

    // The resume runs on its own thread after 10 s, because this thread blocks in DL_writeBuffer
    // until the server reads again.
    server.Pause();
    std::thread resume([&] {
        platform::SleepMs(10000);
        server.Resume();
    });
    // The logon's calls go out while the server is frozen.
    std::thread logon([&] {
        int32_t id = 0;
        int32_t kind = 1;
        EXPECT_EQ(AUTH_getAuthIDEx(keyed.c, "admin", "", 1, 0, &id, &kind, 1), 0);
        EXPECT_EQ(AUTH_verifyPasswordUTF8(keyed.c, id, "secret", 0), 0);
        QuorvelSession a;
        ASSERT_EQ(AUTH_openSession(keyed.c, &a, 0), 0);
        int count = 0;
        EXPECT_EQ(AUTH_list(&a, id, kind, "Administrators", 2, 0, &count, 0), 0);
        EXPECT_GT(count, 0);
        EXPECT_EQ(AUTH_closeSession(&a, 0), 0);
    });
    // The rest of the download waits until the server reads again.
    EXPECT_EQ(DL_writeBuffer(&d, data.data() + half, static_cast<int>(data.size() - half), 0), 0);
    EXPECT_EQ(DL_flush(&d, 0), 0);
    EXPECT_EQ(DL_closeSession(&d, 0), 0);
    logon.join();
    resume.join();

    const std::vector<nlohmann::json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 1u);
    // The single commit's digest matches, so no bytes were lost or doubled across the pause.
    EXPECT_EQ(closes[0].value("sha256", ""), Sha256Hex(data));
}

// The program's texts are 8-bit in its code page, not necessarily UTF-8: a
// user name and password travel and compare as the bytes they are. The
// profile gives such bytes as {"hex": ...}; JSON text stands for its UTF-8
// bytes, which are other bytes.
TEST(QuorvelEightBitTexts, UserAndPasswordAreComparedAsBytes) {
    OrvexdProcess server(R"({"applicationKey": "k",
        "users": [{"name": {"hex": "6a6fe9"}, "password": {"hex": "636166e9"},
                   "groups": ["Administrators"]},
                  {"name": "zo\u00eb", "password": "caf\u00e9", "groups": ["Administrators"]}],
        "logicalPrinters": [{"name": "A1_print"}]})");
    ASSERT_TRUE(server.running());
    struct Case {
        const char* user;
        const char* password;
        bool known;  // the profile has this user
        int status;
    };
    const Case cases[] = {
        {"jo\xe9", "caf\xe9", true, 0},  // Latin-1 bytes, as the profile gives them
        {"jo\xe9", "caf\xc3\xa9", true, QUORVEL_ACCESS_DENIED},  // UTF-8: other bytes
        {"zo\xc3\xab", "caf\xc3\xa9", true, 0},                  // JSON text: its UTF-8 bytes
        {"zo\xc3\xab", "caf\xe9", true, QUORVEL_ACCESS_DENIED},
        {"zo\xeb", "caf\xc3\xa9", false, QUORVEL_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.user)) + " " +
                     testing::PrintToString(std::string(c.password)));
        Conn conn;
        EXPECT_EQ(Connect(server, c.user, c.password, &conn), c.status);

        // The keyed road: authentication id, password and group, then a download.
        Conn keyed;
        ASSERT_EQ(
            OXRM_connect2(server.address().c_str(), "VadarAV", "VadarAV", "k", -1, 1, &keyed.c, 0),
            0);
        int32_t id = 0;
        int32_t kind = 1;
        ASSERT_EQ(AUTH_getAuthIDEx(keyed.c, c.user, "", 1, 0, &id, &kind, 1),
                  c.known ? 0 : QUORVEL_ACCESS_DENIED);
        // An unknown user has no id whose password could be verified.
        if (!c.known) {
            continue;
        }
        EXPECT_EQ(AUTH_verifyPasswordUTF8(keyed.c, id, c.password, 0), c.status);
        QuorvelSession a;
        ASSERT_EQ(AUTH_openSession(keyed.c, &a, 0), 0);
        int count = 0;
        EXPECT_EQ(AUTH_list(&a, id, kind, "Administrators", 2, 0, &count, 0), 0);
        EXPECT_EQ(count, 1);
        AUTH_closeSession(&a, 0);
        // A download is opened in the user's name only after a successful logon. It is cancelled
        // at once, so no job remains.
        if (c.status == 0) {
            QuorvelSession d;
            ASSERT_EQ(DL_openSession(keyed.c, "A1_print", "7-BYTES", c.user, &d, 0), 0);
            EXPECT_EQ(DL_cancel(&d, 0), 0);
        }
    }
    // The journal names such a user without breaking a line.
    bool named = false;
    for (const auto& line : server.journalLines()) {
        // Finding a successful INIT_connect line among the parsed lines shows that 8-bit names
        // left every journal line readable.
        named = named || (line.value("call", "") == "INIT_connect" && line.value("status", 1) == 0);
    }
    EXPECT_TRUE(named);
}

TEST(QuorvelRestart, RestartEndsEverySession) {
    OrvexdProcess server(R"({"users": [{"name": "admin", "password": "pw",
                                        "groups": ["Administrators"]}],
                            "restartSeconds": 1})");
    ASSERT_TRUE(server.running());
    Conn c;
    ASSERT_EQ(Connect(server, "admin", "pw", &c), 0);
    QuorvelSession j;
    ASSERT_EQ(JOBM_openSession(c.c, &j, 0), 0);
    ASSERT_EQ(SERVER_restart(c.c, 0), 0);
    int n = 0;
    int status = JOBM_getNumJobs(&j, &n, 0);
    // Either status is accepted for the sub-session opened before the restart.
    EXPECT_TRUE(status == QUORVEL_NOT_CONNECTED || status == QUORVEL_UNREACHABLE) << status;
    // The server comes back; a new connection works.
    Conn again;
    // Connecting is retried until the restarted server answers.
    EXPECT_TRUE(Eventually([&] { return Connect(server, "admin", "pw", &again) == 0; }));
}

TEST(QuorvelOverlongTexts, FailTheCallAtTheLimitPlusOne) {
    // Every text a reply carries, one byte over the limit; the same texts at
    // the limit go through.
    const std::string atLimit(4096, 's');
    // Every text below is filled with 4096 bytes in the first round and 4097 bytes in the second.
    const std::string over(4097, 's');
    for (const std::string* text : {&atLimit, &over}) {
        nlohmann::json profile = {
            {"serverName", *text},
            {"deviceName", *text},
            {"users", {{{"name", "admin"}, {"password", "pw"}, {"groups", {"Administrators"}}}}},
            {"dictionary", {{"XJ7_SYSTEM", {{"OXRSYSVER", *text}}}}},
            {"attributes", {{"PCFileName", *text}}},
            {"logicalPrinters", {{{"name", "P"}}, {{"name", *text}}}},
            {"jobs", {{{"id", "17"}, {"queue", "P"}, {"status", *text}}}}};
        OrvexdProcess server(profile.dump());
        ASSERT_TRUE(server.running());
        // The round is told apart by which string the pointer refers to.
        const bool fits = text == &atLimit;
        const int expected = fits ? QUORVEL_OK : QUORVEL_FAILURE;
        Conn c;
        ASSERT_EQ(Connect(server, "admin", "pw", &c), 0);

        QuorvelSession j;
        ASSERT_EQ(JOBM_openSession(c.c, &j, 0), 0);
        char* value = nullptr;
        EXPECT_EQ(JOBM_getJobAttribute(&j, "17", "status", &value, 0), expected);
        // On failure the output stays null, and lists come back empty, as the checks below repeat
        // for each call.
        EXPECT_EQ(value != nullptr, fits);
        quorvel_free(value);
        char idBuffer[64] = "";
        char* ids[] = {idBuffer};
        char statusName[] = "status";
        char* names[] = {statusName};
        QuorvelAttributes selection{1, names, nullptr};
        QuorvelAttributes** sets = nullptr;
        int count = 1;
        EXPECT_EQ(
            JOBM_getJobListWithSelectedAttributes(&j, 0, 1, ids, &selection, &sets, &count, 0),
            expected);
        EXPECT_EQ(count, fits ? 1 : 0);
        EXPECT_EQ(sets != nullptr, fits);
        for (int i = 0; i < count; ++i) {
            freeQuorvelAttributes(sets[i]);
        }
        quorvel_free(sets);
        JOBM_closeSession(&j, 0);

        value = nullptr;
        EXPECT_EQ(OXRM_dictRead(c.c, "XJ7_SYSTEM", "OXRSYSVER", &value, 0), expected);
        EXPECT_EQ(value != nullptr, fits);
        quorvel_free(value);
        QuorvelSession a;
        ASSERT_EQ(ATTR_openSession(c.c, &a, 0), 0);
        value = nullptr;
        EXPECT_EQ(ATTR_getDefault(&a, 0, "PCFileName", &value, 0), expected);
        EXPECT_EQ(value != nullptr, fits);
        quorvel_free(value);
        ATTR_closeSession(&a, 0);

        QuorvelServerInfo* info = nullptr;
        EXPECT_EQ(SERVER_getInfo(c.c, &info, 0), expected);
        EXPECT_EQ(info != nullptr, fits);
        SERVER_freeInfo(c.c, info, 0);
        QuorvelDeviceInfo* device = nullptr;
        EXPECT_EQ(DEV_getInfo(c.c, 0, &device, 0), expected);
        EXPECT_EQ(device != nullptr, fits);
        DEV_freeInfo(c.c, device, 0);

        QuorvelSession l;
        ASSERT_EQ(LP_openSession(c.c, &l, 0), 0);
        char** printers = nullptr;
        count = 0;
        EXPECT_EQ(LP_getLogicalPrinterNameList(&l, &printers, &count, 0), expected);
        // Two names when the long name fits. When it does not, none at all, not even the short
        // one.
        EXPECT_EQ(count, fits ? 2 : 0);
        quorvel_free(printers);
        LP_closeSession(&l, 0);
    }
}

TEST(QuorvelDownloadCap, SixtyFourAtOnceAndTheNextIsRefused) {
    OrvexdProcess server(R"({"users": [{"name": "admin", "password": "pw",
                                        "groups": ["Administrators"]}],
                            "logicalPrinters": [{"name": "P"}]})");
    ASSERT_TRUE(server.running());
    Conn c;
    ASSERT_EQ(Connect(server, "admin", "pw", &c), 0);
    // 64 downloads open at once on one connection.
    std::vector<QuorvelSession> open(64);
    for (size_t i = 0; i < open.size(); ++i) {
        ASSERT_EQ(DL_openSession(c.c, "P", "1-CAP", "admin", &open[i], 0), 0) << i;
    }
    QuorvelSession more;
    // The 65th is refused, and the journal's last open line gives the reason and status -1.
    EXPECT_EQ(DL_openSession(c.c, "P", "1-CAP", "admin", &more, 0), QUORVEL_FAILURE);
    EXPECT_EQ(DL_writeBuffer(&more, "x", 1, 0), QUORVEL_NOT_CONNECTED);
    auto refused = server.journalCalls("DL_openSession");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().value("error", ""), "too many downloads");
    EXPECT_EQ(refused.back().value("status", 0), -1);

    // A download that ends makes room; the ones still open go on.
    ASSERT_EQ(DL_cancel(&open[0], 0), 0);
    ASSERT_EQ(DL_openSession(c.c, "P", "1-CAP", "admin", &open[0], 0), 0);
    // Every download, the reopened one included, still takes data and commits.
    for (QuorvelSession& d : open) {
        ASSERT_EQ(DL_writeBuffer(&d, "abc", 3, 0), 0);
        EXPECT_EQ(DL_closeSession(&d, 0), 0);
    }
}

}  // namespace
