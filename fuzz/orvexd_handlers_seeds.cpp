// Writes the seed inputs of fuzz_orvexd_handlers (fuzz/corpus/orvexd_handlers):
// short sessions a client really runs against the harness's profile, so that
// the fuzzer starts past the logon and the sub-sessions.
//   orvexd_handlers_seeds DIR
// With --check it writes nothing and fails when a seed in DIR differs.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/orvexd_handlers_input.h"
#include "protocol/orvex.pb.h"

namespace {

namespace pb = orvex::protocol;
using orvexd_fuzz::Op;

// Flag value 1; for the InitConnect calls that Logon makes, the same bit asks for the current
// protocol version instead of a token.
constexpr uint8_t kToken = orvexd_fuzz::kUseToken;
// Value 1 | 2 = 3, for calls made inside an open sub-session of the op's kind.
constexpr uint8_t kTokenSession = orvexd_fuzz::kUseToken | orvexd_fuzz::kUseSession;
// Value 3 | 4 = 7, for calls that also name the last job id the server returned.
constexpr uint8_t kTokenSessionJob = kTokenSession | orvexd_fuzz::kUseJob;

// Builds one seed's bytes; every builder appends one record to bytes_ and returns *this, so a seed
// is a single chain of calls run in that order.
class Input {
public:
    // Each request must serialize to at most 65,535 bytes, because AppendCall writes its length in
    // two bytes.
    Input& Call(Op op, uint8_t flags, const google::protobuf::MessageLite& request) {
        orvexd_fuzz::AppendCall(&bytes_, op, flags, request.SerializeAsString());
        return *this;
    }
    // Calls whose request is just the connection or the sub-session.
    Input& Plain(Op op, uint8_t flags) { return Call(op, flags, pb::SubSessionRef()); }
    // The domain may be left out; the connect carries kToken, so the harness puts the protocol
    // version into the request.
    Input& Logon(std::string_view user, std::string_view password, std::string_view domain = "") {
        pb::InitConnectRequest req;
        req.set_user(std::string(user));
        req.set_password(std::string(password));
        req.set_domain(std::string(domain));
        return Call(Op::kInitConnect, kToken, req);
    }
    // Each message gets its own two-byte little-endian length inside the body, e.g. a 300-byte
    // message is preceded by 2C 01; the whole body then gets the call's length.
    Input& Download(uint8_t flags, std::initializer_list<pb::DownloadClientMessage> messages) {
        std::string body;
        for (const auto& m : messages) {
            const std::string bytes = m.SerializeAsString();
            orvexd_fuzz::AppendLength(&body, bytes.size());
            body += bytes;
        }
        orvexd_fuzz::AppendCall(&bytes_, Op::kDownload, flags, body);
        return *this;
    }
    // The milliseconds go in as four little-endian bytes, e.g. 800 = 0x320 gives 20 03 00 00; the
    // op takes no flags.
    Input& Advance(uint32_t ms) {
        std::string body;
        for (int i = 0; i < 4; ++i) {
            body.push_back(char((ms >> (8 * i)) & 0xff));
        }
        orvexd_fuzz::AppendCall(&bytes_, Op::kAdvanceClock, 0, body);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The queue and document name decide which of kProfile's faults a download meets; the user is
// always admin.
pb::DownloadClientMessage Open(std::string_view queue, std::string_view document) {
    pb::DownloadClientMessage m;
    m.mutable_open()->set_queue(std::string(queue));
    m.mutable_open()->set_document_name(std::string(document));
    m.mutable_open()->set_user("admin");
    return m;
}
pb::DownloadClientMessage Data(std::string_view data) {
    pb::DownloadClientMessage m;
    m.set_data(std::string(data));
    return m;
}
// Several blocks travel in one message, where Data sends a single chunk.
pb::DownloadClientMessage Blocks(std::initializer_list<std::string_view> blocks) {
    pb::DownloadClientMessage m;
    for (auto b : blocks) {
        m.mutable_blocks()->add_block(std::string(b));
    }
    return m;
}
pb::DownloadClientMessage End(bool commit) {
    pb::DownloadClientMessage m;
    m.mutable_end()->set_commit(commit);
    return m;
}

pb::FilePathRequest Path(std::string_view path) {
    pb::FilePathRequest req;
    req.set_path(std::string(path));
    return req;
}
// The files seed uses this to read at most 4 bytes from offset 3.
pb::FileReadRequest Read(std::string_view path, int64_t offset, int32_t max) {
    pb::FileReadRequest req;
    req.set_path(std::string(path));
    req.set_offset(offset);
    req.set_max_length(max);
    return req;
}
pb::JobAttributeRequest JobAttribute(std::string_view name, std::string_view value = "") {
    pb::JobAttributeRequest req;
    req.set_name(std::string(name));
    req.set_value(std::string(value));
    return req;
}
pb::JobActionRequest Action(int32_t action) {
    pb::JobActionRequest req;
    req.set_action(action);
    return req;
}
// Asks for up to 10 jobs, with only the named attributes selected.
pb::JobListRequest List(std::initializer_list<const char*> attributes) {
    pb::JobListRequest req;
    req.set_max_jobs(10);
    for (const char* a : attributes) {
        req.add_selected_attributes(a);
    }
    return req;
}

// The names and bytes here are the committed corpus: --check compares each one with its file in
// DIR, so any change to a call fails the check until the seeds are written again.
std::vector<std::pair<std::string, Input>> Seeds() {
    std::vector<std::pair<std::string, Input>> seeds;

    Input facts;
    pb::DictReadRequest dict;
    dict.set_dictionary("XJ7_SYSTEM");
    dict.set_key("OXRSYSVER");
    pb::DeviceInfoRequest device;
    // Lists the logical printers before and after enabling hidden ones, since kProfile hides
    // A1_patch, then calls ServerGetInfo again after the disconnect.
    facts.Logon("admin", "secret")
        .Plain(Op::kServerGetInfo, kToken)
        .Call(Op::kDevGetInfo, kToken, device)
        .Call(Op::kDictRead, kToken, dict)
        .Plain(Op::kLpOpenSession, kToken)
        .Plain(Op::kLpGetNumLogicalPrinters, kTokenSession)
        .Plain(Op::kLpEnableHiddenLogicalPrinters, kTokenSession)
        .Plain(Op::kLpGetLogicalPrinterNameList, kTokenSession)
        .Plain(Op::kLpCloseSession, kTokenSession)
        .Plain(Op::kInitDisconnect, kToken)
        .Plain(Op::kServerGetInfo, kToken);
    seeds.emplace_back("facts.bin", facts);

    Input auth;
    pb::OxrmConnect2Request connect2;
    connect2.set_app_name("fuzz");
    connect2.set_app_key("k3y");
    pb::AuthIdRequest authId;
    authId.set_user("admin");
    pb::VerifyPasswordRequest verify;
    verify.set_password("secret");
    pb::AuthListRequest group;
    group.set_group("Administrators");
    // Value 3 | 8 = 11: token, the auth sub-session and the id from AuthGetAuthIdEx.
    constexpr uint8_t kWithAuthId = kTokenSession | orvexd_fuzz::kUseAuthId;
    // The app key matches kProfile's applicationKey; the AuthGetAuthIdEx answer is what kUseAuthId
    // puts into the two calls after it.
    auth.Call(Op::kOxrmConnect2, kToken, connect2)
        .Call(Op::kAuthGetAuthIdEx, kToken, authId)
        .Call(Op::kAuthVerifyPassword, kToken | orvexd_fuzz::kUseAuthId, verify)
        .Plain(Op::kAuthOpenSession, kToken)
        .Call(Op::kAuthList, kWithAuthId, group)
        .Plain(Op::kAuthCloseSession, kTokenSession)
        .Plain(Op::kJobmOpenSession, kToken)
        .Plain(Op::kJobmGetNumJobs, kTokenSession)
        .Call(Op::kJobmGetJobList, kTokenSession, List({"status", "name"}))
        .Call(Op::kJobmGetJobAttribute, kTokenSessionJob, JobAttribute("status"));
    seeds.emplace_back("connect2_auth.bin", auth);

    Input install;
    // The 800 ms advance is more than the 0.2 + 0.5 seconds that kProfile's processing list gives
    // its stages, before the job's status is read.
    install.Logon("admin", "secret")
        .Download(kToken, {Open("A1_print", "P-1"), Data("abc"), Blocks({"d", "e"}), End(true)})
        .Plain(Op::kJobmOpenSession, kToken)
        .Advance(800)
        .Call(Op::kJobmGetJobAttribute, kTokenSessionJob, JobAttribute("status"))
        .Plain(Op::kFtOpenSession, kToken)
        .Call(Op::kFtRead, kTokenSession, Read("/not-scsi0/persist/patchInfo", 0, 100));
    seeds.emplace_back("download_install.bin", install);

    Input hold;
    // The job goes to A1_hold; it carries no document name that kProfile's faults match.
    hold.Logon("admin", "secret")
        .Download(kToken, {Open("A1_hold", "P-2"), Data("x"), End(true)})
        .Plain(Op::kJobmOpenSession, kToken)
        .Call(Op::kJobmSetJobAttribute, kTokenSessionJob,
              JobAttribute("delete when done ripping", "yes"))
        .Call(Op::kJobmPerformAction, kTokenSessionJob, Action(1))
        .Advance(1000)
        .Call(Op::kJobmGetJobList, kTokenSession, List({"status"}))
        .Call(Op::kJobmPerformAction, kTokenSessionJob, Action(2));
    seeds.emplace_back("download_hold.bin", hold);

    Input faults;
    // Document names pick kProfile's faults: dropme's first block is exactly 10 bytes, the
    // dropAfterBytes of its fault; refused and late meet write and close statuses. The other
    // streams end without commit, stop without an end, lose the client, start without an open, or
    // name an unknown queue.
    faults.Logon("admin", "secret")
        .Download(kToken, {Open("A1_patch", "dropme"), Blocks({"0123456789", "abc"})})
        .Download(kToken, {Open("A1_print", "refused"), Data("a"), End(true)})
        .Download(kToken, {Open("A1_print", "gone"), Data("a"), End(false)})
        .Download(kToken, {Open("A1_hold", "late"), Data("a"), End(true)})
        .Download(kToken, {Open("A1_print", "cut"), Data("a")})
        .Download(kToken | orvexd_fuzz::kBrokenStream, {Open("A1_print", "P-3"), Data("a")})
        .Download(kToken, {Data("no open")})
        .Download(kToken, {Open("nowhere", "P-4")});
    seeds.emplace_back("download_faults.bin", faults);

    Input files;
    // The domain is given as lab while kProfile names LAB; the length request uses a path with ..
    // segments.
    files.Logon("jane", "pw", "lab")
        .Plain(Op::kFtOpenSession, kToken)
        .Call(Op::kFtFileExists, kTokenSession, Path("/not-scsi0/persist/product.name"))
        .Call(Op::kFtGetFileLength, kTokenSession, Path("/not-scsi0/../../journal.jsonl"))
        .Call(Op::kFtOpen, kTokenSession, Path("/not-scsi0/persist/patchInfo"))
        .Call(Op::kFtRead, kTokenSession, Read("/not-scsi0/persist/product.name", 3, 4))
        .Call(Op::kFtRead, kTokenSession, Read("/not-scsi0/persist/product.name", 3, 4))
        .Call(Op::kFtRead, kTokenSession, Read("/not-scsi0/persist/product.name", 3, 4))
        .Call(Op::kFtClose, kTokenSession, Path("/not-scsi0/persist/patchInfo"))
        .Plain(Op::kFtCloseSession, kTokenSession)
        .Plain(Op::kAttrOpenSession, kToken);
    pb::AttrGetRequest attr;
    attr.set_name("PATCHFILENAME");
    // PATCHFILENAME is one of the attributes kProfile defines.
    files.Call(Op::kAttrGetDefault, kTokenSession, attr)
        .Plain(Op::kAttrCloseSession, kTokenSession);
    seeds.emplace_back("files_attributes.bin", files);

    Input restart;
    // Seven logons with a wrong password for jane come before the right one.
    for (int i = 0; i < 7; ++i) {
        restart.Logon("jane", "wrong", "LAB");
    }
    restart.Logon("jane", "pw", "LAB")
        .Plain(Op::kJobmOpenSession, kToken)
        .Call(Op::kJobmPerformAction, kTokenSession, Action(2))
        .Logon("admin", "secret")
        .Plain(Op::kServerRestart, kToken)
        .Logon("admin", "secret")
        .Advance(2500)
        .Logon("admin", "secret")
        .Plain(Op::kServerReboot, kToken);
    seeds.emplace_back("throttle_restart.bin", restart);

    return seeds;
}

// The seed as committed, or nullopt when there is none.
std::optional<std::string> ReadFile(const std::string& path) {
    // A missing or unreadable file gives nullopt, which compares unequal to every string, so
    // --check counts it as differing.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    // --check is taken only as the first of exactly two arguments; any other count, or three
    // arguments without it, prints the usage.
    const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: orvexd_handlers_seeds [--check] DIR\n");
        return 2;
    }
    // DIR is always the last argument, in both modes.
    const std::string dir = argv[argc - 1];
    int differ = 0;
    for (const auto& [name, input] : Seeds()) {
        std::string path = dir;
        path += "/";
        path += name;
        if (check) {
            // A seed that changed means an op moved (the corpus would call
            // other handlers) or a seed's calls changed without a new corpus.
            if (ReadFile(path) != input.bytes()) {
                std::fprintf(stderr,
                             "orvexd_handlers_seeds: %s is not what the seeds write now: ops keep "
                             "their numbers (fuzz/orvexd_handlers_input.h); a changed seed is "
                             "written anew with orvexd_handlers_seeds %s\n",
                             path.c_str(), dir.c_str());
                // Counts the difference and goes on, so one run reports every seed that differs.
                ++differ;
            }
            continue;
        }
        // Opening truncates an existing seed; a failed open or write shows up at the flush.
        std::ofstream out(path, std::ios::binary);
        out << input.bytes();
        if (!out.flush()) {
            std::fprintf(stderr, "orvexd_handlers_seeds: cannot write %s\n", path.c_str());
            // Stops at the first failure; seeds written before it stay in DIR.
            return 1;
        }
    }
    // Exits 0 when every seed matched or was written, 1 on any difference; a usage error gives 2.
    return differ == 0 ? 0 : 1;
}
