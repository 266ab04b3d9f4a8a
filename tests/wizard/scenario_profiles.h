// orvexd profiles for the wizard's walks (kept out of the moc-scanned test).
#pragma once

#include <string>

extern const char* const kPrintAndPatchQueues;  // A1_print, hidden A1_patch
extern const char* const kQuickProcessing;      // spooling, ripping, done in 0.3 s
extern const char* const kSlowRipping;          // ripping takes 2 s
extern const char* const kLongRipping;          // ripping takes 4 s
extern const char* const kBusyJobs;             // a job is printing
extern const char* const kHoldQueueOnly;        // a single queue, A1_hold
extern const char* const kReleaseRefused;       // releasing a held job fails

// The sample server Orvex-A1 (admin / secret, PCFileName "X100", 1-AAA installed).
std::string Profile(const std::string& jobs = "[]",
                    const std::string& processing = kQuickProcessing,
                    const std::string& queues = kPrintAndPatchQueues,
                    const std::string& faults = "[]");
