// Delivering one patch to the server: open the file, open a download
// session, read and send its blocks, close (commit) the job, release it from
// the hold queue, follow it until the server has processed it, delete it.
// One engine for the silent run and the wizard's worker; each front end
// watches it through a DeliveryObserver and shows what it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/server_session.h"
#include "core/status.h"

namespace transfer {

inline constexpr int kTransferBlockSize = 65536;

enum class DeliveryStep {
    Started,           // the patch's turn has come
    FileFailed,        // the patch file could not be opened
    SessionFailed,     // no download session could be opened
    Sending,           // the session is open; blocks follow
    ReadFailed,        // a block could not be read, or the bytes are not the packaged ones
    SendFailed,        // the server refused a block
    Cancelled,         // the front end asked to stop between blocks
    CloseFailed,       // the server did not commit the download
    Sent,              // the server holds the job
    ReleaseFailed,     // a held job could not be released; it is deleted
    Extracting,        // following the job until the server has processed it
    ExtractionFailed,  // the job's status could not be read, or it never finished
    Extracted,         // the server has processed the job
    Abandoned,         // the front end stopped following the job; it is left to the server
};

struct DeliveryOptions {
    // Mark the job "delete when done ripping" before the close (wizard runs).
    bool markDeleteWhenDone = false;
};

struct PatchOutcome {
    core::Status status = core::Status::Success;
    DeliveryStep step = DeliveryStep::Started;  // the last step reached
    bool committed = false;                     // the server accepted the whole download
    bool finished = false;                      // followed until the server reported it processed
    uint32_t size = 0;
    uint32_t bytesSent = 0;
    uint32_t bytesAcknowledged = 0;  // of those, what the server acknowledged taking
    std::string queue;               // the queue the download session was opened on
    std::string sha256;              // of the plain bytes, when hashed and every byte went out
    bool integrityFailed = false;    // they differ from the record's expectedSha256
    int64_t elapsedMs = 0;
};

// Every member has a do-nothing default; a front end overrides what it shows.
class DeliveryObserver {
public:
    virtual ~DeliveryObserver() = default;
    // One line for the log, formatted and ending with "\n".
    virtual void OnLogLine(const std::string& /*line*/) {}
    virtual void OnStep(const core::PatchRecord& /*record*/, DeliveryStep /*step*/) {}
    virtual void OnBlockSent(uint32_t /*sent*/, uint32_t /*total*/) {}
    // Called after each status query that found the job still in progress.
    virtual void OnFollowUpPoll() {}
    // Asked before every block; true abandons the patch (the download is
    // cancelled on the server).
    virtual bool CancelRequested() { return false; }
    // Asked before every status query of the follow-up; true stops following
    // and leaves the job to the server (which may be installing it).
    virtual bool StopFollowUp() { return false; }
    // Whether the bytes sent are to be hashed even when the record expects no
    // digest (hashing costs CPU time per block).
    virtual bool WantsPayloadHash() { return false; }
    // The patch's delivery has ended, whichever way.
    virtual void OnPatchDone(const core::PatchRecord& /*record*/, const PatchOutcome& /*outcome*/) {
    }

    // Told by the silent driver only. installed: none when the installed-patch
    // file could not be read; status: the patch's status after the check.
    virtual void OnInstallChecked(const core::PatchRecord& /*record*/,
                                  std::optional<bool> /*installed*/, core::Status /*status*/) {}
    // The driver has asked the server to restart or reboot; accepted: the
    // server said yes.
    virtual void OnRestart(core::ServerAction /*action*/, bool /*accepted*/) {}
    // A dry run has looked at a record's file as a delivery would read it
    // (CheckPatchFile); nothing was sent.
    virtual void OnPatchChecked(const core::PatchRecord& /*record*/,
                                const PatchOutcome& /*outcome*/) {}
};

// Delivers one record. buffer: the transfer buffer, at least
// kTransferBlockSize bytes, reused for every patch.
PatchOutcome DeliverPatch(core::ServerSession& server, core::PatchRecord& record,
                          std::span<uint8_t> buffer, const DeliveryOptions& options,
                          DeliveryObserver& observer);

// A dry run's look at one record: its file opened and read to its size as
// DeliverPatch reads it, and its bytes checked against expectedSha256 when the
// record has one; nothing is sent. The outcome holds what a delivery would
// have met there: status and step (FileFailed or ReadFailed, integrityFailed
// for a digest that differs; Started when the file is sound), size and the
// digest.
PatchOutcome CheckPatchFile(const core::PatchRecord& record, std::span<uint8_t> buffer);

}  // namespace transfer
