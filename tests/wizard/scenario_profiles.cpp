/*
 * Builds the JSON profiles the test server is started with. Profile joins one fixed sample server
 * (its name, device, admin account, dictionary entries, attributes and files) with four arrays the
 * caller can replace: jobs, processing steps, logical printers (queues) and faults. Each argument
 * is spliced in verbatim between raw string pieces, so it must already be valid JSON. The
 * constants above Profile are ready-made values for those four slots.
 */
#include "scenario_profiles.h"

const char* const kQuickProcessing = R"([{"status": "spooling", "seconds": 0.1},
    {"status": "ripping", "seconds": 0.2}, {"status": "done printing", "seconds": 0}])";
const char* const kSlowRipping = R"([{"status": "ripping", "seconds": 2},
    {"status": "done printing", "seconds": 0}])";
const char* const kLongRipping = R"([{"status": "ripping", "seconds": 4},
    {"status": "done printing", "seconds": 0}])";
const char* const kBusyJobs =
    R"([{"id": "77", "queue": "A1_print", "name": "brochure", "status": "printing"}])";

const char* const kPrintAndPatchQueues =
    R"([{"name": "A1_print"}, {"name": "A1_patch", "hidden": true}])";
const char* const kHoldQueueOnly = R"([{"name": "A1_hold"}])";
// A fault matched by call name and argument: a JOBM_performAction with action 1 answers status -1,
// and every other call behaves as usual.
const char* const kReleaseRefused =
    R"([{"call": "JOBM_performAction", "match": {"action": 1}, "status": -1}])";

// The result is a single JSON object; an empty array "[]" for jobs or faults means none, as the
// header's defaults use.
std::string Profile(const std::string& jobs, const std::string& processing,
                    const std::string& queues, const std::string& faults) {
    return R"({
  "serverName": "Orvex-A1", "systemName": "OXR-SYS-7", "deviceName": "PressLine 900",
  "userAuthentication": true,
  "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
  "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]}],
  "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
  "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
  "files": {"/not-scsi0/persist/patchInfo": "1-AAA\r\n",
            "/not-scsi0/persist/product.name": "FAMILY-X1"},
  "logicalPrinters": )" +
           queues + R"(, "jobs": )" + jobs + R"(, "processing": )" + processing +
           R"(, "restartSeconds": 1, "faults": )" + faults + R"(
})";
}
