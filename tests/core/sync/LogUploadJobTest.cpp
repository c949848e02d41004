/*
 * Drives LogUploadJob through whole cycles: a request on the trigger, collecting the logs into an
 * archive, uploading it, then a stamp or a rest. Collecting and uploading use the real LogArchive
 * and curl code, on files below the simulated Windows root and against a scripted back end. The
 * tests read the outcome from the requests received, the recorded sleeps, the trigger's value and
 * its age.
 */
#include "JobFixture.h"
#include "UploadedArchive.h"

#include "core/server/LogArchive.h"
#include "core/sync/LogUploadJob.h"
#include "platform/host/WinPath.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

using namespace jobtest;
using kyv::platform::WinPath;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

class LogUploadJobTest : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        for (const char* folder : {LogArchive::kProductLogFolder, "C:\\Users\\svc\\Desktop", "C:\\Windows\\Temp"})
            fs::create_directories(WinPath::toHost(folder));
        // The file name is appended without a separator, so kProductLogFolder has to end in one.
        // This log and the one in the Windows temp folder must both turn up in the archive.
        std::ofstream(WinPath::toHost(std::string(LogArchive::kProductLogFolder) + "core.log")) << "core\n";
        std::ofstream(WinPath::toHost("C:\\Windows\\Temp\\kyv-install.log")) << "installed\n";
    }

    LogUploadJob makeJob()
    {
        LogUploadJob::Hooks hooks;
        // Returns a reference, so that the job clears and stamps the fixture's own trigger.
        hooks.trigger = [this]() -> Conditional& { return triggers[CollectLogs]; };
        hooks.collect = [this](const std::string& temp, const std::string& desktop) {
            // Counted before the outcome is known, so failed collections count too. An empty path
            // is how a failure is reported to the job.
            ++collections;
            return collectFails ? std::string() : LogArchive::collect(temp, desktop, [](int, const std::string&) {});
        };
        hooks.tempFolder = [] { return std::string("C:\\Users\\svc\\Temp"); };
        hooks.desktopFolder = [] { return std::string("C:\\Users\\svc\\Desktop"); };
        hooks.apiHost = [this] { return backend.host(); };
        hooks.upload = [this](const std::string& path, const std::string& url) {
            return curl->uploadCrashFile(path, 10000, url);
        };
        return LogUploadJob(std::move(hooks));
    }
    // Expects the trigger to be back at 0, so it does not suit a test in which new requests arrive
    // during the cycle.
    void fire(LogUploadJob& job)
    {
        triggers[CollectLogs].set(1);
        ASSERT_TRUE(job.runOnce());
        EXPECT_EQ(triggers[CollectLogs].get(), 0);
    }
    // Counts the sleeps of exactly kFailureRest and ignores waits of other lengths.
    size_t rests()
    {
        size_t found = 0;
        for (auto length : recordedSleeps())
            found += length == LogUploadJob::kFailureRest ? 1 : 0;
        return found;
    }

    int collections = 0;
    bool collectFails = false;
};

} // namespace

TEST_F(LogUploadJobTest, TheArchiveGoesUpAsOnePartAndStampsTheTrigger)
{
    backend.route("POST", "/v1/agent/logs", TestBackend::Reply{200, "{}"});
    LogUploadJob job = makeJob();
    fire(job);

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/v1/agent/logs");
    EXPECT_EQ(received[0].header("UDID"), httptest::kUdid);
    EXPECT_TRUE(received[0].hasHeader("Signature"));
    const UploadedArchive part = UploadedArchive::of(received[0]);
    EXPECT_EQ(part.fileName, "sentrelVersion5.6.19.zip");
    EXPECT_THAT(received[0].body, HasSubstr("name=\"crash_file\""));
    const std::string list = part.listing(sim.root() / "received.zip");
    EXPECT_THAT(list, HasSubstr("kyvlogs/core.log"));
    EXPECT_THAT(list, HasSubstr("kyvlogs/kyv-install.log"));
    EXPECT_FALSE(triggers[CollectLogs].isOlderThan(10));
    EXPECT_EQ(rests(), 0u);
    EXPECT_THAT(logText(), HasSubstr("logUploader: log report updated successfully"));
}

TEST_F(LogUploadJobTest, AFailedCycleRestsTenMinutesWithoutAStamp)
{
    backend.route("POST", "/v1/agent/logs", TestBackend::Reply{500});
    LogUploadJob job = makeJob();
    fire(job);
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(rests(), 1u);

    // The second cycle fails before the upload: the number of requests stays at one while the
    // rests go up to two.
    collectFails = true;
    fire(job);
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(rests(), 2u);

    EXPECT_TRUE(triggers[CollectLogs].isOlderThan(10));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("logUploader: log report failed to upload"));
    EXPECT_THAT(text, HasSubstr("logUploader: failed to collect logs"));
    EXPECT_THAT(text, Not(HasSubstr("updated successfully")));
}

TEST_F(LogUploadJobTest, RequestsDuringACycleGiveOneFurtherCycle)
{
    LogUploadJob job = makeJob();
    // Two requests arrive while the back end takes the first report.
    backend.route("POST", "/v1/agent/logs", [this](const TestBackend::Request&) {
        // Only the first upload makes new requests; otherwise each cycle would ask for another.
        if (collections == 1) {
            triggers[CollectLogs].set(1);
            triggers[CollectLogs].set(1);
        }
        return TestBackend::Reply{200, "{}"};
    });
    triggers[CollectLogs].set(1);
    ASSERT_TRUE(job.runOnce());
    // The requests made during the upload outlive the end of the cycle. The trigger holds a value
    // and not a count, so two requests leave it at 1 and give one more cycle.
    EXPECT_EQ(triggers[CollectLogs].get(), 1);
    ASSERT_TRUE(job.runOnce());
    EXPECT_EQ(collections, 2);
    EXPECT_EQ(triggers[CollectLogs].get(), 0);
    EXPECT_EQ(backend.requests().size(), 2u);
}
