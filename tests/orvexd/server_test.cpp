// orvexd over the wire, through the protocol directly (the client library has
// its own tests).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "protocol/orvex.grpc.pb.h"
#include "tests/support/orvexd_fixture.h"

namespace {
namespace pb = orvex::protocol;
using namespace std::chrono_literals;

// The profile most server tests share: admin is an administrator and jane an operator, A1_patch is
// hidden, and the steps last 50 ms each. Three faults are keyed on the document name: "flaky"
// fails the first download open once, "dropme" drops its stream after 100000 bytes, and "stuck"
// never finishes.
const char* kProfile = R"({
  "serverName": "Orvex-A1", "applicationKey": "k3y",
  "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]},
            {"name": "jane", "password": "pw", "groups": ["Operators"]}],
  "attributes": {"PATCHFILENAME": "/scsi0/persist/patchInfo"},
  "files": {"/not-scsi0/persist/patchInfo": "1-AAA\r\n", "/not-scsi0/persist/product.name": "FAMILY-X1"},
  "logicalPrinters": [{"name": "A1_print"}, {"name": "A1_hold"}, {"name": "A1_patch", "hidden": true}],
  "processing": [{"status": "spooling", "seconds": 0.05}, {"status": "ripping", "seconds": 0.05},
                 {"status": "done printing", "seconds": 0}],
  "restartSeconds": 0.3,
  "faults": [{"call": "DL_openSession", "match": {"document": "flaky"}, "status": -1, "count": 1},
             {"call": "DL_writeBuffer", "match": {"document": "dropme"}, "dropAfterBytes": 100000},
             {"call": "JOBM_getJobAttribute", "match": {"document": "stuck"}, "neverFinish": true}]
})";

