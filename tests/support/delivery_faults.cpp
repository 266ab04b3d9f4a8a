/*
 * Holds the delivery fault table shared by the silent-run and wizard tests and expands a row's
 * error-box template for one failing patch. Each row joins a JSON faults array handed to orvexd,
 * keyed by the served call it disturbs, with a queue name, a patch layout and the outcomes both
 * front ends must show. Rows with an empty array rely on the queue or a missing patch file alone.
 */
#include "tests/support/delivery_faults.h"

namespace {

const char* const kDrop = R"([{"call": "DL_writeBuffer", "dropAfterBytes": 65537}])";
const char* const kFirstBlockRefused = R"([{"call": "DL_writeBuffer", "status": -1, "count": 1}])";
const char* const kCloseRefused = R"([{"call": "DL_closeSession", "status": -1}])";
const char* const kReleaseRefused =
    R"([{"call": "JOBM_performAction", "match": {"action": 1}, "status": -1}])";
const char* const kStatusRefused = R"([{"call": "JOBM_getJobAttribute", "status": -2}])";
const char* const kNeverFinish = R"([{"call": "JOBM_getJobAttribute", "neverFinish": true}])";

}  // namespace

// Missing files cost only their own patch: GMG expects 2 installed, MG and GM 1 each, and the
// failing patch in GMG has id 2-P. In the NoQueue row the queue "print" makes opening the download
// session fail before anything is installed.
std::vector<DeliveryFault> DeliveryFaults() {
    // clang-format off
    return {
        {"MissingInTheMiddle", "[]", "S_print", "GMG", false, 1, "DoDownload: OpenPatchFile 1", 2,
         "Initializing", ""},
        {"MissingFirst", "[]", "S_print", "MG", false, 1, "DoDownload: OpenPatchFile 1", 1,
         "Initializing", ""},
        {"MissingLast", "[]", "S_print", "GM", false, 1, "DoDownload: OpenPatchFile 1", 1,
         "Initializing", "Unable to open patch file %s."},
        {"NoQueue", "[]", "print", "G", false, 1, "DoDownload: QuorvelDownloadOpenSessionEx 1", 0,
         "Download Aborted.", "Unable to open download connection to the server."},
        {"ServerDropsTheDownload", kDrop, "S_print", "G", false, 1,
         "DoDownload: QuorvelDownloadSendData 1", 0,
         "Download Aborted.", "Error downloading patch %i."},
        {"FirstBlockRefused", kFirstBlockRefused, "S_print", "G", false, 1,
         "DoDownload: QuorvelDownloadSendData 1", 0,
         "Download Aborted.", "Error downloading patch %i."},
        {"CloseRefused", kCloseRefused, "S_print", "G", false, 1,
         "DoDownload: QuorvelDownloadCloseSession 1, bytes 249f0", 0,
         "Download Aborted.", "Error downloading patch %i."},
        {"ReleaseRefused", kReleaseRefused, "S_hold", "G", false, 1,
         "DoDownload: ProcessJobInHoldQueue 1", 0,
         "Error extracting file", "Error extracting patch %s."},
        {"StatusRefused", kStatusRefused, "S_print", "G", false, 3, "DoDownload: GetProgressInfo 3",
         -1, "Error extracting file", "Error extracting patch %s."},
        {"NeverFinishes", kNeverFinish, "S_print", "G", true, 1,
         "DoDownload: GetProgressInfo gave up after 60 minutes", -1,
         "Error extracting file", "Error extracting patch %s."},
    };
    // clang-format on
}

// Replaces only the first "%s" with the file path, then the first "%i" with the id, so "Error
// downloading patch %i." with id "1-P" gives "Error downloading patch 1-P."; an empty template
// stays empty, meaning no box.
std::string ExpectedWizardError(const DeliveryFault& fault, const std::string& patchFile,
                                const std::string& patchId) {
    std::string text = fault.wizardError;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%s", patchFile},
                                      std::pair<std::string, std::string>{"%i", patchId}}) {
        const size_t at = text.find(mark);
        if (at != std::string::npos) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}
