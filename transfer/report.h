// The JSON report of a silent run (-report FILE): what the run learned and
// did, written at its end whether it succeeded or not. The schema is
// doc/report.schema.json; the report never holds the password.
//
// The entry point records what it knows stage by stage; during the transfer
// the report watches the delivery engine as one more observer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "transfer/delivery.h"

namespace transfer {

// Where a silent run ended; with the exit code it gives the exit's meaning.
enum class RunStage { CommandLine, Package, Connection, Check, Delivery };

// The report's "error" of a failed patch: the step it failed at.
const char* ErrorName(const PatchOutcome& outcome);

// Why a silent run stopped before sending anything, in one line for a
// person: the connection's or the server check's cause, else every refused
// patch with its reason; empty when nothing was refused.
std::string ExplainStop(const core::PatchContext& context);

class RunReport : public DeliveryObserver {
public:
    // version: the program's; the run's start time is taken now.
    explicit RunReport(std::string version);

    // Mode, host, user and restart action, as the command line left them;
    // dryRun: the run only checks (-dryrun).
    void RecordCommandLine(const core::PatchContext& context, bool dryRun);
    // The package's signature: status "verified", "unsigned", "not-checked"
    // (no keyring) or "invalid"; the signer's subject and issuer; why a
    // package was refused.
    void RecordSignature(std::string status, std::string signer, std::string issuer,
                         std::string reason);
    // Every patch of the package, in package order.
    void RecordCatalogue(const core::PatchContext& context);
    // The server facts as gathered at logon.
    void RecordServer(const core::ServerSession& session);
    // The compatibility check's verdict on every patch.
    void RecordVerdicts(const core::PatchContext& context);
    // Why the run stopped before the transfer, when it did (exit.detail).
    void RecordStopReason(const core::Refusal& reason);
    // The end of the run; the end time is taken now.
    void RecordExit(RunStage stage, int code);
    // Why the log could not be opened or stopped being written; empty: none.
    void RecordLogProblem(std::string problem) { logProblem_ = std::move(problem); }

    // The report as JSON text; empty when it cannot be made.
    std::string ToJson() const;
    // Writes the report to a temporary file beside path, then renames it over
    // path, so a reader sees the whole report or none. false with a reason
    // when it could not be written.
    bool Write(const std::string& path, std::string& error) const;

    int exitCode() const { return exitCode_; }
    const std::string& exitMeaning() const { return exitMeaning_; }

    // DeliveryObserver
    bool WantsPayloadHash() override { return true; }
    void OnStep(const core::PatchRecord& record, DeliveryStep step) override;
    void OnPatchDone(const core::PatchRecord& record, const PatchOutcome& outcome) override;
    void OnInstallChecked(const core::PatchRecord& record, std::optional<bool> installed,
                          core::Status status) override;
    void OnRestart(core::ServerAction action, bool accepted) override;
    void OnPatchChecked(const core::PatchRecord& record, const PatchOutcome& outcome) override;

private:
    struct Patch {
        std::string id;
        std::string file;
        std::optional<uint64_t> size;
        bool encrypted = false;
        std::string expectedSha256;
        std::string verdict;  // empty: not judged
        std::vector<std::string> missing;
        core::Refusal reason;
        bool toSend = false;  // on the download list
        bool attempted = false;
        bool sent = false;
        std::string queue;
        std::string jobId;
        uint64_t bytesSent = 0;
        std::string sha256;
        std::optional<int> result;
        std::string error;  // empty: none
        std::optional<double> seconds;
        std::optional<bool> installed;
    };
    struct Server {
        std::string name, system, device, codeBase, productText;
        std::vector<std::string> installedPatches;
        std::vector<std::string> queues;
    };

    struct Signature {
        std::string status = "not-checked";
        std::string signer, issuer, reason;
    };

    Patch* Find(const core::PatchRecord& record);
    // The size a delivery or a dry run found; none when the file did not open.
    static void RecordSize(Patch& patch, const PatchOutcome& outcome);
    std::string Meaning(RunStage stage, int code) const;

    std::string version_;
    int64_t started_ = 0;  // seconds since the epoch
    int64_t ended_ = 0;
    bool dryRun_ = false;
    std::string host_;
    std::string user_;
    core::ServerAction action_ = core::ServerAction::NoAction;
    bool restarted_ = false;
    Signature signature_;
    std::optional<Server> server_;
    std::vector<Patch> patches_;
    std::map<const core::PatchRecord*, size_t> byRecord_;
    core::Refusal stopReason_;
    int exitCode_ = 1;
    std::string exitMeaning_ = "failed";
    std::string logProblem_;
};

}  // namespace transfer
