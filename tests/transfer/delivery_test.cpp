// The transfer operations and the silent transfer against a real orvexd.
#include <gtest/gtest.h>

#ifdef ORVEXD_BINARY

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "platform/clock.h"
#include "server/connection.h"
#include "tests/server/log_capture.h"
#include "tests/support/delivery_faults.h"
#include "tests/support/orvexd_fixture.h"
#include "tests/support/test_data.h"
#include "tests/transfer/temp_folder.h"
#include "transfer/download_session.h"
#include "transfer/job_followup.h"
#include "transfer/rc4_cipher.h"
#include "transfer/silent_download.h"

using core::Code;
using core::CreatePatchContext;
using core::PatchContext;
using core::PatchRecord;
using core::QueueKind;
using core::RunMode;
using core::ServerAction;
using core::ServerSession;
using core::Status;
using server::CloseServerConnection;
using server::ConnectToServer;
using transfer::CheckProcessingJobs;
using transfer::ClosedDownload;
using transfer::DeleteOrvexJob;
using transfer::DoDownload;
using transfer::GetProgressInfo;
using transfer::kJobFollowUpLimitMs;
using transfer::kJobPollIntervalMs;
using transfer::kRestartDelayMs;
using transfer::kTransferBlockSize;
using transfer::ProcessJobInHoldQueue;
using transfer::QuorvelDownloadCancel;
using transfer::QuorvelDownloadCloseSession;
using transfer::QuorvelDownloadOpenSessionEx;
using transfer::QuorvelDownloadSendData;
using transfer::QuorvelDownloadSetJobAttr;
using transfer::SilentSwitches;

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// Fake time for the program; a short real pause per poll so that the server's
// jobs move on meanwhile.
class PacedClock : public platform::Clock {
public:
    // Records each requested sleep and advances fake time by all of it, but pauses only ms/25, at
    // most 20 ms, in real time: a 250 ms poll waits 10 ms and a 1000 ms one 20 ms.
    void SleepMs(int64_t ms) override {
        sleeps.push_back(ms);
        now_ += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms / 25, 20)));
    }
    // Time moves only through SleepMs, so every timeout the program computes depends only on the
    // sleeps it asked for.
    int64_t NowMs() override { return now_; }
    std::vector<int64_t> sleeps;

private:
    int64_t now_ = 0;
};

// A context logged on to the server (one attempt), with its queue list set.
std::unique_ptr<PatchContext> Connect(const OrvexdProcess& server, const Lines& queues) {
    // Logs on once in wizard mode with the admin user of the profiles; the queue list is set after
    // the connect, so the transfer code sees the test's list.
    auto context = CreatePatchContext();
    ServerSession& session = *context->server;
    session.hostName = server.address();
    session.userName = "admin";
    session.password = "secret";
    // EXPECT rather than ASSERT, so a failed logon still returns the context and later checks fail
    // instead.
    EXPECT_EQ(Code(ConnectToServer(session, RunMode::Wizard)), 0);
    session.logicalPrinters = queues;
    return context;
}