// Waits (bounded) for a condition the server reaches on its own.
template <typename F>
bool Eventually(F f) {
    // Polls up to 500 times, 10 ms apart (about 5 s plus the time f takes), and returns false if f
    // never held.
    for (int i = 0; i < 500; ++i) {
        if (f()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Each Client has its own channel and stub. token holds the connection token, set by Login or
// assigned directly for connections made by key.
class Client {
public:
    explicit Client(const std::string& address)
        : stub_(pb::OrvexServer::NewStub(
              grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {}

    // The stub method pointer fixes Req and Rep. A transport failure is recorded as a test
    // failure, and the reply is returned as it stands, so callers rely on that failure rather than
    // on the fields.
    template <typename Req, typename Rep>
    Rep Call(grpc::Status (pb::OrvexServer::Stub::*rpc)(grpc::ClientContext*, const Req&, Rep*),
             const Req& req) {
        grpc::ClientContext ctx;
        // Room for a sanitizer build of orvexd, several times slower.
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        Rep rep;
        // The member pointer is applied to the raw stub with ->*, so one helper serves every unary
        // RPC.
        grpc::Status st = (stub_.get()->*rpc)(&ctx, req, &rep);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return rep;
    }

    int Login(const std::string& user, const std::string& password) {
        pb::InitConnectRequest req;
        req.set_protocol_version(pb::VERSION_CURRENT);
        req.set_user(user);
        req.set_password(password);
        auto rep = Call(&pb::OrvexServer::Stub::InitConnect, req);
        // The token is stored even for a refused logon, so a Client used after a failed Login
        // holds the refused reply's token.
        token = rep.token();
        return rep.status();
    }
    pb::ConnectionRef Ref() const {
        pb::ConnectionRef r;
        r.set_token(token);
        return r;
    }
    // Opens a jobs sub-session; calls on it need the connection token together with the
    // sub-session id.
    pb::SubSessionRef Jobs() {
        auto rep = Call(&pb::OrvexServer::Stub::JobmOpenSession, Ref());
        EXPECT_EQ(rep.status(), 0);
        pb::SubSessionRef s;
        s.set_token(token);
        s.set_id(rep.id());
        return s;
    }
    // Asks for the job's "status" attribute. It returns the server's status code and puts the text
    // in value.
    int JobStatus(const pb::SubSessionRef& jobs, const std::string& id, std::string* value) {
        pb::JobAttributeRequest req;
        *req.mutable_session() = jobs;
        req.set_job_id(id);
        req.set_name("status");
        auto rep = Call(&pb::OrvexServer::Stub::JobmGetJobAttribute, req);
        *value = rep.value();
        return rep.status();
    }
    // Sends a single job id with the given action code and returns the server's status.
    int Action(const pb::SubSessionRef& jobs, const std::string& id, int action) {
        pb::JobActionRequest req;
        *req.mutable_session() = jobs;
        req.add_job_ids(id);
        req.set_action(action);
        return Call(&pb::OrvexServer::Stub::JobmPerformAction, req).status();
    }

    // openStatus and jobId come from the open answer, endStatus and bytes from the end answer, and
    // finish is the final gRPC status.
    struct Upload {
        int openStatus = 0;
        std::string jobId;
        int endStatus = 0;
        uint64_t bytes = 0;
        grpc::Status finish;
    };
    // Sends `blocks` blocks of `size` bytes; end: 1 commit, 0 cancel, -1 break the stream.
    Upload Download(const std::string& queue, const std::string& document, int blocks, size_t size,
                    int end) {
        Upload u;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        auto stream = stub_->Download(&ctx);
        pb::DownloadClientMessage msg;
        msg.mutable_open()->set_token(token);
        msg.mutable_open()->set_queue(queue);
        msg.mutable_open()->set_document_name(document);
        msg.mutable_open()->set_user("admin");
        pb::DownloadServerMessage rep;
        // If the stream breaks before the open is answered, only finish is filled; the other
        // fields keep their defaults.
        if (!stream->Write(msg) || !stream->Read(&rep)) {
            u.finish = stream->Finish();
            return u;
        }
        u.openStatus = rep.status();
        u.jobId = rep.job_id();
        if (u.openStatus == 0) {
            for (int i = 0; i < blocks; ++i) {
                // Block i is filled with the letter 'a' + i % 26, so a test can rebuild the exact
                // bytes sent.
                msg.set_data(std::string(size, char('a' + i % 26)));
                // A refused write means the server ended the stream, as the dropme fault does; the
                // end message is still attempted after it.
                if (!stream->Write(msg)) {
                    break;
                }
            }
            // A negative end cancels the call without sending an end message, leaving the download
            // unfinished on the server.
            if (end < 0) {
                ctx.TryCancel();
            } else {
                // An end message with commit false (end 0) asks the server to discard the upload.
                msg.mutable_end()->set_commit(end == 1);
                if (stream->Write(msg) && stream->Read(&rep)) {
                    u.endStatus = rep.status();
                    u.bytes = rep.bytes();
                } else {
                    // -999 marks an end that got no answer.
                    u.endStatus = -999;
                }
            }
        }
        // Half-closes, then drains any remaining server messages before Finish collects the final
        // status.
        stream->WritesDone();
        while (stream->Read(&rep)) {
        }
        u.finish = stream->Finish();
        return u;
    }

    using Stream = grpc::ClientReaderWriter<pb::DownloadClientMessage, pb::DownloadServerMessage>;
    // A download stream, opened (open true: its open sent and answered) or not.
    std::unique_ptr<Stream> Start(grpc::ClientContext* ctx, bool open) {
        // The caller owns ctx, which must outlive the stream. With open false nothing is sent, so
        // the server's open timer decides when the stream ends.
        ctx->set_deadline(std::chrono::system_clock::now() + 30s);
        auto stream = stub_->Download(ctx);
        if (open) {
            pb::DownloadClientMessage msg;
            msg.mutable_open()->set_token(token);
            msg.mutable_open()->set_queue("A1_print");
            msg.mutable_open()->set_document_name("9-ZZZ");
            pb::DownloadServerMessage rep;
            EXPECT_TRUE(stream->Write(msg) && stream->Read(&rep));
            EXPECT_EQ(rep.status(), 0);
        }
        return stream;
    }

    std::string token;

private:
    std::unique_ptr<pb::OrvexServer::Stub> stub_;
};

// Counts the entries in the state directory's jobs folder; 0 means no job data is left.
// directory_iterator throws if the folder does not exist.
size_t JobDataFiles(const OrvexdProcess& server) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(server.stateDir() / "jobs")) {
        (void)e;
        ++n;
    }
    return n;
}

// Lowercase hex of the digest: the high nibble then the low one, 64 characters for 32 bytes, so
// byte 0xa7 becomes "a7".
std::string Sha256Hex(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string hex;
    for (unsigned char c : d) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    return hex;
}

TEST(OrvexdServer, HeldPatchIsProcessedInstalledAndDeleted) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Client admin(server.address());
    ASSERT_EQ(admin.Login("admin", "secret"), 0);
    // Three blocks of 65536 bytes, 196608 bytes in all, committed to the holding queue.
    auto up = admin.Download("A1_hold", "9-ZZZ", 3, 65536, 1);
    ASSERT_EQ(up.openStatus, 0);
    ASSERT_EQ(up.endStatus, 0);
    EXPECT_EQ(up.bytes, 3u * 65536u);

    // Rebuilds the sent bytes to check the hash, id, queue and size in the journal's
    // DL_closeSession record.
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        expected += std::string(65536, char('a' + i));
    }
    bool journaled = false;
    for (const auto& j : server.journalLines()) {
        if (j.value("call", "") != "DL_closeSession") {
            continue;
        }
        journaled = true;
        EXPECT_EQ(j.value("sha256", ""), Sha256Hex(expected));
        EXPECT_EQ(j.value("jobId", ""), up.jobId);
        EXPECT_EQ(j.value("queue", ""), "A1_hold");
        EXPECT_EQ(j.value("bytes", 0u), expected.size());
    }
    EXPECT_TRUE(journaled);

    auto jobs = admin.Jobs();
    std::string status;
    EXPECT_EQ(admin.JobStatus(jobs, up.jobId, &status), 0);
    EXPECT_EQ(status, "held");
    // While the job is held nothing is installed, so the patch file keeps its profile content.
    EXPECT_EQ(server.serverFile("/not-scsi0/persist/patchInfo"), "1-AAA\r\n");
    // Eventually waits because the steps run on the server's own clock after the action.
    ASSERT_EQ(admin.Action(jobs, up.jobId, 1), 0);
    EXPECT_TRUE(Eventually([&] {
        return admin.JobStatus(jobs, up.jobId, &status) == 0 && status == "done printing";
    })) << status;
    // The install appends the document name and CR LF to the file.
    EXPECT_EQ(server.serverFile("/not-scsi0/persist/patchInfo"), "1-AAA\r\n9-ZZZ\r\n");
    // The job's stored data is removed once it is installed.
    EXPECT_EQ(JobDataFiles(server), 0u);
    EXPECT_EQ(admin.Action(jobs, up.jobId, 2), 0);
    // After the delete the job is gone: the status query and a second delete both answer -15.
    EXPECT_EQ(admin.JobStatus(jobs, up.jobId, &status), -15);
    EXPECT_EQ(admin.Action(jobs, up.jobId, 2), -15);

    // A restarted server on the same state keeps what was installed.
    ASSERT_TRUE(server.restart());
    // The restart reuses the state directory, so the appended line survives.
    EXPECT_EQ(server.serverFile("/not-scsi0/persist/patchInfo"), "1-AAA\r\n9-ZZZ\r\n");
}

TEST(OrvexdServer, FailedInstallIsAFailedJob) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    // The installed-patch file cannot be replaced: a folder stands in its place.
    const auto patchInfo = server.stateDir() / "files/not-scsi0/persist/patchInfo";
    // A directory put where the installed-patch file was makes the install's write fail.
    std::filesystem::remove(patchInfo);
    std::filesystem::create_directory(patchInfo);

    Client admin(server.address());
    ASSERT_EQ(admin.Login("admin", "secret"), 0);
    auto jobs = admin.Jobs();
    struct Case {
        const char* queue;
        bool deleteWhenRipped;
    };
    // A1_print installs on its own. The A1_hold job is marked and then released with the same
    // action that released the held job in the previous test.
    for (const Case c : {Case{"A1_print", false}, Case{"A1_hold", true}}) {
        auto up = admin.Download(c.queue, "9-ZZZ", 1, 1000, 1);
        ASSERT_EQ(up.endStatus, 0) << c.queue;
        if (c.deleteWhenRipped) {
            pb::JobAttributeRequest set;
            *set.mutable_session() = jobs;
            set.set_job_id(up.jobId);
            set.set_name("delete when done ripping");
            set.set_value("yes");
            ASSERT_EQ(admin.Call(&pb::OrvexServer::Stub::JobmSetJobAttribute, set).status(), 0);
            ASSERT_EQ(admin.Action(jobs, up.jobId, 1), 0);
        }
        std::string status;
        // The status query fails (the client's follow-up takes that as a failed
        // job), and keeps failing: the job is not deleted.
        EXPECT_TRUE(Eventually([&] { return admin.JobStatus(jobs, up.jobId, &status) == -1; }))
            << c.queue << ": " << status;
        // 100 ms is two more 50 ms steps: the failure is kept, not cleared or deleted.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(admin.JobStatus(jobs, up.jobId, &status), -1) << c.queue;
        EXPECT_EQ(status, "");

        bool journaled = false;
        // The journal's install record for this job carries -1 and an error naming patchInfo.
        for (const auto& j : server.journalCalls("install")) {
            if (j.value("jobId", "") != up.jobId) {
                continue;
            }
            journaled = true;
            EXPECT_EQ(j.value("status", 0), -1);
            EXPECT_NE(j.value("error", "").find("patchInfo"), std::string::npos) << j.dump();
        }
        EXPECT_TRUE(journaled) << c.queue;
        auto got = server.journalCalls("JOBM_getJobAttribute");
        ASSERT_FALSE(got.empty());
        // The journal keeps the status text "install failed" even though the client only sees -1.
        EXPECT_EQ(got.back().value("value", ""), "install failed");
    }
    // The failing install left the directory in place.
    EXPECT_TRUE(std::filesystem::is_directory(patchInfo));
}

