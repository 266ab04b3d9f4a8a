/*
 * Judges each catalogue record against the server facts in the context and builds the download
 * list. UpdateDownloadList first runs CompatibilityMatch (the PCFileName and sv gates), then notes
 * an installed patch, then runs DoDependencyCheck, which uses the descriptor's products when any
 * were read and the record's Depend list otherwise. Missing ids go into
 * context.missingPrerequisites as one entry per failing record, and UpdateDownloadList copies that
 * entry back onto the record. The context's lists are only appended to in this file, never
 * cleared.
 */
#include "compat/download_list.h"

#include <new>
#include <optional>

#include "core/log.h"
#include "core/log_text.h"
#include "platform/code_page.h"

namespace compat {

namespace {

using core::LogText;
using core::MissingPrerequisiteEntry;
using core::PatchContext;
using core::PatchRecord;
using core::PatchVerdict;
using core::ProductEntry;
using core::Refusal;
using core::ServerFacts;
using core::ServerFactsOf;
using core::Status;
using core::WriteLog;
using platform::EqualsIgnoreCase1252;

// An empty list or an unknown server fact imposes nothing.
bool RequirementHolds(const std::vector<std::string>& values, const std::string& serverFact) {
    // Example: values {"A","B"} with server fact "b" holds, and an unknown (empty) fact holds for
    // any values.
    if (values.empty() || serverFact.empty()) {
        return true;
    }
    for (const std::string& value : values) {
        if (EqualsIgnoreCase1252(value, serverFact)) {
            return true;
        }
    }
    return false;
}

// Example: {"a","b","c"} gives "a, b, c"; an empty list gives "".
std::string JoinValues(const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& value : values) {
        joined += (joined.empty() ? "" : ", ") + value;
    }
    return joined;
}

// The first requirement that fails, with both sides; none when all hold.
Refusal FailedRequirement(const PatchRecord& record, const ServerFacts& session) {
    // Keep these gates and their order in step with CompatibilityMatch: FailedRequirement is only
    // called after that check fails, so a gate missing here would leave an incompatible record
    // with an empty Refusal.
    const struct {
        const char* gate;
        const std::vector<std::string>& values;
        const std::string& fact;
    } gates[] = {{"PCFileName", record.pcFileNames, session.pcFileName},
                 {"sv", record.svValues, session.systemName}};
    for (const auto& gate : gates) {
        if (!RequirementHolds(gate.values, gate.fact)) {
            const std::string wanted = JoinValues(gate.values);
            // Example: pcFileNames {"X1","X2"} and server "Y" give check "PCFileName", package
            // "X1, X2", server "Y" and text "PCFileName: the patch wants X1, X2, the server has
            // Y".
            return Refusal{gate.gate, wanted, gate.fact,
                           std::string(gate.gate) + ": the patch wants " + wanted +
                               ", the server has " + gate.fact};
        }
    }
    return Refusal{};
}

// The check word shows which source DoDependencyCheck used. Example: missing {"P1"} on a server
// with no installed patches gives "prerequisites P1 not installed on the server (it has none)".
Refusal MissingReason(const PatchRecord& record, const PatchContext& context) {
    const std::string missing = JoinValues(record.missingPrerequisites);
    const ServerFacts* server = ServerFactsOf(context);
    const std::string installed = server ? JoinValues(server->installedPatches) : std::string();
    const char* gate = context.descriptorProducts.empty() ? "prerequisite" : "product-prerequisite";
    return Refusal{gate, missing, installed,
                   "prerequisites " + missing + " not installed on the server (it has " +
                       (installed.empty() ? std::string("none") : installed) + ")"};
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The entry is created only on the first miss, so an empty optional means nothing is missing;
// DoDependencyCheck relies on this.
void RecordMissing(std::optional<MissingPrerequisiteEntry>& entry, const std::string& id) {
    if (!entry) {
        entry.emplace();
    }
    entry->missingIds.push_back(id);
}

// Without server facts nothing is recorded, so the check passes. Only products whose
// familyProductId occurs in the server's productNameText are checked.
void CheckProducts(const PatchRecord& record, const PatchContext& context,
                   std::optional<MissingPrerequisiteEntry>& entry) {
    const ServerFacts* server = ServerFactsOf(context);
    if (server == nullptr) {
        return;
    }
    const ServerFacts& session = *server;
    for (const ProductEntry& product : context.descriptorProducts) {
        // An entry without identifier matches every server (the empty text
        // is in every product text): its prerequisites hold for every server.
        if (product.prerequisiteIds.empty() ||
            !Contains(session.productNameText, product.familyProductId)) {
            continue;
        }
        for (const std::string& prerequisite : product.prerequisiteIds) {
            bool installed = false;
            // Matching is by substring in this direction: the installed id is searched for inside
            // the prerequisite text. Example: installed "ABC" satisfies prerequisite "1-ABC-2".
            for (const std::string& id : session.installedPatches) {
                if (Contains(prerequisite, id)) {
                    installed = true;
                    break;
                }
            }
            if (!installed) {
                // Unlike CheckDependencies, a prerequisite named by several matching products is
                // recorded once for each.
                RecordMissing(entry, prerequisite);
                WriteLog("DoDependencyCheck : for family patch %s missing prereq patch id %s.\n",
                         LogText(record.patchId).c_str(), LogText(prerequisite).c_str());
            }
        }
    }
}

// Example: dependencies {"P1","p1"}, neither installed, record "P1" only once, because repeats are
// compared ignoring case against earlier entries.
void CheckDependencies(const PatchRecord& record, const PatchContext& context,
                       std::optional<MissingPrerequisiteEntry>& entry) {
    const std::vector<std::string>& dependencies = record.dependencies;
    for (size_t i = 0; i < dependencies.size(); ++i) {
        const std::string& dependency = dependencies[i];
        // Without server facts IsPatchInstalled is false, so every dependency counts as missing
        // here, while CheckProducts records nothing in that case.
        if (IsPatchInstalled(dependency, &context)) {
            WriteLog("DoDependencyCheck : already installed depends patch %s \n",
                     LogText(dependency).c_str());
            continue;
        }
        bool repeated = false;
        for (size_t j = 0; j < i; ++j) {
            if (EqualsIgnoreCase1252(dependencies[j], dependency)) {
                repeated = true;
                break;
            }
        }
        if (repeated) {
            continue;
        }
        RecordMissing(entry, dependency);
        WriteLog("DoDependencyCheck : for patch %s missing prereq id %s.\n",
                 LogText(record.patchId).c_str(), LogText(dependency).c_str());
    }
}

}  // namespace

// A null context or one without a session answers false.
bool IsPatchInstalled(const std::string& id, const PatchContext* context) {
    const ServerFacts* server = context != nullptr ? ServerFactsOf(*context) : nullptr;
    if (server == nullptr) {
        return false;
    }
    for (const std::string& installed : server->installedPatches) {
        if (EqualsIgnoreCase1252(installed, id)) {
            return true;
        }
    }
    return false;
}

// Tests the same gates as FailedRequirement, in the same order.
bool CompatibilityMatch(const PatchRecord& record, const PatchContext& context) {
    const ServerFacts* server = ServerFactsOf(context);
    if (server == nullptr) {
        return true;  // no server facts: nothing to hold the patch against
    }
    const ServerFacts& session = *server;
    // The first requirement that fails decides; later ones are not looked at.
    return RequirementHolds(record.pcFileNames, session.pcFileName) &&
           RequirementHolds(record.svValues, session.systemName);
}

// At most one entry is appended per call, and only when false is returned; UpdateDownloadList
// relies on this to read back().
bool DoDependencyCheck(const PatchRecord& record, PatchContext& context) {
    std::optional<MissingPrerequisiteEntry> entry;
    if (!context.descriptorProducts.empty()) {
        CheckProducts(record, context, entry);
    } else {
        CheckDependencies(record, context, entry);
    }
    if (!entry) {
        return true;
    }
    context.missingPrerequisites.push_back(std::move(*entry));
    WriteLog("DoDependencyCheck : dependancy ErrList set bRet FALSE\n");
    return false;
}

// Every record is judged even after a failure; any incompatible record or missing prerequisite
// makes the result Failure.
Status UpdateDownloadList(PatchContext& context) {
    WriteLog("UpdateDownloadList: <---\n");
    Status result = Status::Success;
    try {
        for (const std::unique_ptr<PatchRecord>& owned : context.catalogue) {
            PatchRecord& record = *owned;
            const std::string logId = LogText(record.patchId);
            const char* id = logId.c_str();
            // Clears what an earlier judgement left on the record.
            record.verdict = PatchVerdict::Unjudged;
            record.missingPrerequisites.clear();
            record.reason = Refusal{};
            if (!CompatibilityMatch(record, context)) {
                record.verdict = PatchVerdict::Incompatible;
                // CompatibilityMatch fails only when server facts exist, so the pointer is set
                // here.
                record.reason = FailedRequirement(record, *ServerFactsOf(context));
                context.incompatiblePatches.push_back(record.patchId);
                WriteLog("UpdateDownloadList: Incompatible Patch %s\n", id);
                result = Status::Failure;
                continue;
            }
            // An installed patch still goes through the dependency check and, if that passes, is
            // listed to be sent again with verdict AlreadyInstalled.
            const bool installed = IsPatchInstalled(record.patchId, &context);
            if (installed) {
                context.alreadyInstalled.push_back(record.patchId);
                WriteLog("UpdateDownloadList: Already Installed Patch %s\n", id);
            }
            // Copying the last entry only when this record added one keeps another record's misses
            // off this one.
            const size_t missingBefore = context.missingPrerequisites.size();
            if (DoDependencyCheck(record, context)) {
                record.verdict =
                    installed ? PatchVerdict::AlreadyInstalled : PatchVerdict::Compatible;
                if (installed) {
                    record.reason = Refusal{"installed", record.patchId, record.patchId,
                                            "already installed on the server; sent again"};
                }
                // Points into the catalogue's owned record, so it stays valid while that catalogue
                // entry lives.
                context.downloadList.push_back(&record);
                WriteLog("UpdateDownloadList: New Compatible Patch %s\n", id);
            } else {
                record.verdict = PatchVerdict::MissingPrerequisites;
                if (context.missingPrerequisites.size() > missingBefore) {
                    record.missingPrerequisites = context.missingPrerequisites.back().missingIds;
                }
                record.reason = MissingReason(record, context);
                WriteLog("UpdateDownloadList: Missing Prerequisites for patch %s\n", id);
                result = Status::Failure;
            }
        }
    } catch (const std::bad_alloc&) {
        // Lists we could not complete must not lead to a download.
        result = Status::Failure;
    }
    WriteLog("UpdateDownloadList: --->\n");
    return result;
}

}  // namespace compat