std::string Encrypt(std::string bytes) {
    // Applies the cipher from Create() to a copy of bytes; the result is used as the stored file
    // of patches marked encrypted.
    auto cipher = transfer::rc4::Rc4Cipher::Create();
    EXPECT_TRUE(cipher && cipher->Apply(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    return bytes;
}

bool Contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Patch files in a temporary folder, put on a context's download list.
class Patches {
public:
    void Add(PatchContext& context, const std::string& id, const std::string& fileBytes,
             int32_t encrypted = 0) {
        // The catalogue owns the record and the download list holds a raw pointer to it; moving
        // the unique_ptr leaves that pointer valid. Patches go on the list in the order they are
        // added.
        auto record = std::make_unique<PatchRecord>();
        record->patchId = id;
        record->patchFilePath = folder_.path(id + ".bin");
        record->encryptionOn = encrypted;
        folder_.Write(id + ".bin", fileBytes);
        context.downloadList.push_back(record.get());
        context.catalogue.push_back(std::move(record));
    }
    void AddMissing(PatchContext& context, const std::string& id) {
        auto record = std::make_unique<PatchRecord>();
        record->patchId = id;
        // Points into an absent/ subfolder that is never written, so opening the patch file fails.
        record->patchFilePath = folder_.path("absent/" + id + ".bin");
        context.downloadList.push_back(record.get());
        context.catalogue.push_back(std::move(record));
    }

private:
    // The patch files live as long as this object, so it must outlive the DoDownload call.
    TempFolder folder_;
};

TEST(DownloadSession, QueuePreferenceAgainstTheServer) {
    // N_ queues do not exist on the server (-7); Y_hold is refused with -2.
    json profile = DeliveryProfile();
    // Only the open on Y_hold fails, with server status -2; the N_ queues fail because the server
    // has no such queue.
    profile["faults"] = {
        {{"call", "DL_openSession"}, {"match", {{"queue", "Y_hold"}}}, {"status", -2}}};
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {});
    ServerSession& session = *context->server;

    // queues is the list offered, attempts the queues expected to be opened in order, kind the
    // resulting QueueKind value and status the returned code.
    struct Case {
        Lines queues;
        Lines attempts;
        int kind;
        int status;
    };
    // For example {S_direct, S_print, N_patch}: the patch queue is tried first and does not exist,
    // then S_direct opens, giving kind 2. {N_print, Y_hold}: N_print fails, Y_hold is refused with
    // -2, which comes back as 3 with kind 4. An empty list opens nothing and returns 1.
    const std::vector<Case> cases = {
        {{"S_print", "S_hold"}, {"S_print"}, 3, 0},
        {{"N_print", "S_hold"}, {"N_print", "S_hold"}, 4, 0},
        {{"S_direct", "S_print", "S_patch"}, {"S_patch"}, 1, 0},
        {{"S_direct", "S_print", "N_patch"}, {"N_patch", "S_direct"}, 2, 0},
        {{"N_direct", "S_print", "N_patch"}, {"N_patch", "N_direct", "S_print"}, 3, 0},
        {{"S_print", "N_print"}, {"N_print"}, 3, 1},
        {{"print", "S_hold"}, {"S_hold"}, 4, 0},
        {{"N_print", "Y_hold"}, {"N_print", "Y_hold"}, 4, 3},
        {{}, {}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.queues));
        // The journal keeps every call, so the count taken before each case isolates that case's
        // attempts.
        const size_t before = server.journalCalls("DL_openSession").size();
        session.logicalPrinters = c.queues;
        EXPECT_EQ(Code(QuorvelDownloadOpenSessionEx(session, "1-ABC")), c.status);
        EXPECT_EQ(static_cast<int>(session.downloadQueueKind), c.kind);
        Lines attempts;
        const std::vector<json> opens = server.journalCalls("DL_openSession");
        for (size_t i = before; i < opens.size(); ++i) {
            attempts.push_back(opens[i].value("queue", ""));
        }
        EXPECT_EQ(attempts, c.attempts);
        // Each opened session is cancelled so the next case starts clean, which is why no
        // DL_closeSession call is expected at the end.
        if (c.status == 0) {
            EXPECT_EQ(Code(QuorvelDownloadCancel(session)), 0);
        }
    }
    EXPECT_TRUE(server.journalCalls("DL_closeSession").empty());
    CloseServerConnection(&session);
}