TEST(OrvexdServer, UnfinishedDownloadsLeaveNoJob) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Client admin(server.address());
    ASSERT_EQ(admin.Login("admin", "secret"), 0);

    // Four ways a download can fail to complete: an end without commit, a stream broken by
    // cancellation, a block of 65537 bytes (one over 65536) refused at the end with -3, and the
    // dropme fault, which ends the call as UNAVAILABLE.
    auto cancelled = admin.Download("A1_print", "9-ZZZ", 2, 65536, 0);
    EXPECT_EQ(cancelled.openStatus, 0);
    EXPECT_EQ(cancelled.endStatus, 0);
    auto broken = admin.Download("A1_print", "9-ZZZ", 2, 65536, -1);
    EXPECT_EQ(broken.openStatus, 0);
    auto oversized = admin.Download("A1_print", "9-ZZZ", 1, 65537, 1);
    EXPECT_EQ(oversized.endStatus, -3);
    auto dropped = admin.Download("A1_print", "dropme", 4, 65536, 1);
    EXPECT_EQ(dropped.openStatus, 0);
    EXPECT_EQ(dropped.finish.error_code(), grpc::StatusCode::UNAVAILABLE);

    auto jobs = admin.Jobs();
    // The broken streams end on the server asynchronously, so the test waits for their job data to
    // go.
    EXPECT_TRUE(Eventually([&] { return JobDataFiles(server) == 0; }));
    auto count = admin.Call(&pb::OrvexServer::Stub::JobmGetNumJobs, jobs);
    EXPECT_EQ(count.count(), 0);
    std::string status;
    // Each download got an id at its open, and none of those ids exists afterwards.
    for (const auto* id : {&cancelled.jobId, &broken.jobId, &oversized.jobId, &dropped.jobId}) {
        EXPECT_EQ(admin.JobStatus(jobs, *id, &status), -15) << *id;
    }
    // None of the downloads was installed.
    EXPECT_EQ(server.serverFile("/not-scsi0/persist/patchInfo"), "1-AAA\r\n");

    // A fault for one call, once; and a job that never finishes.
    EXPECT_EQ(admin.Download("A1_print", "flaky", 0, 0, 1).openStatus, -1);
    auto stuck = admin.Download("A1_print", "stuck", 1, 10, 1);
    ASSERT_EQ(stuck.endStatus, 0);
    // 300 ms is six 50 ms steps, yet the stuck job is still spooling.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(admin.JobStatus(jobs, stuck.jobId, &status), 0);
    EXPECT_EQ(status, "spooling");
}

