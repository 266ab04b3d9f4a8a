#include "app/entry.h"

#include <cstdio>
#include <string>

#include "app/command_line.h"
#include "catalogue/patch_list.h"
#include "compat/download_list.h"
#include "core/context.h"
#include "core/log.h"
#include "core/strings.h"
#include "quorvel/quorvel.h"
#include "server/connection.h"
#include "transfer/silent_download.h"
#include "wizard/message_box.h"
#include "wizard/wizard.h"

namespace {

constexpr const char* kUsage =
    "usage: orvex-patch [-noui | -localsilentinstall] [-h host] [-u user] [-w password] "
    "[-t minutes] [-restart | -reboot]\n";

int RunSilent(PatchContext& context) {
    WriteLog("Setting silent mode (remote)..\n");
    Status code = DoServerConnection(context);
    if (!Ok(code)) {
        return Code(code);
    }
    code = UpdateDownloadList(context);
    if (!Ok(code)) {
        WriteLog("UpdateDownloadList return is not success..Erro : %d \n", Code(code));
        return Code(code);
    }
    return Code(DoDownload(&context));
}

}  // namespace

int RunOrvexPatch(int argc, char** argv) {
    OpenLog();

    std::unique_ptr<PatchContext> context = CreatePatchContext();
    if (!context) {
        WriteLog("Out of memory\n");
        return 1;
    }
    SetContextDefaults(*context);

    std::string commandLine = JoinArguments(argc, argv);
    if (ParseCommandLine(*context, commandLine) == 0) {
        WriteLog("command line error %s\n", commandLine.c_str());
        fputs(kUsage, stderr);
        DestroyPatchContext(std::move(context));
        return 1;
    }

    if (ReadPatchInfo(*context) == 0) {
        const std::string caption = LoadString(130);
        const std::string text = LoadString(143);
        if (context->runMode == Silent) {
            WriteLog("%s", text.c_str());
        } else {
            ShowStartupError(caption, text);
        }
        DestroyPatchContext(std::move(context));
        return 1;
    }

    int exitCode = 1;
    if (context->runMode == Wizard) {
        WriteLog("Show user interface\n");
        BuildWizard(*context);
        RunWizard(*context);
        DestroyWizard(*context);
    } else {
        exitCode = RunSilent(*context);
    }

    CloseServerConnection(context->server.get());
    DestroyPatchContext(std::move(context));
    quorvel_unload();
    CloseLog();
    return exitCode;
}