TEST(DownloadSession, JobMarkedForDeletionThenClosed) {
    OrvexdProcess server(DeliveryProfile().dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {"S_print"});
    ServerSession& session = *context->server;
    ASSERT_EQ(Code(QuorvelDownloadOpenSessionEx(session, "4-MARK")), 0);
    const std::string block = PatternBytes(1000);
    EXPECT_EQ(Code(QuorvelDownloadSendData(session, block.data(), 1000)), 0);
    // Capturing starts here, so the expected lines are only those of SetJobAttr and CloseSession.
    LogCapture log;
    const int marked = Code(QuorvelDownloadSetJobAttr(session));
    const ClosedDownload closed = QuorvelDownloadCloseSession(session);
    EXPECT_EQ(Code(closed.status), 0);
    const std::string& jobId = closed.jobId;
    ASSERT_FALSE(jobId.empty());
    // The mark goes to the job being received; whether the server takes it
    // before the commit is the server's affair: the raw result is logged, the
    // mapped one returned.
    const std::vector<json> marks = server.journalCalls("JOBM_setJobAttribute");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].value("job", ""), jobId);
    EXPECT_EQ(marks[0].value("name", ""), "delete when done ripping");
    EXPECT_EQ(marks[0].value("value", ""), "yes");
    const int raw = marks[0].value("status", 99);
    // Raw 0 maps to 0 and -2 to 3; any other raw status, e.g. -5, maps to 1.
    EXPECT_EQ(marked, raw == 0 ? 0 : (raw == -2 ? 3 : 1));
    EXPECT_EQ(log.lines(),
              (Lines{"QuorvelDownloadSetJobAttr: Called JOBM_setJobAttribute [delete when done "
                     "ripping][yes]: JobID : " +
                     jobId + ", Result " + std::to_string(raw) + " "}));
    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].value("jobId", ""), jobId);
    // The close counts the single 1000-byte send.
    EXPECT_EQ(closes[0].value("bytes", 0), 1000);
    CloseServerConnection(&session);
}

TEST(JobFollowUp, StatusesOfTheServersJobs) {
    json profile = DeliveryProfile();
    profile["jobs"] = json::array();
    const std::vector<std::pair<std::string, std::string>> jobs = {{"11", "Done Printing"},
                                                                   {"12", "DONE PRINTING"},
                                                                   {"13", "printing"},
                                                                   {"14", "waiting to print"},
                                                                   {"15", ""},
                                                                   {"16", "ripping"}};
    // All jobs sit in S_hold, the queue whose jobs may be deleted below.
    for (const auto& [id, status] : jobs) {
        profile["jobs"].push_back({{"id", id}, {"queue", "S_hold"}, {"status", status}});
    }
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {});
    ServerSession& session = *context->server;

    struct Case {
        const char* job;
        int finished;
    };
    // 99 is unknown to the server (-15): taken as processed.
    const Case cases[] = {{"11", 1}, {"12", 1}, {"13", 0}, {"14", 1},
                          {"15", 0}, {"16", 0}, {"99", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        const tl::expected<bool, Status> finished = GetProgressInfo(session, c.job);
        ASSERT_TRUE(finished.has_value());
        EXPECT_EQ(*finished, c.finished == 1);
    }

    // Only jobs of the hold queue (or of no queue) are deleted.
    for (int kind : {1, 2, 3}) {
        LogCapture log;
        session.downloadQueueKind = static_cast<QueueKind>(kind);
        EXPECT_EQ(Code(DeleteOrvexJob(session, "11")), 0);
        EXPECT_EQ(log.lines(), (Lines{"DeleteOrvexJob: In DeleteOrvexJob..",
                                      "DeleteOrvexJob: Out DeleteOrvexJob.."}));
    }
    EXPECT_TRUE(server.journalCalls("JOBM_performAction").empty());
    session.downloadQueueKind = QueueKind::Hold;
    EXPECT_EQ(Code(DeleteOrvexJob(session, "11")), 0);
    // Kind None also deletes; job 11 is already gone after the Hold delete, so this second call
    // returns 1 and the journal holds two actions.
    session.downloadQueueKind = QueueKind::None;
    EXPECT_EQ(Code(DeleteOrvexJob(session, "11")), 1);  // already gone
    EXPECT_EQ(server.journalCalls("JOBM_performAction").size(), 2u);

    // A job that is not held cannot be released.
    EXPECT_EQ(Code(ProcessJobInHoldQueue(session, "13")), 1);

    // Jobs 13 and 16 are still being processed, so the server is not idle.
    const tl::expected<bool, Status> idle = CheckProcessingJobs(session);
    ASSERT_TRUE(idle.has_value());
    EXPECT_FALSE(*idle);
    CloseServerConnection(&session);
}