TEST(OrvexdServer, AccessRules) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Client jane(server.address());
    // A wrong password and an unknown user get the same -2.
    EXPECT_EQ(jane.Login("jane", "wrong"), -2);
    EXPECT_EQ(jane.Login("nobody", "pw"), -2);
    ASSERT_EQ(jane.Login("jane", "pw"), 0);
    // jane, an operator, may neither open a download nor restart the server.
    EXPECT_EQ(jane.Download("A1_print", "9-ZZZ", 0, 0, 1).openStatus, -2);
    EXPECT_EQ(jane.Call(&pb::OrvexServer::Stub::ServerRestart, jane.Ref()).status(), -2);

    Client admin(server.address());
    ASSERT_EQ(admin.Login("admin", "secret"), 0);
    // An unknown queue answers -7.
    EXPECT_EQ(admin.Download("NO_SUCH", "9-ZZZ", 0, 0, 1).openStatus, -7);
    // A document name holding CR LF is refused with -3; installs write the name followed by CR LF
    // into the patch file.
    EXPECT_EQ(admin.Download("A1_print", "9-ZZZ\r\n1-AAA", 0, 0, 1).openStatus, -3);

    // Application key; authentication ids; group membership.
    pb::OxrmConnect2Request key;
    key.set_protocol_version(pb::VERSION_CURRENT);
    key.set_app_key("wrong");
    // A wrong application key is refused with -2, while the right one gives a new connection
    // token.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::OxrmConnect2, key).status(), -2);
    key.set_app_key("k3y");
    auto keyed = admin.Call(&pb::OrvexServer::Stub::OxrmConnect2, key);
    ASSERT_EQ(keyed.status(), 0);
    Client app(server.address());
    app.token = keyed.token();
    // The key alone names no user, so a download is refused.
    EXPECT_EQ(app.Download("A1_print", "9-ZZZ", 0, 0, 1).openStatus, -2);  // no user yet
    pb::AuthIdRequest who;
    who.set_token(app.token);
    who.set_user("admin");
    // The auth id from AuthGetAuthIdEx is what AuthVerifyPassword checks the password against.
    auto id = app.Call(&pb::OrvexServer::Stub::AuthGetAuthIdEx, who);
    ASSERT_EQ(id.status(), 0);
    pb::VerifyPasswordRequest pw;
    pw.set_token(app.token);
    pw.set_auth_id(id.auth_id());
    pw.set_password("nope");
    EXPECT_EQ(app.Call(&pb::OrvexServer::Stub::AuthVerifyPassword, pw).status(), -2);
    pw.set_password("secret");
    // With the right password, ids the server never issued (0, 3 and the int32 extremes) are still
    // refused.
    for (int32_t bad : {0, 3, INT32_MIN, INT32_MAX}) {
        pw.set_auth_id(bad);
        EXPECT_EQ(app.Call(&pb::OrvexServer::Stub::AuthVerifyPassword, pw).status(), -2) << bad;
    }
    pw.set_auth_id(id.auth_id());
    EXPECT_EQ(app.Call(&pb::OrvexServer::Stub::AuthVerifyPassword, pw).status(), 0);
    // Once the password is verified, the connection acts as admin and may open the hidden A1_patch
    // queue; end 0 then discards the download.
    auto ok = app.Download("A1_patch", "9-ZZZ", 0, 0, 0);
    EXPECT_EQ(ok.openStatus, 0);

    // The local road from this machine; an old protocol.
    pb::OxrmConnectRequest local;
    local.set_protocol_version(pb::VERSION_CURRENT);
    // OxrmConnect carries no credentials and is accepted from this loopback client; protocol
    // version 99 is refused with -8.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::OxrmConnect, local).status(), 0);
    local.set_protocol_version(99);
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::OxrmConnect, local).status(), -8);

    // Files: missing, refused path, and a token nobody was given.
    auto ft = admin.Call(&pb::OrvexServer::Stub::FtOpenSession, admin.Ref());
    pb::FilePathRequest file;
    file.mutable_session()->set_token(admin.token);
    file.mutable_session()->set_id(ft.id());
    file.set_path("/not-scsi0/test/product.name");
    // A missing file answers -5.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::FtGetFileLength, file).status(), -5);
    file.set_path("/../../../etc/passwd");
    // A path climbing out with ".." is refused with -3, as is a 5000-character path.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::FtOpen, file).status(), -3);
    file.set_path(std::string(5000, 'a'));
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::FtOpen, file).status(), -3);
    file.mutable_session()->set_token("forged");
    file.set_path("/not-scsi0/persist/product.name");
    // A token that was never issued answers -4, even with a valid sub-session id.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::FtOpen, file).status(), -4);

    // Journal: never a password.
    for (const auto& j : server.journalLines()) {
        // No journal line may contain the password or the application key.
        EXPECT_EQ(j.dump().find("secret"), std::string::npos) << j.dump();
        EXPECT_EQ(j.dump().find("k3y"), std::string::npos) << j.dump();
    }
}

