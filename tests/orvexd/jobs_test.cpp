/*
 * Checks JobTable, which turns a committed job's age into a status by walking a list of timed
 * processing steps, and calls an install callback once when a job leaves its ripping step. The
 * Lifecycle fixture records the document of each job handed to the callback, so a test can tell
 * how many installs happened and in what order. The tests show that held, deleted and
 * never-finishing jobs are never installed, and that a "delete when done ripping" mark removes the
 * job after its install. Other tests cover ids continuing after profile jobs, attribute lookups,
 * failed installs and step lists without a ripping step.
 */
#include "orvexd/jobs.h"

#include <gtest/gtest.h>

namespace {

using orvexd::StatusCode;

using orvexd::Job;
using orvexd::JobTable;

// spooling 0-200 ms, ripping 200-700 ms, then done printing.
std::vector<orvexd::ProcessingStep> Steps() {
    // Each pair is a status and how long it lasts in seconds; the zero on the last entry makes it
    // the final status, kept from then on. For example, a commit at 1000 ms is spooling through
    // 1199, ripping from 1200 and done printing from 1700.
    return {{"spooling", 0.2}, {"ripping", 0.5}, {"done printing", 0}};
}

struct Lifecycle : ::testing::Test {
    std::vector<std::string> installed;
    // The callback only appends, so installed lists documents in install order and its size counts
    // installs. The lambda captures this, and installed is declared first, so it exists before the
    // table can call back.
    JobTable jobs{Steps(), [this](const Job& j) { installed.push_back(j.document); }};