TEST(JobFollowUp, StatusBeyondTheTextLimitFailsTheQuery) {
    // Such a status, on every poll, would otherwise be fetched for the whole hour.
    json profile = DeliveryProfile();
    // A 5000-character status; both the single-job query and the busy check return an error rather
    // than a value.
    profile["jobs"] = {{{"id", "17"}, {"queue", "S_hold"}, {"status", std::string(5000, 'r')}}};
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {});
    ServerSession& session = *context->server;
    EXPECT_FALSE(GetProgressInfo(session, "17").has_value());
    EXPECT_FALSE(CheckProcessingJobs(session).has_value());
    CloseServerConnection(&session);
}

TEST(JobFollowUp, IdleServer) {
    struct Case {
        Lines statuses;
        int idle;
    };
    // Idle only with no jobs or jobs that are "done printing" or "held"; "WAITING TO PRINT" counts
    // as busy here, although GetProgressInfo treats "waiting to print" as finished.
    const std::vector<Case> cases = {
        {{}, 1},
        {{"done printing", "held"}, 1},
        {{"done printing", "WAITING TO PRINT"}, 0},
        {{"done printing", "other", "spooling"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.statuses));
        json profile = DeliveryProfile();
        profile["jobs"] = json::array();
        int id = 1;
        for (const std::string& status : c.statuses) {
            profile["jobs"].push_back(
                {{"id", std::to_string(id++)}, {"queue", "S_print"}, {"status", status}});
        }
        // A fresh server per case, since the jobs come from the profile it starts with.
        OrvexdProcess server(profile.dump());
        ASSERT_TRUE(server.running());
        auto context = Connect(server, {});
        const tl::expected<bool, Status> idle = CheckProcessingJobs(*context->server);
        ASSERT_TRUE(idle.has_value());
        EXPECT_EQ(*idle, c.idle == 1);
        CloseServerConnection(context->server.get());
    }
}

TEST(SilentDownload, PlainAndEncryptedPatchesArriveIntact) {
    OrvexdProcess server(DeliveryProfile().dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {"S_print"});
    // Restart makes the run end with a SERVER_restart call and the restart delay.
    context->restartAction = ServerAction::Restart;
    const std::string plainA = PatternBytes(150000, 7);
    const std::string plainB = PatternBytes(100000, 8);
    Patches patches;
    patches.Add(*context, "1-PLAIN", plainA);
    // The stored file is ciphertext with encryptionOn 1; the server's digest must equal that of
    // plainB, so the program sends the plaintext.
    patches.Add(*context, "2-SEALED", Encrypt(plainB), 1);
    PacedClock clock;
    platform::ScopedClock useClock(clock);
    LogCapture log;

    EXPECT_EQ(Code(DoDownload(context.get(), SilentSwitches{})), 0);

    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].value("document", ""), "1-PLAIN");
    EXPECT_EQ(closes[0].value("bytes", 0), 150000);
    EXPECT_EQ(closes[0].value("sha256", ""), Sha256Hex(plainA));
    EXPECT_EQ(closes[1].value("document", ""), "2-SEALED");
    EXPECT_EQ(closes[1].value("bytes", 0), 100000);
    EXPECT_EQ(closes[1].value("sha256", ""), Sha256Hex(plainB));
    EXPECT_EQ(server.journalCalls("install").size(), 2u);
    EXPECT_EQ(context->catalogue[0]->jobId, closes[0].value("jobId", "?"));

    const Lines lines = log.lines();
    // Byte counts are logged in hex: 0x249f0 is 150000 and 0x186a0 is 100000.
    EXPECT_TRUE(Contains(lines, "DoDownload: QuorvelDownloadCloseSession 0, bytes 249f0"));
    EXPECT_TRUE(Contains(lines, "DoDownload: QuorvelDownloadCloseSession 0, bytes 186a0"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"DoDownload: 5 second delay ...before restarting server",
                     "DoDownload: Restarting Now", "DoDownload: --->"}));
    EXPECT_EQ(server.journalCalls("SERVER_restart").size(), 1u);
    ASSERT_FALSE(clock.sleeps.empty());
    // The final sleep is the restart delay; every sleep before it is a job poll interval.
    EXPECT_EQ(clock.sleeps.back(), kRestartDelayMs);
    for (size_t i = 0; i + 1 < clock.sleeps.size(); ++i) {
        EXPECT_EQ(clock.sleeps[i], kJobPollIntervalMs);
    }
}