TEST(OrvexdServer, HiddenPrintersAfterEnabling) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Client admin(server.address());
    ASSERT_EQ(admin.Login("admin", "secret"), 0);
    auto lp = admin.Call(&pb::OrvexServer::Stub::LpOpenSession, admin.Ref());
    pb::SubSessionRef s;
    s.set_token(admin.token);
    s.set_id(lp.id());
    // Before enabling, only the two visible printers are counted; afterwards the list has three,
    // with the hidden one last.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::LpGetNumLogicalPrinters, s).count(), 2);
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::LpEnableHiddenLogicalPrinters, s).status(), 0);
    auto names = admin.Call(&pb::OrvexServer::Stub::LpGetLogicalPrinterNameList, s);
    ASSERT_EQ(names.names_size(), 3);
    EXPECT_EQ(names.names(2), "A1_patch");
    // A sub-session id is bound to its kind.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::JobmGetNumJobs, s).status(), -4);
}

TEST(OrvexdServer, RestartEndsSessionsAndKeepsServerAway) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Client admin(server.address());
    ASSERT_EQ(admin.Login("admin", "secret"), 0);
    auto jobs = admin.Jobs();
    ASSERT_EQ(admin.Call(&pb::OrvexServer::Stub::ServerRestart, admin.Ref()).status(), 0);
    // After the restart, both the old sub-session and the old connection answer -4.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::JobmGetNumJobs, jobs).status(), -4);
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::ServerGetInfo, admin.Ref()).status(), -4);
    Client again(server.address());
    // A logon during the restart answers -6, and one succeeds again once restartSeconds (0.3 s)
    // has passed.
    EXPECT_EQ(again.Login("admin", "secret"), -6);
    EXPECT_TRUE(Eventually([&] { return again.Login("admin", "secret") == 0; }));
}

TEST(OrvexdServer, WithoutUserAuthenticationAnyoneActs) {
    OrvexdProcess server(R"({"userAuthentication": false, "logicalPrinters": [{"name": "P"}]})");
    ASSERT_TRUE(server.running());
    Client guest(server.address());
    // With authentication off, any name and password log on.
    ASSERT_EQ(guest.Login("whoever", ""), 0);
    pb::AuthIdRequest who;
    who.set_token(guest.token);
    who.set_user("whoever");
    // Looking up an auth id answers -100 when there is no user authentication.
    EXPECT_EQ(guest.Call(&pb::OrvexServer::Stub::AuthGetAuthIdEx, who).status(), -100);
    // The guest can also download and commit.
    EXPECT_EQ(guest.Download("P", "9-ZZZ", 1, 10, 1).endStatus, 0);
}

// Without logging on ----------------------------------------------------------------

