// Answers that orvexd never gives: another protocol version, more jobs than
// asked, over-long ids, tokens and reads, a commit that lost bytes, download
// answers nobody asked for. A small server of the test's own stands in, since
// the real one behaves.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/orvex.grpc.pb.h"
#include "quorvel/quorvel.h"

namespace {

namespace pb = orvex::protocol;

class HostileService final : public pb::OrvexServer::Service {
public:
    grpc::Status OxrmConnect2(grpc::ServerContext*, const pb::OxrmConnect2Request* request,
                              pb::ConnectReply* reply) override {
        reply->set_protocol_version(request->app_key() == "future" ? pb::VERSION_CURRENT + 1
                                                                   : pb::VERSION_CURRENT);
        reply->set_token(request->app_key() == "long" ? std::string(4097, 't') : "t");
        return grpc::Status::OK;
    }
    grpc::Status JobmOpenSession(grpc::ServerContext*, const pb::ConnectionRef*,
                                 pb::SubSessionReply* reply) override {
        reply->set_id(1);
        return grpc::Status::OK;
    }
    grpc::Status JobmGetJobList(grpc::ServerContext*, const pb::JobListRequest* request,
                                pb::JobListReply* reply) override {
        for (int i = 0; i < request->max_jobs() + 3; ++i) {
            pb::JobEntry* job = reply->add_jobs();
            job->set_job_id(std::string(200, static_cast<char>('a' + i)));
            job->set_has_attributes(true);
            pb::Attribute* status = job->add_attributes();
            status->set_name("status");
            status->set_has_value(true);
            status->set_value("ripping");
        }
        return grpc::Status::OK;
    }
    grpc::Status FtOpenSession(grpc::ServerContext*, const pb::ConnectionRef*,
                               pb::SubSessionReply* reply) override {
        reply->set_id(2);
        return grpc::Status::OK;
    }
    grpc::Status FtGetFileLength(grpc::ServerContext*, const pb::FilePathRequest*,
                                 pb::FileLengthReply* reply) override {
        reply->set_length(int64_t{1} << 40);
        return grpc::Status::OK;
    }
    grpc::Status FtRead(grpc::ServerContext*, const pb::FileReadRequest* request,
                        pb::FileReadReply* reply) override {
        reply->set_data(std::string(request->max_length() + 10, 'z'));
        return grpc::Status::OK;
    }
    // By queue: "long" answers a job id too long; "extra-open" follows the
    // open's answer with another one at once; "extra-end" answers the end
    // rightly and then sends one more message, holding the stream open (at
    // most 5 s, half the time the client used to wait for its status) until
    // the client cancels. "old" acknowledges nothing and counts the commit
    // rightly, as servers before acknowledgements did; "ack-unasked"
    // acknowledges without having said so in the open's answer;
    // "ack-beyond" says so and acknowledges a byte more than it got. Else
    // the commit's byte count is one short.
    grpc::Status Download(grpc::ServerContext* context,
                          grpc::ServerReaderWriter<pb::DownloadServerMessage,
                                                   pb::DownloadClientMessage>* stream) override {
        pb::DownloadClientMessage message;
        pb::DownloadServerMessage reply;
        if (!stream->Read(&message)) {
            return grpc::Status::OK;
        }
        const std::string queue = message.open().queue();
        reply.set_job_id(queue == "long" ? std::string(300, 'j') : "J1");
        reply.set_acknowledging(queue == "ack-beyond" && message.open().acknowledge());
        stream->Write(reply);
        if (queue == "extra-open") {
            reply.set_job_id("J2");
            stream->Write(reply);
        }
        uint64_t bytes = 0;
        while (stream->Read(&message)) {
            bytes += message.data().size();
            for (const std::string& block : message.blocks().block()) {
                bytes += block.size();
            }
            if (queue.rfind("ack-", 0) == 0 && !message.has_end()) {
                pb::DownloadServerMessage ack;
                ack.set_acknowledgement(true);
                ack.set_bytes(queue == "ack-beyond" ? bytes + 1 : bytes);
                stream->Write(ack);
            }
            if (message.has_end()) {
                pb::DownloadServerMessage end;
                const bool right = queue.rfind("extra", 0) == 0 || queue == "old";
                end.set_bytes(right ? bytes : bytes - 1);
                stream->Write(end);
                if (queue == "extra-end") {
                    stream->Write(end);
                    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (!context->IsCancelled() && std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    extraCancelled = context->IsCancelled();
                }
                break;
            }
        }
        return grpc::Status::OK;
    }

    std::atomic<bool> extraCancelled{false};
};

class QuorvelHostile : public ::testing::Test {
protected:
    void SetUp() override {
        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        ASSERT_TRUE(server_ && port > 0);
        host_ = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(OXRM_connect2(host_.c_str(), "a", "a", "k", -1, 1, &c_, 0), 0);
    }
    void TearDown() override {
        quorvel_unload();
        if (server_) {
            server_->Shutdown();
        }
    }

