/*
 * Creates, fills with defaults and tears down the PatchContext, and lends its session to other
 * code as ServerFacts. CreatePatchContext must come before SetContextDefaults, which writes
 * through the session pointer.
 */
#include "core/context.h"

#include <new>

#include "core/server_session.h"
#include "platform/program_path.h"

namespace core {

PatchContext::PatchContext() = default;
PatchContext::~PatchContext() = default;

const ServerFacts* ServerFactsOf(const PatchContext& context) {
    return context.server.get();
}

std::unique_ptr<PatchContext> CreatePatchContext() {
    try {
        auto context = std::make_unique<PatchContext>();
        context->wizard = std::make_unique<WizardState>();
        context->server = std::make_unique<ServerSession>();
        return context;
    } catch (const std::bad_alloc&) {
        return nullptr;  // complete or absent
    }
}

// Needs a context from CreatePatchContext: the session is written without a null check.
void SetContextDefaults(PatchContext& context) {
    context.server->userName = "admin";
    context.server->connectTimeoutMinutes = 5;
    context.restartAction = ServerAction::NoAction;
    context.defaultAction = ServerAction::NoAction;
    context.localSilentInstall = 0;
    context.packageFolder = GetPackageFolder();
}

std::string GetPackageFolder() {
    std::string path = platform::ProgramPath();
    // Example: "/opt/pkg/run" gives "/opt/pkg/"; a path without "/" gives "./".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "./";
    }
    return path.substr(0, slash + 1);
}

void DestroyPatchContext(std::unique_ptr<PatchContext> context) {
    if (!context) {
        return;
    }
    // The wizard goes first: its worker may still use the session and records.
    context->wizard.reset();
    context->server.reset();
    context->downloadList.clear();
    context->catalogue.clear();
    context->descriptorProducts.clear();
    context->missingPrerequisites.clear();
}

}  // namespace core