TEST(OrvexdUnauthenticated, JournalKeepsNothingOfUnknownCallersAndCutsLongTexts) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Client admin(server.address());
    ASSERT_EQ(admin.Login("admin", "secret"), 0);
    auto jobs = admin.Jobs();
    pb::SubSessionRef forged;
    // A 4096-byte token that was never issued, paired with a valid sub-session id.
    forged.set_token(std::string(4096, 't'));
    forged.set_id(jobs.id());
    pb::JobActionRequest big;
    big.set_action(2);
    // 900 job ids of 4096 bytes each make a request of about 3.6 MB.
    for (int i = 0; i < 900; ++i) {
        big.add_job_ids(std::string(4096, char('a' + i % 26)));
    }
    for (int i = 0; i < 10; ++i) {
        *big.mutable_session() = forged;
        EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::JobmPerformAction, big).status(), -4);
    }
    *big.mutable_session() = jobs;
    // The real session accepts the call, but none of the ids exists, so it answers -15.
    EXPECT_EQ(admin.Call(&pb::OrvexServer::Stub::JobmPerformAction, big).status(), -15);
    std::string status;
    EXPECT_EQ(admin.JobStatus(jobs, std::string(4096, '7'), &status), -15);

    // The refused calls: the first of each second journalled without its
    // arguments, the others counted in one record once that second is over.
    // A slow run spreads the calls over more than one second: wait for the
    // count of every window that is over.
    auto accounted = [&] {
        int n = 0;
        for (const auto& line : server.journalCalls("JOBM_performAction")) {
            n += line.value("status", 0) == -4 ? 1 : 0;
        }
        for (const auto& counted : server.journalCalls("refused calls")) {
            n += counted.value("count", 0);
        }
        return n;
    };
    // Waits until a summary exists and all ten refusals are accounted for.
    ASSERT_TRUE(Eventually(
        [&] { return !server.journalCalls("refused calls").empty() && accounted() >= 10; }));
    auto lines = server.journalCalls("JOBM_performAction");
    ASSERT_GE(lines.size(), 2u);
    int refused = 0;
    // Every line but the last is a refused call, journalled without its job list.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].contains("jobs")) << i;
        EXPECT_EQ(lines[i].value("status", 0), -4);
        ++refused;
    }
    for (const auto& counted : server.journalCalls("refused calls")) {
        // Summaries name the peer address without a port.
        EXPECT_EQ(counted.value("peer", ""), "ipv4:127.0.0.1");
        refused += counted.value("count", 0);
    }
    EXPECT_EQ(refused, 10);
    // Keeps only the last line, the accepted call from the real session.
    lines.erase(lines.begin(), lines.end() - 1);
    ASSERT_EQ(lines.size(), 1u);
    // Its job list is cut to 16 ids of 256 bytes each and marked "cut": 900 × 4096 bytes
    // requested, 16 × 256 = 4096 bytes journalled.
    EXPECT_EQ(lines[0]["jobs"].size(), 16u);
    EXPECT_EQ(lines[0]["jobs"][0].get<std::string>().size(), 256u);
    EXPECT_TRUE(lines[0].value("cut", false));
    auto got = server.journalCalls("JOBM_getJobAttribute");
    ASSERT_FALSE(got.empty());
    // A 4096-byte job id is also cut to 256 bytes in the status query's record.
    EXPECT_EQ(got.back().value("job", "").size(), 256u);
    // Despite megabytes of arguments, the journal stays under 64 KiB.
    EXPECT_LT(std::filesystem::file_size(server.stateDir() / "journal.jsonl"), 64u * 1024u);
}

TEST(OrvexdUnauthenticated, IdleConnectionsExpireAndOnePeerTakesAtMostHalf) {
    // A short idle time, unless the machine is too slow (sanitizers) to make
    // the 2,100 connections well within it: then once more with a long one.
    for (const int idleSeconds : {3, 20}) {
        std::string profile = kProfile;
        // Inserting at index 1 puts the field just after the profile's opening brace.
        profile.insert(1, R"("connectionIdleSeconds": )" + std::to_string(idleSeconds) + ", ");
        OrvexdProcess server(profile);
        ASSERT_TRUE(server.running());
        Client busy(server.address());
        ASSERT_EQ(busy.Login("admin", "secret"), 0);
        Client c(server.address());
        pb::OxrmConnect2Request key;
        key.set_protocol_version(pb::VERSION_CURRENT);
        key.set_app_key("k3y");
        const auto start = std::chrono::steady_clock::now();
        int admitted = 0, refused = 0;
        // 2100 OxrmConnect2 calls from one Client, each giving a connection that never logs on.
        for (int i = 0; i < 2100; ++i) {
            // Every 50th call uses the logged-on connection so it never goes idle.
            if (i % 50 == 0) {
                // Kept in use, however slowly a loaded machine gets through the loop.
                EXPECT_EQ(busy.Call(&pb::OrvexServer::Stub::ServerGetInfo, busy.Ref()).status(), 0);
            }
            int st = c.Call(&pb::OrvexServer::Stub::OxrmConnect2, key).status();
            (st == 0 ? admitted : refused) += 1;
            EXPECT_TRUE(st == 0 || st == -1) << st;
        }
        // With the 3 s idle time, a loop that took more than 1 s (a third of it) is run again with
        // 20 s; the 20 s run always goes on to the checks.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(idleSeconds) / 3 &&
            idleSeconds != 20) {
            continue;
        }
        // All from 127.0.0.1 and never logged on: half of the 2,048 such
        // connections may hold (the busy one logged on, and does not count).
        EXPECT_EQ(admitted, 1024);
        EXPECT_EQ(refused, 1076);
        // A logon is never refused for room held by connections that never did.
        Client admin(server.address());
        EXPECT_EQ(admin.Login("admin", "secret"), 0);
        // A connection in use stays; the idle ones go after their time (not
        // before), and the peer has its share again.
        if (std::chrono::steady_clock::now() - start < std::chrono::seconds(idleSeconds) * 2 / 3) {
            EXPECT_EQ(c.Call(&pb::OrvexServer::Stub::OxrmConnect2, key).status(), -1);
        }
        int again = -1;
        // Allows three idle times plus 10 s for the idle connections to expire.
        const auto deadline = start + std::chrono::seconds(3 * idleSeconds + 10);
        while (again != 0 && std::chrono::steady_clock::now() < deadline) {
            // Each round keeps the busy connection alive and tries again until the peer is
            // admitted.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(busy.Call(&pb::OrvexServer::Stub::ServerGetInfo, busy.Ref()).status(), 0);
            again = c.Call(&pb::OrvexServer::Stub::OxrmConnect2, key).status();
        }
        EXPECT_EQ(again, 0);
        // Returns after a completed run, so the 20 s run only happens when the 3 s one was too
        // slow.
        return;
    }
}