// A signed package's digest is of the file as stored: the ciphertext of an
// encrypted patch. Every size passes when the file is what was signed (none,
// one byte, one block, a block and a byte); a file that is not is cancelled
// before the close, encrypted or not, and the next patch still goes.
TEST(SilentDownload, SignedDigestIsCheckedOnTheStoredBytes) {
    OrvexdProcess server(DeliveryProfile().dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {"S_print"});
    struct Row {
        std::string id;
        std::string stored;
        int32_t encrypted;
        std::string signedDigest;  // what MANIFEST says
        bool sent;
    };
    // The same ciphertext is stored by row 5 and row 7; only the signed digest differs.
    const std::string sealed = Encrypt(PatternBytes(70001, 2));
    const std::vector<Row> rows = {
        {"1-EMPTY", "", 0, Sha256Hex(""), true},
        {"2-BYTE", "x", 0, Sha256Hex("x"), true},
        {"3-BLOCK", PatternBytes(65536, 3), 0, Sha256Hex(PatternBytes(65536, 3)), true},
        {"4-MORE", PatternBytes(65537, 4), 0, Sha256Hex(PatternBytes(65537, 4)), true},
        {"5-SEALED", sealed, 1, Sha256Hex(sealed), true},
        {"6-CHANGED", PatternBytes(65537, 4), 0, Sha256Hex(PatternBytes(65537, 5)), false},
        {"7-SEALED-CHANGED", sealed, 1, Sha256Hex(PatternBytes(70001, 2)), false},
    };
    Patches patches;
    for (const Row& row : rows) {
        patches.Add(*context, row.id, row.stored, row.encrypted);
        // Sets the digest on the record just added, the last one in the catalogue.
        context->catalogue.back()->packagedSha256 = row.signedDigest;
    }
    PacedClock clock;
    platform::ScopedClock useClock(clock);
    LogCapture log;

    // Two mismatched patches make the run return 11 while the five matching ones are still
    // committed in order.
    EXPECT_EQ(Code(DoDownload(context.get(), SilentSwitches{})), 11);

    std::vector<std::string> committed;
    for (const json& close : server.journalCalls("DL_closeSession")) {
        committed.push_back(close.value("document", ""));
    }
    EXPECT_EQ(committed, (Lines{"1-EMPTY", "2-BYTE", "3-BLOCK", "4-MORE", "5-SEALED"}));
    // One cancel per mismatched patch, each before its close.
    EXPECT_EQ(server.journalCalls("DL_cancel").size(), 2u);
    for (const Row& row : rows) {
        if (!row.sent) {
            // Row 7's signed digest is of the plaintext while the file holds ciphertext, so it
            // mismatches even though the decrypted bytes are unchanged.
            EXPECT_TRUE(Contains(log.lines(), "DoDownload: SHA256 mismatch for patch " + row.id +
                                                  ": the signed MANIFEST has " + row.signedDigest +
                                                  ", the file read has " + Sha256Hex(row.stored) +
                                                  "; download cancelled"))
                << testing::PrintToString(log.lines());
        }
    }
    CloseServerConnection(context->server.get());
}

