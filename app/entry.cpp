/*
 * Carries out one run of the program from argv to an exit code. ScanEarlyOptions settles -help and
 * -log before the log opens. The full parse then fills the context and RunOptions and overwrites
 * passwords in argv. The package's signature and catalogue are checked, and then either the wizard
 * or RunSilent runs. RunSilent goes through connection, check and delivery, and moves a shared
 * RunStage forward so that FinishReport can record where a failed run stopped.
 */
#include "app/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/package_signature.h"
#include "app/wizard_loader.h"
#include "catalogue/patch_list.h"
#include "compat/download_list.h"
#include "core/context.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/server_session.h"
#include "core/strings.h"
#include "orvex/version.h"
#include "quorvel/quorvel.h"
#include "server/connection.h"
#include "transfer/report.h"
#include "transfer/silent_download.h"

namespace app {

using catalogue::CatalogueFileNames;
using catalogue::ReadPatchInfo;
using core::CloseLog;
using core::Code;
using core::CreatePatchContext;
using core::DestroyPatchContext;
using core::kDefaultLogName;
using core::LoadString;
using core::LogProblem;
using core::LogText;
using core::Ok;
using core::OpenLog;
using core::PatchContext;
using core::Refusal;
using core::RunMode;
using core::SetContextDefaults;
using core::Status;
using core::WriteLog;
using transfer::DoDownload;
using transfer::ExplainStop;
using transfer::RunReport;
using transfer::RunStage;
using transfer::SilentSwitches;

namespace {

// Kept out of the command line, where every local user can read it.
constexpr const char* kPasswordVariable = "ORVEX_PASSWORD";

// DoServerConnection codes given before anything is learned about the server.
bool ServerFactsKnown(Status code) {
    // Only these four codes mean nothing was learned about the server; for every other code,
    // failures included, the report records the server.
    return code != Status::NoConnection && code != Status::AccessDenied &&
           code != Status::InvalidArgument && code != Status::NotAdministrator;
}

int RunSilent(PatchContext& context, const RunOptions& options, RunReport* report,
              RunStage& stage) {
    WriteLog("Setting silent mode (remote)..\n");
    // A -w on the command line wins over the variable, even an empty one: `-w ""` sets
    // passwordGiven, so ORVEX_PASSWORD is not read.
    if (!options.passwordGiven) {
        if (const char* password = std::getenv(kPasswordVariable)) {
            context.server->password = password;
            WriteLog("RunSilent: password from %s\n", kPasswordVariable);
        }
    }
    SilentSwitches switches;
    switches.dryRun = options.dryRun;
    switches.verifyInstall = options.verifyInstall;
    // A person at a terminal sees progress; a script or a log never does.
    switches.showProgress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
    // The stage is set before each step, so an early return leaves it naming the step that failed,
    // e.g. Check when UpdateDownloadList fails.
    stage = RunStage::Connection;
    Status code = server::DoServerConnection(context);
    // report is null when no -report was given, so nothing is recorded then.
    if (report != nullptr && ServerFactsKnown(code)) {
        report->RecordServer(*context.server);
    }
    if (!Ok(code)) {
        return Code(code);
    }
    stage = RunStage::Check;
    code = compat::UpdateDownloadList(context);
    if (report != nullptr) {
        report->RecordVerdicts(context);
    }
    if (!Ok(code)) {
        WriteLog("UpdateDownloadList return is not success..Erro : %d \n", Code(code));
        // stopReason is set only when ExplainStop has text; any incompatible patch makes the kind
        // "incompatible", else "missing-prerequisites".
        const std::string why = ExplainStop(context);
        if (!why.empty()) {
            const bool incompatible = !context.incompatiblePatches.empty();
            context.stopReason =
                Refusal{incompatible ? "incompatible" : "missing-prerequisites", "", "", why};
        }
        return Code(code);
    }
    stage = RunStage::Delivery;
    return Code(DoDownload(&context, switches, report));
}

// Writes the report, when one was asked for; a report that cannot be written
// is said on standard error and in the log, and leaves the exit code alone.
void FinishReport(const RunOptions& options, RunReport& report, RunStage stage, int code) {
    // Without -report nothing is recorded or written.
    if (options.reportPath.empty()) {
        return;
    }
    report.RecordExit(stage, code);
    report.RecordLogProblem(LogProblem());
    std::string error;
    // A write failure changes nothing in the exit code the caller returns.
    if (!report.Write(options.reportPath, error)) {
        WriteLog("RunOrvexPatch: report not written: %s\n", error.c_str());
        std::fprintf(stderr, "orvex-patch: report not written: %s\n", error.c_str());
    }
}

}  // namespace

int RunOrvexPatch(int argc, char** argv) {
    // The early scan logs nothing and changes nothing in argv; its log path is empty unless the
    // whole line is acceptable.
    const EarlyOptions early = ScanEarlyOptions(argc, argv);
    if (early.help) {
        std::fputs(HelpText(ORVEX_VERSION).c_str(), stdout);
        return 0;
    }
    // A null name makes OpenLog use the default log; if opening fails, the run still goes on.
    const char* logName = early.logPath.empty() ? nullptr : early.logPath.c_str();
    const bool logOpen = OpenLog(logName);
    if (!logOpen) {
        std::fprintf(stderr, "orvex-patch: %s; going on without it\n", LogProblem().c_str());
    }

    std::unique_ptr<PatchContext> context = CreatePatchContext();
    if (!context) {
        WriteLog("Out of memory\n");
        return 1;
    }
    SetContextDefaults(*context);
    RunReport report(ORVEX_VERSION);

    RunOptions options;
    std::string firstToken;
    std::string problem;
    // This call also overwrites passwords in argv. A refused line exits with 1 before any report
    // is written.
    if (ParseArguments(*context, options, argc, argv, firstToken, &problem) ==
        CommandLineVerdict::Refused) {
        WriteLog("command line error %s\n", firstToken.c_str());
        if (!problem.empty()) {
            std::fprintf(stderr, "orvex-patch: %s\n", problem.c_str());
        }
        std::fputs(kUsageLine, stderr);
        // No report: a file named on a refused command line may not be the one meant.
        DestroyPatchContext(std::move(context));
        return 1;
    }
    report.RecordCommandLine(*context, options.dryRun);

    // The folder is made to end in '/', e.g. "pkg" becomes "pkg/"; a path already ending in '/' is
    // kept.
    if (!options.packagePath.empty()) {
        context->packageFolder = options.packagePath;
        if (context->packageFolder.back() != '/') {
            context->packageFolder += '/';
        }
    }
    // The log name is given only when the log actually opened, and is kDefaultLogName when -log
    // was not given.
    const RunFiles runFiles{
        logOpen ? std::string(logName != nullptr ? logName : kDefaultLogName) : std::string(),
        options.reportPath};
    std::optional<trust::VerifiedPackage> verified;
    // The catalogue reads what was checked, whatever happens to the folder later.
    std::vector<trust::PinnedFile> checkedCopies;
    // A package that is not what its signer signed is refused as a broken one.
    if (!VerifyPackageSignature(*context, options, runFiles, report, &verified) ||
        (verified &&
         !PinCheckedFiles(*context, *verified, CatalogueFileNames(), report, checkedCopies)) ||
        !ReadPatchInfo(*context) ||
        (verified && !BindSignedPatchFiles(*context, *verified, report))) {
        // Any failure in the chain above leads here. The chain short-circuits in order: signature,
        // pinned copies, catalogue, signed patch files. A silent run writes the text to the log,
        // while the wizard shows it; both exit 1 with stage Package.
        const std::string caption = LoadString(130);
        const std::string text = LoadString(143);
        if (context->runMode == RunMode::Silent) {
            WriteLog("%s", text.c_str());
        } else {
            ShowWizardStartupError(caption, text);
        }
        FinishReport(options, report, RunStage::Package, 1);
        DestroyPatchContext(std::move(context));
        return 1;
    }
    report.RecordCatalogue(*context);

    // A wizard run keeps exit code 1 and stage Package; only RunSilent replaces them.
    int exitCode = 1;
    RunStage stage = RunStage::Package;
    if (context->runMode == RunMode::Wizard) {
        WriteLog("Show user interface\n");
        RunWizardFromModule(*context);
    } else {
        exitCode =
            RunSilent(*context, options, options.reportPath.empty() ? nullptr : &report, stage);
    }

    // The connection is closed in both modes before the report is finished.
    server::CloseServerConnection(context->server.get());
    // Only a failed silent run with a stop reason writes it to standard error.
    if (context->runMode == RunMode::Silent && exitCode != 0 && !context->stopReason.text.empty()) {
        // Texts of the server and the package: never a line of their own.
        std::fprintf(stderr, "orvex-patch: %s\n", LogText(context->stopReason.text).c_str());
    }
    report.RecordStopReason(context->stopReason);
    FinishReport(options, report, stage, exitCode);
    DestroyPatchContext(std::move(context));
    quorvel_unload();
    // The log is closed last, after the context is destroyed and quorvel is unloaded.
    CloseLog();
    return exitCode;
}

}  // namespace app