TEST(OrvexdUnauthenticated, DownloadWithoutItsOpenIsEndedInTime) {
    std::string profile = kProfile;
    // The server ends a stream that sends no open within half a second.
    profile.insert(1, R"("downloadOpenSeconds": 0.5, )");
    OrvexdProcess server(profile);
    ASSERT_TRUE(server.running());
    Client c(server.address());
    grpc::ClientContext ctx;
    auto stream = c.Start(&ctx, /*open=*/false);
    pb::DownloadServerMessage rep;
    // Nothing is sent, and the read fails because the server ends the call.
    EXPECT_FALSE(stream->Read(&rep));
    // Ended by the server, long before the client's own deadline.
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
    std::vector<nlohmann::json> lines;
    ASSERT_TRUE(Eventually([&] {
        lines = server.journalCalls("DL_openSession");
        return !lines.empty();
    }));
    ASSERT_EQ(lines.size(), 1u);
    // The missing open is journalled once as DL_openSession, with the error text and -10.
    EXPECT_EQ(lines[0].value("error", ""), "no open in time");
    EXPECT_EQ(lines[0].value("status", 0), -10);
}

TEST(OrvexdServer, DeliveringKeepsItsConnectionAndSilenceEndsTheDownload) {
    std::string profile = kProfile;
    // Connections idle out after 4 s.
    profile.insert(1, R"("connectionIdleSeconds": 4, )");
    OrvexdProcess server(profile);
    ASSERT_TRUE(server.running());

    // A download that takes two and a half idle times, a block every 250 ms,
    // on a connection that makes no other call meanwhile.
    Client busy(server.address());
    ASSERT_EQ(busy.Login("admin", "secret"), 0);
    grpc::Status delivered;
    pb::DownloadServerMessage answer;
    // 40 blocks, 250 ms apart, take 10 s, two and a half idle times, with no other call on the
    // connection meanwhile.
    std::thread delivering([&] {
        grpc::ClientContext ctx;
        auto stream = busy.Start(&ctx, /*open=*/true);
        pb::DownloadClientMessage msg;
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(250ms);
            msg.set_data(std::string(1000, 'd'));
            EXPECT_TRUE(stream->Write(msg)) << i;
        }
        msg.mutable_end()->set_commit(true);
        EXPECT_TRUE(stream->Write(msg) && stream->Read(&answer));
        stream->WritesDone();
        delivered = stream->Finish();
        // Its connection is still there.
        EXPECT_EQ(busy.Call(&pb::OrvexServer::Stub::ServerGetInfo, busy.Ref()).status(), 0);
    });

    // One that goes silent after its open is ended, its job discarded.
    Client silent(server.address());
    ASSERT_EQ(silent.Login("admin", "secret"), 0);
    grpc::ClientContext ctx;
    // Opens a download and then sends nothing; the server cancels it for idleness, so the read
    // fails.
    auto stream = silent.Start(&ctx, /*open=*/true);
    pb::DownloadServerMessage rep;
    EXPECT_FALSE(stream->Read(&rep));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);

    delivering.join();
    EXPECT_TRUE(delivered.ok()) << delivered.error_message();
    EXPECT_EQ(answer.status(), 0);
    // 40 blocks of 1000 bytes, all received.
    EXPECT_EQ(answer.bytes(), 40u * 1000u);
    // The silent download is journalled as DL_cancel with reason "idle".
    EXPECT_TRUE(Eventually([&] {
        auto lines = server.journalCalls("DL_cancel");
        return !lines.empty() && lines.back().value("reason", "") == "idle";
    }));
}

TEST(OrvexdUnauthenticated, SubSessionsPerConnectionAreCapped) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    // A connection by the application key alone holds a few (of the one
    // family it may open, the logon's); one that logged on, 64.
    for (const bool logOn : {false, true}) {
        SCOPED_TRACE(logOn ? "logged on" : "never logged on");
        // The caps are 4 sub-sessions without a logon and 64 with one.
        const size_t cap = logOn ? 64 : 4;
        Client c(server.address());
        if (logOn) {
            ASSERT_EQ(c.Login("admin", "secret"), 0);
        } else {
            pb::OxrmConnect2Request key;
            key.set_protocol_version(pb::VERSION_CURRENT);
            key.set_app_key("k3y");
            auto rep = c.Call(&pb::OrvexServer::Stub::OxrmConnect2, key);
            ASSERT_EQ(rep.status(), 0);
            c.token = rep.token();
        }
        // A connection made by key may only open Auth sub-sessions, so that is the family counted
        // without a logon.
        const auto open = logOn ? &pb::OrvexServer::Stub::JobmOpenSession
                                : &pb::OrvexServer::Stub::AuthOpenSession;
        const auto close = logOn ? &pb::OrvexServer::Stub::JobmCloseSession
                                 : &pb::OrvexServer::Stub::AuthCloseSession;
        std::vector<uint64_t> ids;
        size_t refused = 0;
        // Of 100 attempts, exactly cap succeed and the rest are refused.
        for (int i = 0; i < 100; ++i) {
            auto s = c.Call(open, c.Ref());
            if (s.status() == 0) {
                ids.push_back(s.id());
            } else {
                ++refused;
            }
        }
        EXPECT_EQ(ids.size(), cap);
        EXPECT_EQ(refused, 100 - cap);
        pb::SubSessionRef one;
        one.set_token(c.token);
        one.set_id(ids.front());
        // Closing one sub-session frees exactly one slot: the next open succeeds and the one after
        // it is refused with -1.
        EXPECT_EQ(c.Call(close, one).status(), 0);
        EXPECT_EQ(c.Call(open, c.Ref()).status(), 0);
        EXPECT_EQ(c.Call(open, c.Ref()).status(), -1);
    }
}