    // Reserves a fresh id, optionally marks the job for deletion after ripping, commits it at now
    // (in milliseconds), and returns the id.
    std::string Commit(const std::string& queue, const std::string& document, int64_t now,
                       bool deleteWhenRipped = false) {
        Job job;
        job.id = jobs.NextId();
        job.queue = queue;
        job.document = document;
        if (deleteWhenRipped) {
            job.attributes["delete when done ripping"] = "yes";
        }
        // The id is copied out first because the job is moved into the table on the next line.
        std::string id = job.id;
        jobs.Commit(std::move(job), now);
        return id;
    }
    std::string Status(const std::string& id, int64_t now) {
        // A status of nullopt means the table no longer has the job; mapping it to "<gone>" lets
        // every check compare strings.
        return jobs.Status(id, now).value_or("<gone>");
    }
};

TEST_F(Lifecycle, PrintQueueGoesThroughTheStatusesAndInstallsOnceWhenRipped) {
    std::string id = Commit("A1_print", "9-ZZZ", 1000);
    EXPECT_EQ(Status(id, 1000), "spooling");
    // 1199 is the last spooling millisecond: 1000 plus 200 ms, minus one.
    EXPECT_EQ(Status(id, 1199), "spooling");
    EXPECT_EQ(Status(id, 1200), "ripping");
    // At 1200 the job has only entered ripping; install waits until it leaves that step.
    EXPECT_TRUE(installed.empty());
    EXPECT_EQ(Status(id, 1700), "done printing");
    // Asked again long afterwards, the list still has one entry, so reaching the last status
    // installs only once.
    EXPECT_EQ(Status(id, 9000), "done printing");
    EXPECT_EQ(installed, std::vector<std::string>{"9-ZZZ"});
}

TEST_F(Lifecycle, HoldQueueWaitsUntilProcessedThenDeleteAnswersNoSuchJob) {
    std::string id = Commit("A1_HOLD", "9-ZZZ", 0);
    // A job on this queue stays held however much time passes, and is not installed.
    EXPECT_EQ(Status(id, 100000), "held");
    EXPECT_TRUE(installed.empty());
    // Timing restarts at the Process call, so 100100 is 100 ms in (spooling) and 100700 is past
    // both steps.
    EXPECT_EQ(jobs.Process(id, 100000), StatusCode::kOk);
    EXPECT_EQ(jobs.Process(id, 100000), StatusCode::kFailure);  // no longer held
    EXPECT_EQ(Status(id, 100100), "spooling");
    EXPECT_EQ(Status(id, 100700), "done printing");
    EXPECT_EQ(installed.size(), 1u);
    EXPECT_TRUE(jobs.Delete(id));
    std::string value;
    // After Delete, every call on the id answers kNoSuchJob, and a second Delete returns false.
    EXPECT_EQ(jobs.Attribute(id, "status", 100800, &value), StatusCode::kNoSuchJob);
    EXPECT_EQ(jobs.Process(id, 100800), StatusCode::kNoSuchJob);
    EXPECT_FALSE(jobs.Delete(id));
}

TEST_F(Lifecycle, DeleteWhenDoneRippingInstallsThenRemoves) {
    std::string id = Commit("A1_patch", "9-ZZZ", 0, true);
    EXPECT_EQ(Status(id, 300), "ripping");
    // Advance alone, with no status query, moves the job past ripping (0.2 + 0.5 s), which
    // triggers the install and then the removal.
    jobs.Advance(700);
    EXPECT_EQ(installed, std::vector<std::string>{"9-ZZZ"});
    EXPECT_FALSE(jobs.Exists(id));
    std::string value;
    EXPECT_EQ(jobs.Attribute(id, "status", 800, &value), StatusCode::kNoSuchJob);
}

TEST_F(Lifecycle, DeletedBeforeRippingIsNeverInstalled) {
    std::string id = Commit("A1_print", "9-ZZZ", 0);
    EXPECT_TRUE(jobs.Delete(id));
    // Time passing after a delete never reaches the callback.
    jobs.Advance(5000);
    EXPECT_TRUE(installed.empty());
}

TEST_F(Lifecycle, NeverFinishingJobStaysInItsFirstStatus) {
    Job job;
    job.id = jobs.NextId();
    job.queue = "A1_print";
    job.document = "9-ZZZ";
    job.neverFinish = true;
    // Committed by copy, so job.id is still readable on the next line.
    jobs.Commit(job, 0);
    EXPECT_EQ(Status(job.id, 1000000), "spooling");
    EXPECT_TRUE(installed.empty());
}

TEST_F(Lifecycle, MarkSetWhileReceivingDeletesTheJobOnceRipped) {
    // The wizard marks its job before it closes the download.
    Job job;
    job.id = jobs.NextId();
    job.queue = "A1_print";
    job.document = "9-ZZZ";
    // The mark can be set on an id reserved by NextId before Commit; it carries over into the
    // committed job.
    EXPECT_EQ(jobs.SetAttribute(job.id, "delete when done ripping", "yes"), StatusCode::kOk);
    std::string id = job.id;
    jobs.Commit(std::move(job), 0);
    EXPECT_EQ(Status(id, 100), "spooling");
    // By 700 ms the job has been ripped, installed and deleted, so Status returns nothing.
    EXPECT_EQ(Status(id, 700), "<gone>");
    EXPECT_EQ(installed, std::vector<std::string>{"9-ZZZ"});

    // A discarded download leaves nothing to mark.
    std::string abandoned = jobs.NextId();
    // Abandon drops a reserved id, after which setting an attribute on it answers kNoSuchJob.
    jobs.Abandon(abandoned);
    EXPECT_EQ(jobs.SetAttribute(abandoned, "delete when done ripping", "yes"),
              StatusCode::kNoSuchJob);
}

TEST(JobTable, IdsFollowTheProfileJobsAndSortNumerically) {
    JobTable jobs({{"done printing", 0}}, nullptr);
    jobs.AddProfileJob({"17", "A1_print", "report.pdf", "printing"});
    jobs.AddProfileJob({"9", "A1_print", "old.pdf", "printing"});
    // NextId follows the highest numeric profile id (17 → 18), not the one added last (9).
    EXPECT_EQ(jobs.NextId(), "18");
    std::string value;
    EXPECT_EQ(jobs.Attribute("17", "status", 0, &value), StatusCode::kOk);
    EXPECT_EQ(value, "printing");
    EXPECT_EQ(jobs.Attribute("17", "no such attribute", 0, &value), StatusCode::kNoSuchKey);
    // status cannot be written through SetAttribute.
    EXPECT_EQ(jobs.SetAttribute("17", "status", "done printing"), StatusCode::kInvalidArgument);
    // Ordered as numbers: "9" comes before "17", even though "17" sorts first as a string.
    EXPECT_EQ(jobs.Ids(), (std::vector<std::string>{"9", "17"}));
}

TEST(JobTable, FailedInstallKeepsTheJobWithItsFailure) {
    for (bool deleteWhenRipped : {false, true}) {
        // This callback takes a mutable Job and sets installFailed, which is how a failed install
        // is reported back to the table.
        JobTable jobs(Steps(), [](Job& j) { j.installFailed = true; });
        Job job;
        job.id = jobs.NextId();
        job.queue = "A1_patch";
        job.document = "9-ZZZ";
        if (deleteWhenRipped) {
            job.attributes["delete when done ripping"] = "yes";
        }
        std::string id = job.id;
        jobs.Commit(std::move(job), 0);
        // Nothing has been installed yet, so no failure is recorded.
        EXPECT_FALSE(jobs.InstallFailed(id));
        EXPECT_EQ(jobs.Status(id, 300).value_or("<gone>"), "ripping");
        // In both cases, with and without the delete mark, the job is kept and reports "install
        // failed"; the streamed bool names the case that failed.
        EXPECT_EQ(jobs.Status(id, 700).value_or("<gone>"), "install failed") << deleteWhenRipped;
        EXPECT_EQ(jobs.Status(id, 9000).value_or("<gone>"), "install failed");
        EXPECT_TRUE(jobs.InstallFailed(id));
    }
}

TEST(JobTable, WithoutRippingStepInstallsAtTheLastStatus) {
    int installs = 0;
    // No "ripping" step here, only one second of spooling and the final status.
    JobTable jobs({{"spooling", 1}, {"done printing", 0}}, [&](const Job&) { ++installs; });
    Job job;
    job.id = jobs.NextId();
    job.queue = "q";
    jobs.Commit(job, 0);
    jobs.Advance(999);
    // At 999 ms the job is still spooling, so no install yet.
    EXPECT_EQ(installs, 0);
    // At 1000 ms the last status is reached and the install happens; the later Advance does not
    // repeat it.
    jobs.Advance(1000);
    jobs.Advance(2000);
    EXPECT_EQ(installs, 1);
}

}  // namespace