TEST(SilentDownload, HoldQueueRoadThenReboot) {
    OrvexdProcess server(DeliveryProfile().dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {"S_hold"});
    context->restartAction = ServerAction::Reboot;
    Patches patches;
    // 13 bytes, logged as "bytes d" on the close line.
    patches.Add(*context, "3-HELD", PatternBytes(13));
    PacedClock clock;
    platform::ScopedClock useClock(clock);
    LogCapture log;

    EXPECT_EQ(Code(DoDownload(context.get(), SilentSwitches{})), 0);

    const Lines expected = {
        "DoDownload: <---",
        "DoDownload: OpenPatchFile 0",
        "QuorvelDownloadOpenSessionEx: iter #0 value is S_hold",
        "QuorvelDownloadOpenSessionEx: Available Q matches hold value is S_hold",
        "QuorvelDownloadOpenSessionEx: downloaded to 4",
        "DoDownload: QuorvelDownloadOpenSessionEx 0",
        "DoDownload: QuorvelDownloadCloseSession 0, bytes d",
        "DoDownload: ProcessJobInHoldQueue 0",
        "DoDownload: GetProgressInfo done 0",
        "DeleteOrvexJob: In DeleteOrvexJob..",
        "DeleteOrvexJob: Called JOBM_performAction: DELETE..",
        "DeleteOrvexJob: Out DeleteOrvexJob..",
        "DoDownload: DeleteOrvexJob",
        "DoDownload: ClosePatchFile",
        "DoDownload: 5 second delay ...before rebooting server",
        "DoDownload: Rebooting Now",
        "DoDownload: --->",
    };
    EXPECT_EQ(log.lines(), expected);
    std::vector<int> actions;
    for (const json& call : server.journalCalls("JOBM_performAction")) {
        actions.push_back(call.value("action", 0));
        EXPECT_EQ(call.value("status", -99), 0);
    }
    // Action 1 then 2, matching the order of the ProcessJobInHoldQueue and DeleteOrvexJob lines,
    // and the server returned 0 for both.
    EXPECT_EQ(actions, (std::vector<int>{1, 2}));
    EXPECT_EQ(server.journalCalls("install").size(), 1u);
    EXPECT_EQ(server.journalCalls("SERVER_reboot").size(), 1u);
    EXPECT_EQ(clock.sleeps.back(), kRestartDelayMs);
}

// Any failed patch fails the run and keeps the server from being restarted;
// the other patches are still delivered. The same table runs against the
// wizard (tests/wizard/delivery_faults_test.cpp).
TEST(SilentDownload, FailuresAreReportedAndPreventTheRestart) {
    // Each row gives the server faults, the queue, the patch layout and the expected status, log
    // line and install count.
    for (const DeliveryFault& c : DeliveryFaults()) {
        SCOPED_TRACE(c.name);
        json profile = DeliveryProfile();
        profile["faults"] = json::parse(c.faults);
        OrvexdProcess server(profile.dump());
        ASSERT_TRUE(server.running());
        auto context = Connect(server, {c.queue});
        context->restartAction = ServerAction::Restart;
        Patches patches;
        for (size_t i = 0; i < c.patches.size(); ++i) {
            const std::string id = std::to_string(i + 1) + "-P";
            // 'G' gives a 150000-byte file seeded by its position so files differ; any other
            // letter gives a missing file.
            if (c.patches[i] == 'G') {
                patches.Add(*context, id, PatternBytes(150000, static_cast<uint32_t>(i)));
            } else {
                patches.AddMissing(*context, id);
            }
        }
        PacedClock paced;
        platform::FakeClock fake;
        // Rows whose jobs never finish use FakeClock, so the follow-up limit passes without real
        // waiting; the others use the paced clock.
        platform::ScopedClock useClock(c.neverFinishes ? static_cast<platform::Clock&>(fake)
                                                       : static_cast<platform::Clock&>(paced));
        LogCapture log;

        EXPECT_EQ(Code(DoDownload(context.get(), SilentSwitches{})), c.silentStatus);

        const Lines lines = log.lines();
        if (c.silentLogLine) {
            EXPECT_TRUE(Contains(lines, c.silentLogLine)) << testing::PrintToString(lines);
        }
        EXPECT_FALSE(Contains(lines, "DoDownload: Restarting Now"));
        EXPECT_FALSE(Contains(lines, "DoDownload: Skip restarting/rebooting.."));
        EXPECT_TRUE(server.journalCalls("SERVER_restart").empty());
        // A negative install count means the row does not check installs.
        if (c.installed >= 0) {
            EXPECT_EQ(server.journalCalls("install").size(), static_cast<size_t>(c.installed));
        }
        // Even a failed run ends with the exit marker line.
        EXPECT_EQ(lines.back(), "DoDownload: --->");
        CloseServerConnection(context->server.get());
    }
}

