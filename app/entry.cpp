#include "app/entry.h"

#include <cstdio>
#include <string>

#include "app/command_line.h"
#include "app/context.h"
#include "app/log.h"
#include "catalogue/patch_list.h"
#include "compat/download_list.h"
#include "quorvel/quorvel.h"
#include "server/connection.h"
#include "transfer/silent_download.h"
#include "wizard/message_box.h"
#include "wizard/strings.h"
#include "wizard/wizard.h"

namespace {

constexpr const char* kUsage =
    "usage: orvex-patch [-noui | -localsilentinstall] [-h host] [-u user] [-w password] "
    "[-t minutes] [-restart | -reboot]\n";

int RunSilent(PatchContext& context) {
    WriteLog("Setting silent mode (remote)..\n");
    int code = DoServerConnection(context);
    if (code != 0) {
        return code;
    }
    code = UpdateDownloadList(context);
    if (code != 0) {
        WriteLog("UpdateDownloadList return is not success..Erro : %d \n", code);
        return code;
    }
    return DoDownload(&context);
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

    std::string firstToken;
    if (ParseArguments(*context, argc, argv, firstToken) == 0) {
        WriteLog("command line error %s\n", firstToken.c_str());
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
