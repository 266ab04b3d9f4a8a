// Every RPC of orvex.proto has its authorization decision (orvexd/access.h)
// and its op in the handler fuzz harness (fuzz/orvexd_handlers_input.h), and
// a real orvexd refuses each call to whom the decision leaves out.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "fuzz/orvexd_handlers_input.h"
#include "orvexd/access.h"
#include "protocol/orvex.grpc.pb.h"
#include "tests/support/orvexd_fixture.h"

namespace {

namespace gp = google::protobuf;
namespace pb = orvex::protocol;
using namespace std::chrono_literals;
using orvexd::Access;

const gp::ServiceDescriptor& OrvexService() {
    const gp::ServiceDescriptor* service = gp::DescriptorPool::generated_pool()->FindServiceByName(
        pb::OrvexServer::service_full_name());
    EXPECT_NE(service, nullptr);
    return *service;
}

bool HasFuzzOp(const std::string& rpc) {
    return std::any_of(orvexd_fuzz::kOps.begin(), orvexd_fuzz::kOps.end(),
                       [&](const orvexd_fuzz::OpInfo& op) { return op.rpc == rpc; });
}

TEST(RpcTable, EveryRpcHasAnAuthorizationAndAFuzzOp) {
    const gp::ServiceDescriptor& service = OrvexService();
    for (int i = 0; i < service.method_count(); ++i) {
        const std::string& rpc = service.method(i)->name();
        EXPECT_NE(orvexd::AccessOfRpc(rpc), nullptr)
            << rpc << ": no authorization decision in orvexd/access.h (kCallAccess)";
        EXPECT_TRUE(HasFuzzOp(rpc))
            << rpc << ": no op in fuzz/orvexd_handlers_input.h (kOps; a new one goes at the end)";
    }
    // And neither table names an RPC that is gone.
    for (const orvexd::CallAccess& entry : orvexd::kCallAccess) {
        EXPECT_NE(service.FindMethodByName(std::string(entry.rpc)), nullptr) << entry.rpc;
    }
    for (const orvexd_fuzz::OpInfo& op : orvexd_fuzz::kOps) {
        EXPECT_TRUE(op.rpc.empty() || service.FindMethodByName(std::string(op.rpc)) != nullptr)
            << op.rpc;
    }
}

const char* kProfile = R"({
  "applicationKey": "k3y",
  "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]},
            {"name": "jane", "password": "pw", "groups": ["Operators"]}],
  "logicalPrinters": [{"name": "A1_print"}],
  "jobs": [{"id": "17", "queue": "A1_print"}]
})";

// Calls any unary RPC by name, its request made by reflection: the
// connection's token, or the sub-session, filled in; everything else empty.
class AnyCaller {
public:
    explicit AnyCaller(const std::string& address)
        : channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
          stub_(pb::OrvexServer::NewStub(channel_)),
          generic_(channel_) {}

    int Connect2() {
        pb::OxrmConnect2Request req;
        req.set_protocol_version(pb::VERSION_CURRENT);
        req.set_app_key("k3y");
        pb::ConnectReply rep;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        EXPECT_TRUE(stub_->OxrmConnect2(&ctx, req, &rep).ok());
        token_ = rep.token();
        return rep.status();
    }
    int Logon(const std::string& user, const std::string& password) {
        pb::InitConnectRequest req;
        req.set_protocol_version(pb::VERSION_CURRENT);
        req.set_user(user);
        req.set_password(password);
        pb::ConnectReply rep;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        EXPECT_TRUE(stub_->InitConnect(&ctx, req, &rep).ok());
        token_ = rep.token();
        return rep.status();
    }

    struct Answer {
        int status = -1000;
        uint64_t id = 0;  // a sub-session's open: its id
    };
    // session: the sub-session id the call names, if any.
    Answer Call(const gp::MethodDescriptor& method, uint64_t session = 0) {
        const gp::Message* prototype =
            gp::MessageFactory::generated_factory()->GetPrototype(method.input_type());
        std::unique_ptr<gp::Message> request(prototype->New());
        Fill(request.get(), session);
        const std::string bytes = request->SerializeAsString();
        grpc::Slice slice(bytes);
        const grpc::ByteBuffer out(&slice, 1);
        grpc::ByteBuffer in;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        std::promise<grpc::Status> done;
        generic_.UnaryCall(&ctx, "/" + method.service()->full_name() + "/" + method.name(),
                           grpc::StubOptions(), &out, &in,
                           [&](const grpc::Status& status) { done.set_value(status); });
        const grpc::Status status = done.get_future().get();
        EXPECT_TRUE(status.ok()) << method.name() << ": " << status.error_message();
        std::vector<grpc::Slice> slices;
        std::string reply;
        if (status.ok() && in.Dump(&slices).ok()) {
            for (const grpc::Slice& s : slices) {
                reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
            }
        }
        std::unique_ptr<gp::Message> answer(
            gp::MessageFactory::generated_factory()->GetPrototype(method.output_type())->New());
        EXPECT_TRUE(answer->ParseFromString(reply)) << method.name();
        Answer result;
        const gp::Reflection* r = answer->GetReflection();
        if (const gp::FieldDescriptor* f = answer->GetDescriptor()->FindFieldByName("status")) {
            result.status = r->GetInt32(*answer, f);
        }
        if (const gp::FieldDescriptor* f = answer->GetDescriptor()->FindFieldByName("id")) {
            result.id = r->GetUInt64(*answer, f);
        }
        return result;
    }