TEST(SilentDownload, DroppedDownloadWasSentInFullBlocks) {
    // Cut once more than one block has arrived: the server counts two full blocks.
    json profile = DeliveryProfile();
    // The connection drops once more than 65537 bytes have arrived, in the middle of a
    // DL_writeBuffer call.
    profile["faults"] = {{{"call", "DL_writeBuffer"}, {"dropAfterBytes", 65537}}};
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {"S_print"});
    Patches patches;
    patches.Add(*context, "1-P", PatternBytes(150000));
    PacedClock clock;
    platform::ScopedClock useClock(clock);
    LogCapture log;
    EXPECT_EQ(Code(DoDownload(context.get(), SilentSwitches{})), 1);
    const std::vector<json> writes = server.journalCalls("DL_writeBuffer");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].value("dropped", false));
    EXPECT_EQ(writes[0].value("bytes", 0), 2 * kTransferBlockSize);
    // The cut shows at a send, however far the data had gone: nothing is
    // closed or followed and the run fails.
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[5], "DoDownload: QuorvelDownloadOpenSessionEx 0");
    EXPECT_EQ(lines[6], "DoDownload: QuorvelDownloadSendData 1");
    EXPECT_EQ(lines[7], "DoDownload: ClosePatchFile");
    EXPECT_TRUE(server.journalCalls("DL_closeSession").empty());
}

TEST(SilentDownload, NoActionAfterSuccess) {
    OrvexdProcess server(DeliveryProfile().dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {"S_patch"});
    Patches patches;
    // An empty patch file still opens, commits with zero bytes and finishes.
    patches.Add(*context, "1-EMPTY", "");
    PacedClock clock;
    platform::ScopedClock useClock(clock);
    LogCapture log;
    EXPECT_EQ(Code(DoDownload(context.get(), SilentSwitches{})), 0);
    const Lines lines = log.lines();
    EXPECT_TRUE(Contains(lines, "DoDownload: QuorvelDownloadCloseSession 0, bytes 0"));
    ASSERT_GE(lines.size(), 2u);
    // restartAction keeps its default, so the run ends by skipping the restart.
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"DoDownload: Skip restarting/rebooting..", "DoDownload: --->"}));
    const std::vector<json> closes = server.journalCalls("DL_closeSession");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].value("bytes", -1), 0);
    EXPECT_TRUE(server.journalCalls("SERVER_restart").empty());
    CloseServerConnection(context->server.get());
}

TEST(SilentDownload, FollowUpGivesUpAfterAnHour) {
    json profile = DeliveryProfile();
    // Fetching the job's attribute never finishes, so the follow-up polls until its limit.
    profile["faults"] = {{{"call", "JOBM_getJobAttribute"}, {"neverFinish", true}}};
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    auto context = Connect(server, {"S_print"});
    context->restartAction = ServerAction::Restart;
    Patches patches;
    patches.Add(*context, "1-STUCK", PatternBytes(100));
    // FakeClock lets the hour pass at once; the total slept must equal kJobFollowUpLimitMs
    // exactly.
    platform::FakeClock clock;
    platform::ScopedClock useClock(clock);
    LogCapture log;

    EXPECT_EQ(Code(DoDownload(context.get(), SilentSwitches{})), 1);

    const Lines lines = log.lines();
    const auto gaveUp = std::find(lines.begin(), lines.end(),
                                  "DoDownload: GetProgressInfo gave up after 60 minutes");
    ASSERT_NE(gaveUp, lines.end());
    ASSERT_LT(gaveUp + 1, lines.end());
    // After giving up, the job is deleted straight away, and the failure keeps the server from
    // restarting.
    EXPECT_EQ(*(gaveUp + 1), "DeleteOrvexJob: In DeleteOrvexJob..");
    EXPECT_EQ(clock.sleptMs(), kJobFollowUpLimitMs);
    EXPECT_FALSE(Contains(lines, "DoDownload: Restarting Now"));
    EXPECT_TRUE(server.journalCalls("SERVER_restart").empty());
    CloseServerConnection(context->server.get());
}

}  // namespace

#else
TEST(SilentDownload, NeedsOrvexd) {
    // Without the server binary this stands in for the suite and reports a skip.
    GTEST_SKIP() << "orvexd is not built";
}
#endif