TEST(OrvexdUnauthenticated, JobListReplyIsBoundedBeforeItIsBuilt) {
    nlohmann::json profile = nlohmann::json::parse(kProfile);
    // The profile gets 300 jobs, ids 1 to 300, all on A1_print.
    for (int i = 1; i <= 300; ++i) {
        profile["jobs"].push_back({{"id", std::to_string(i)}, {"queue", "A1_print"}});
    }
    OrvexdProcess server(profile.dump());
    ASSERT_TRUE(server.running());
    // Never logged on: no job list at all. Logged on, if only as an operator:
    // bounded.
    Client stranger(server.address());
    pb::OxrmConnect2Request key;
    key.set_protocol_version(pb::VERSION_CURRENT);
    key.set_app_key("k3y");
    stranger.token = stranger.Call(&pb::OrvexServer::Stub::OxrmConnect2, key).token();
    // A connection made by key but never logged on cannot even open a jobs sub-session.
    EXPECT_EQ(stranger.Call(&pb::OrvexServer::Stub::JobmOpenSession, stranger.Ref()).status(), -2);
    Client c(server.address());
    ASSERT_EQ(c.Login("jane", "pw"), 0);
    auto jobs = c.Jobs();
    struct Case {
        int attributes;
        size_t nameBytes;
        int status;
        int listed;
    };
    // Case one: 64 selected names of 4000 bytes are refused with -1, listing no jobs. Case two: a
    // single "status" lists all 300. Case three: 64 names of 200 bytes still list all 300.
    for (const Case k : {Case{64, 4000, -1, 0}, Case{1, 6, 0, 300}, Case{64, 200, 0, 300}}) {
        pb::JobListRequest req;
        *req.mutable_session() = jobs;
        // max_jobs is far above 300, so only the size bound can limit the reply.
        req.set_max_jobs(10000);
        for (int i = 0; i < k.attributes; ++i) {
            // In the 6-byte case the only selected attribute is "status" itself.
            req.add_selected_attributes(i == 0 && k.nameBytes == 6 ? std::string("status")
                                                                   : std::string(k.nameBytes, 'n'));
        }
        auto rep = c.Call(&pb::OrvexServer::Stub::JobmGetJobList, req);
        EXPECT_EQ(rep.status(), k.status) << k.nameBytes;
        EXPECT_EQ(rep.jobs_size(), k.listed) << k.nameBytes;
    }
}

TEST(OrvexdUnauthenticated, FailedLogonsAreSlowedPerUser) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    Client c(server.address());
    // Five failed logons switch on the slowdown for this user.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(c.Login("admin", "guess"), -2);
    }
    // From now on one check a second for this user: three guesses take two seconds.
    auto start = std::chrono::steady_clock::now();
    // At one check a second, three guesses take at least two seconds; 1900 ms leaves room for
    // timer slack.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.Login("admin", "guess"), -2);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    // Others are not held up by it, and the right password still works.
    EXPECT_EQ(c.Login("jane", "pw"), 0);
    // Right after the throttled guesses, the right password for the same user still succeeds.
    EXPECT_EQ(c.Login("admin", "secret"), 0);

    // Guessing from many threads at once checks at most about one a second.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(c.Login("admin", "guess"), -2);
    }
    // Records the current count of INIT_connect lines, so only the lines from the concurrent
    // guessing are examined.
    const size_t before = server.journalCalls("INIT_connect").size();
    std::vector<std::thread> guessers;
    guessers.reserve(8);
    for (int t = 0; t < 8; ++t) {
        // Eight threads, each with its own Client and connection, guess for 2 s.
        guessers.emplace_back([&] {
            Client g(server.address());
            auto until = std::chrono::steady_clock::now() + 2s;
            while (std::chrono::steady_clock::now() < until) {
                g.Login("admin", "guess");
            }
        });
    }
    for (auto& g : guessers) {
        g.join();
    }
    auto lines = server.journalCalls("INIT_connect");
    size_t checked = 0, refused = 0;
    // Every new record is -2; a "throttled" one was refused without checking the password, the
    // others were checked.
    for (size_t i = before; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].value("status", 0), -2);
        (lines[i].value("throttled", false) ? refused : checked) += 1;
    }
    EXPECT_LE(checked, 8u);  // 2 s of guessing, a check a second, plus the queue
    EXPECT_GT(refused, 0u);
}

}  // namespace