    // Opens a download as the connection; the open's status.
    int OpenDownload() {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        auto stream = stub_->Download(&ctx);
        pb::DownloadClientMessage open;
        open.mutable_open()->set_token(token_);
        open.mutable_open()->set_queue("A1_print");
        open.mutable_open()->set_document_name("9-ZZZ");
        pb::DownloadServerMessage answer;
        const int status = stream->Write(open) && stream->Read(&answer) ? answer.status() : -1000;
        ctx.TryCancel();
        static_cast<void>(stream->Finish());  // cancelled by us
        return status;
    }

private:
    void FillRef(gp::Message* ref, uint64_t session) const {
        const gp::Reflection* r = ref->GetReflection();
        r->SetString(ref, ref->GetDescriptor()->FindFieldByName("token"), token_);
        if (const gp::FieldDescriptor* id = ref->GetDescriptor()->FindFieldByName("id")) {
            r->SetUInt64(ref, id, session);
        }
    }
    void Fill(gp::Message* request, uint64_t session) const {
        // A SubSessionRef, a request holding one, or one naming the connection.
        const gp::Descriptor* type = request->GetDescriptor();
        if (const gp::FieldDescriptor* ref = type->FindFieldByName("session")) {
            FillRef(request->GetReflection()->MutableMessage(request, ref), session);
        } else if (type->FindFieldByName("token") != nullptr) {
            FillRef(request, session);
        }
    }

    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<pb::OrvexServer::Stub> stub_;
    grpc::GenericStub generic_;
    std::string token_;
};

// A call on a sub-session names one of its family: opened first by the same
// connection (AuthList -> AuthOpenSession).
std::string FamilyOpen(const gp::MethodDescriptor& method) {
    if (method.input_type()->FindFieldByName("session") == nullptr &&
        method.input_type()->full_name() != pb::SubSessionRef::descriptor()->full_name()) {
        return "";
    }
    const std::string& name = method.name();
    const auto cut =
        std::find_if(name.begin() + 1, name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return std::string(name.begin(), cut) + "OpenSession";
}

TEST(RpcTable, TheServerRefusesWhomTheTableLeavesOut) {
    OrvexdProcess server(kProfile);
    ASSERT_TRUE(server.running());
    const gp::ServiceDescriptor& service = OrvexService();
    AnyCaller stranger(server.address());  // the application key, never logged on
    ASSERT_EQ(stranger.Connect2(), 0);
    AnyCaller jane(server.address());  // logged on, no administrator
    ASSERT_EQ(jane.Logon("jane", "pw"), 0);
    for (const orvexd::CallAccess& entry : orvexd::kCallAccess) {
        if (entry.access == Access::kNone) {
            continue;  // the connects, the logon and the disconnects: their own tests
        }
        SCOPED_TRACE(std::string(entry.rpc));
        if (entry.rpc == "Download") {
            EXPECT_EQ(stranger.OpenDownload(), -2);
            EXPECT_EQ(jane.OpenDownload(), -2);
            continue;
        }
        const gp::MethodDescriptor* method = service.FindMethodByName(std::string(entry.rpc));
        ASSERT_NE(method, nullptr);
        const std::string open = FamilyOpen(*method);
        const gp::MethodDescriptor* opener =
            open.empty() ? nullptr : service.FindMethodByName(open);
        if (opener == nullptr) {
            // On the connection itself: refused to the stranger before anything else.
            EXPECT_EQ(stranger.Call(*method).status, -2);
        } else {
            // On a sub-session: the stranger cannot even open its family.
            EXPECT_EQ(stranger.Call(*opener).status, -2);
        }
        uint64_t session = 0;
        if (opener != nullptr) {
            const AnyCaller::Answer opened = jane.Call(*opener);
            ASSERT_EQ(opened.status, 0);
            session = opened.id;
        }
        // Empty arguments may fail otherwise (no such file, job, key), never as a refusal
        // unless the call is an administrator's.
        const int status = jane.Call(*method, session).status;
        if (entry.access == Access::kAdmin) {
            EXPECT_EQ(status, -2);
        } else {
            EXPECT_NE(status, -2);
        }
    }
}

}  // namespace