    HostileService service_;
    std::unique_ptr<grpc::Server> server_;
    std::string host_;
    QuorvelConnection c_ = nullptr;
};

TEST_F(QuorvelHostile, AnotherProtocolVersionIsRefused) {
    QuorvelConnection c = nullptr;
    EXPECT_EQ(OXRM_connect2(host_.c_str(), "a", "a", "future", -1, 1, &c, 0),
              QUORVEL_PROTOCOL_MISMATCH);
    EXPECT_EQ(c, nullptr);
}

TEST_F(QuorvelHostile, OverlongTokenFailsTheConnect) {
    QuorvelConnection c = nullptr;
    EXPECT_EQ(OXRM_connect2(host_.c_str(), "a", "a", "long", -1, 1, &c, 0), QUORVEL_FAILURE);
    EXPECT_EQ(c, nullptr);
}

TEST_F(QuorvelHostile, JobListKeepsToTheCallersBuffers) {
    QuorvelSession j;
    ASSERT_EQ(JOBM_openSession(c_, &j, 0), 0);
    // Two 64-byte id buffers in a larger area, to see that nothing beyond is written.
    std::vector<char> area(4 * 64, '#');
    char* ids[] = {area.data(), area.data() + 64};
    QuorvelAttributes** sets = nullptr;
    int n = 2;
    ASSERT_EQ(JOBM_getJobListWithSelectedAttributes(&j, 0, 5, ids, nullptr, &sets, &n, 0), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::string(ids[0]), std::string(63, 'a'));
    EXPECT_EQ(std::string(ids[1]), std::string(63, 'b'));
    EXPECT_EQ(std::string(area.data() + 128, 128), std::string(128, '#'));
    for (int i = 0; i < n; ++i) {
        ASSERT_NE(sets[i], nullptr);
        EXPECT_STREQ(sets[i]->values[0], "ripping");
        freeQuorvelAttributes(sets[i]);
    }
    quorvel_free(sets);
}

TEST_F(QuorvelHostile, OverlongFileAnswersAreFailures) {
    QuorvelSession f;
    ASSERT_EQ(FT_openSession(c_, &f, 0), 0);
    int length = 0;
    EXPECT_EQ(FT_getFileLength(&f, "/x", &length, 0), QUORVEL_FAILURE);
    std::vector<char> buffer(32, '#');
    length = 16;
    EXPECT_EQ(FT_read(&f, "/x", buffer.data(), 0, &length, 0), QUORVEL_FAILURE);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(std::string(buffer.data() + 16, 16), std::string(16, '#'));
}

TEST_F(QuorvelHostile, DownloadAnswersAreChecked) {
    QuorvelSession d;
    // A job id that does not fit the caller's 128-byte buffer.
    EXPECT_EQ(DL_openSession(c_, "long", "1-A", "u", &d, 0), QUORVEL_FAILURE);
    EXPECT_EQ(DL_writeBuffer(&d, "x", 1, 0), QUORVEL_NOT_CONNECTED);
    // A commit that reports fewer bytes than were sent.
    ASSERT_EQ(DL_openSession(c_, "q", "1-A", "u", &d, 0), 0);
    char id[QUORVEL_JOB_ID_SIZE];
    ASSERT_EQ(DL_getJobID(&d, id, 0), 0);
    EXPECT_STREQ(id, "J1");
    ASSERT_EQ(DL_writeBuffer(&d, "abcdef", 6, 0), 0);
    EXPECT_EQ(DL_closeSession(&d, 0), QUORVEL_FAILURE);
}

// A server that does not acknowledge (an older one) still delivers, with
// nothing acknowledged before the commit; acknowledgements that were not
// agreed or go beyond the bytes sent break the protocol.
TEST_F(QuorvelHostile, DownloadAcknowledgementsAreChecked) {
    struct Case {
        const char* queue;
        bool flushFails;  // else the flush has nothing to wait for
        int closed;
    };
    const Case cases[] = {
        {"old", false, QUORVEL_OK},
        {"ack-unasked", false, QUORVEL_FAILURE},
        {"ack-beyond", true, QUORVEL_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue);
        QuorvelSession d;
        ASSERT_EQ(DL_openSession(c_, c.queue, "1-A", "u", &d, 0), 0);
        ASSERT_EQ(DL_writeBuffer(&d, "abcdef", 6, 0), 0);
        const int flushed = DL_flush(&d, 0);
        if (c.flushFails) {
            EXPECT_EQ(flushed, QUORVEL_FAILURE);
        } else if (c.closed == QUORVEL_OK) {
            EXPECT_EQ(flushed, QUORVEL_OK);
        }
        uint64_t acknowledged = 1;
        EXPECT_EQ(DL_getBytesAcknowledged(&d, &acknowledged, 0), 0);
        EXPECT_EQ(acknowledged, 0u);
        EXPECT_EQ(DL_closeSession(&d, 0), c.closed);
    }
}

// A message after the end's answer breaks the protocol: the close fails at
// once and the stream is cancelled, rather than waiting for a server that
// keeps it open (or taking the extra message for the answer).
TEST_F(QuorvelHostile, DownloadMessageAfterTheEndsAnswerFailsAtOnce) {
    for (bool commit : {true, false}) {
        service_.extraCancelled = false;
        QuorvelSession d;
        ASSERT_EQ(DL_openSession(c_, "extra-end", "1-A", "u", &d, 0), 0);
        ASSERT_EQ(DL_writeBuffer(&d, "abcdef", 6, 0), 0);
        EXPECT_EQ(commit ? DL_closeSession(&d, 0) : DL_cancel(&d, 0), QUORVEL_FAILURE) << commit;
        // The server saw the cancel before it gave up holding the stream.
        for (int i = 0; i < 500 && !service_.extraCancelled; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(service_.extraCancelled) << commit;
    }
}

// A second message right after the open's answer is not a refusal the client
// asked for: the download fails, and the job is never the second message's.
TEST_F(QuorvelHostile, DownloadMessageAfterTheOpensAnswerFails) {
    for (int round = 0; round < 20; ++round) {
        QuorvelSession d;
        int status = DL_openSession(c_, "extra-open", "1-A", "u", &d, 0);
        if (status == QUORVEL_OK) {
            char id[QUORVEL_JOB_ID_SIZE];
            ASSERT_EQ(DL_getJobID(&d, id, 0), 0);
            EXPECT_STREQ(id, "J1");
            status = DL_writeBuffer(&d, "abcdef", 6, 0);
            int closed = DL_closeSession(&d, 0);
            if (status == QUORVEL_OK) {
                status = closed;
            }
        }
        EXPECT_EQ(status, QUORVEL_FAILURE) << round;
    }
}

}  // namespace
