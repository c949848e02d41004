/*
 * Tests the upload of crash dumps from the report folder of a simulated machine. A test places
 * dump files of chosen age, fires the job once and then compares three outcomes that belong
 * together: what the back end received, whether the folder is still there, and whether the time of
 * the last upload was saved. Only a successful upload empties the folder and saves the time, and
 * that time then holds back further uploads for a day. The last test covers the folder removal
 * alone.
 */
#include "JobFixture.h"
#include "UploadedArchive.h"

#include "core/server/LogArchive.h"
#include "core/sync/CrashLogsJob.h"
#include "corelib/VTSettings.h"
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

// A std::string and not a plain pointer, so that file names can be joined to it with +.
const std::string kReports = CrashLogsJob::kReportFolder;

class CrashLogsJobTest : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        // The report folder holds the dumps, and the desktop is where the collected archive is
        // written. The tests assume that all three exist before the job runs.
        for (const std::string& folder : {std::string(LogArchive::kProductLogFolder), kReports,
                                          std::string("C:\\Users\\svc\\Desktop")})
            fs::create_directories(WinPath::toHost(folder));
        // Uploads succeed unless a test sets another reply.
        backend.route("POST", "/v2/agent/logs", TestBackend::Reply{200, "{}"});
    }

    // A dump written age seconds before now.
    static void dump(const std::string& name, int age, const std::string& text = "MDMP")
    {
        const fs::path path = WinPath::toHost(kReports + "\\" + name);
        // The temporary stream closes at the end of this statement. The time has to be set
        // afterwards, because writing would renew it.
        std::ofstream(path, std::ios::binary) << text;
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
    // Looks at the link itself and not at its target, so a link left behind counts as existing
    // even when what it points at is gone.
    static bool exists(const std::string& windowsPath) { return fs::exists(fs::symlink_status(WinPath::toHost(windowsPath))); }

    CrashLogsJob makeJob()
    {
        CrashLogsJob::Hooks hooks;
        // The return type is spelled out because a lambda would otherwise return a copy, and the
        // job would lower that instead of the fixture's trigger.
        hooks.trigger = [this]() -> Conditional& { return triggers[UploadCrashes]; };
        // Read again at each call, so a test can change ready or testMode after the job was made.
        hooks.ready = [this] { return ready; };
        hooks.refreshDevSettings = [] {};
        hooks.testMode = [this] { return testMode; };
        hooks.collect = [] {
            return LogArchive::collect("", "C:\\Users\\svc\\Desktop", [](int, const std::string&) {});
        };
        hooks.apiHost = [this] { return backend.host(); };
        hooks.upload = [this](const std::string& path, const std::string& url) {
            return curl->uploadCrashFile(path, 10000, url);
        };
        // The daily limit is measured on this fake clock, while the dumps' ages use the real file
        // clock.
        hooks.now = [] { return fakeNow.load(); };
        return CrashLogsJob(std::move(hooks));
    }
    // The trigger must be down afterwards even when the upload failed or was skipped.
    void fire(CrashLogsJob& job)
    {
        triggers[UploadCrashes].set(1);
        ASSERT_TRUE(job.runOnce());
        EXPECT_EQ(triggers[UploadCrashes].get(), 0);
    }

    // False makes the job stop before it looks for dumps.
    bool ready = true;
    // True stands for developer mode, in which dumps are neither sent nor deleted.
    bool testMode = false;
};

} // namespace

TEST_F(CrashLogsJobTest, TheNewestDumpGoesUpOnceAndTheFolderIsEmptied)
{
    // The newer of the two real dumps, at 10 seconds against 100. The files c.DMP and d.dmp.tmp
    // are newer still, but only names ending in lower-case .dmp count, hence the 2 in the log.
    dump("b.dmp", 10, "newest dump");
    dump("a.dmp", 100, "older dump");
    dump("c.DMP", 1);
    dump("d.dmp.tmp", 1);
    CrashLogsJob job = makeJob();
    fire(job);

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/v2/agent/logs");
    const UploadedArchive part = UploadedArchive::of(received[0]);
    const std::string list = part.listing(sim.root() / "received.zip");
    EXPECT_THAT(list, HasSubstr("kyvlogs/b.dmp"));
    EXPECT_THAT(list, Not(HasSubstr("a.dmp")));
    EXPECT_THAT(list, Not(HasSubstr("DMP")));
    EXPECT_EQ(part.entry(sim.root() / "received.zip", "kyvlogs/b.dmp"), "newest dump");
    EXPECT_EQ(VTSettings::getSetting("lastCrashUpload"), std::to_string(fakeNow.load()));
    // The folder itself goes, including the older dump and the two files that were never
    // candidates.
    EXPECT_FALSE(exists(kReports));
    // No copy may stay among the product's logs. The name is joined directly, so the folder
    // constant has to end in a separator.
    EXPECT_FALSE(exists(std::string(LogArchive::kProductLogFolder) + "b.dmp"));
    EXPECT_FALSE(triggers[UploadCrashes].isOlderThan(10));
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("lookForCrashFile: crashFilenames count is 2"));
    EXPECT_THAT(text, HasSubstr("Result of deleting crash directory's contents 1.000000"));
    EXPECT_THAT(text, HasSubstr("sendCrashLogs: <<<< Done checking for crash logs"));
}

TEST_F(CrashLogsJobTest, OnceADayByTheLastUploadSetting)
{
    struct Case {
        std::string last;
        bool uploads;
    };
    const int64_t now = fakeNow.load();
    // A day is 86400 seconds: 86399 is still too soon and 86400 is enough. Empty or unreadable
    // settings count as no earlier upload, and a time in the future doesn't block either, so a
    // clock that was set back can't stop uploads.
    const Case cases[] = {
        {std::to_string(now - 86399), false},
        {std::to_string(now - 86400), true},
        {"", true},
        {"abc", true},
        {std::to_string(now + 5000), true},
    };
    for (const Case& c : cases) {
        // An upload in the case before removed the folder, so it has to be made again before the
        // next dump is written.
        fs::create_directories(WinPath::toHost(kReports));
        dump("x.dmp", 5);
        VTSettings::saveSetting("lastCrashUpload", c.last);
        backend.clearRequests();
        CrashLogsJob job = makeJob();
        fire(job);
        EXPECT_EQ(backend.requests().size(), c.uploads ? 1u : 0u) << c.last;
        // The dump disappears exactly when it was uploaded, and a skipped check leaves it for
        // later.
        EXPECT_EQ(exists(kReports + "\\x.dmp"), !c.uploads) << c.last;
    }
    EXPECT_THAT(logText(), HasSubstr("No check for crash logs because checked less than 1 day ago"));
}

TEST_F(CrashLogsJobTest, FiveFailedUploadsKeepTheDumpForTheNextFiring)
{
    backend.route("POST", "/v2/agent/logs", TestBackend::Reply{500});
    dump("x.dmp", 5);
    CrashLogsJob job = makeJob();
    fire(job);

    EXPECT_EQ(backend.requests().size(), 5u);
    using std::chrono::seconds;
    // The wait grows by two seconds with each failure and follows the fifth one as well, 30
    // seconds in all.
    EXPECT_EQ(recordedSleeps(), (std::vector<std::chrono::milliseconds>{seconds(2), seconds(4), seconds(6), seconds(8), seconds(10)}));
    EXPECT_TRUE(exists(kReports + "\\x.dmp"));
    // The time stays unsaved after a failure. That's why the second firing below isn't held back
    // by the daily limit.
    EXPECT_EQ(VTSettings::getSetting("lastCrashUpload"), "");
    // The trigger's time isn't renewed either, although its value was lowered.
    EXPECT_TRUE(triggers[UploadCrashes].isOlderThan(10));
    EXPECT_EQ(count(logText(), "sendCrashLogs: failed to upload crashes"), 5u);

    backend.route("POST", "/v2/agent/logs", TestBackend::Reply{200, "{}"});
    fire(job);
    EXPECT_FALSE(exists(kReports));
}

TEST_F(CrashLogsJobTest, DeveloperModeAndAnUnreadyDeviceTouchNothing)
{
    dump("x.dmp", 5);
    testMode = true;
    CrashLogsJob job = makeJob();
    fire(job);
    // The second firing differs from the first in both flags, so each reason to stop is tested
    // alone.
    ready = false;
    testMode = false;
    fire(job);

    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(exists(kReports + "\\x.dmp"));
    // Nothing was even collected, since the archive would have been written here.
    EXPECT_FALSE(exists("C:\\Users\\svc\\Desktop\\kyvlogs.zip"));
    const std::string text = logText();
    EXPECT_EQ(count(text, "sendCrashLogs: <<<< No check for crash logs because devmode true"), 1u);
    // Two firings but one start message, so one of them ended before reaching it.
    EXPECT_EQ(count(text, ">>>> Checking for crash logs"), 1u);
}

TEST_F(CrashLogsJobTest, NoDumpLeavesTheFolder)
{
    CrashLogsJob job = makeJob();
    fire(job);
    // The folder is removed only after an upload, so an empty one stays.
    EXPECT_TRUE(exists(kReports));
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_THAT(logText(), HasSubstr("sendCrashLogs: <<<< No crash dumps"));
}

TEST_F(CrashLogsJobTest, RemovalTakesReadOnlyFilesAndLinksButNotWhatTheyPointAt)
{
    fs::create_directories(WinPath::toHost(kReports + "\\db\\attachments"));
    dump("db\\attachments\\locked.dmp", 1);
    fs::permissions(WinPath::toHost(kReports + "\\db\\attachments\\locked.dmp"), fs::perms::owner_read);
    fs::create_directories(WinPath::toHost("C:\\Users\\svc\\Documents"));
    std::ofstream(WinPath::toHost("C:\\Users\\svc\\Documents\\keep.txt")) << "mine";
    // Both links lead outside the report folder. Following either during removal would delete the
    // user's own file.
    fs::create_directory_symlink(WinPath::toHost("C:\\Users\\svc\\Documents"), WinPath::toHost(kReports + "\\junction"));
    fs::create_symlink(WinPath::toHost("C:\\Users\\svc\\Documents\\keep.txt"), WinPath::toHost(kReports + "\\file.dmp"));

    // Nothing qualifies: the real dump lies in a subfolder, which isn't searched, and the link's
    // .dmp name isn't enough.
    EXPECT_EQ(CrashLogsJob::lookForCrashFile(), "");
    // A trailing forward slash is accepted, and 1 means that the folder was removed.
    EXPECT_EQ(CrashLogsJob::removeDirectoryRecursive(kReports + "/"), 1);

    EXPECT_FALSE(exists(kReports));
    EXPECT_TRUE(exists("C:\\Users\\svc\\Documents\\keep.txt"));
    // Returns 0 for a folder that's already gone, and the next line expects the same for a path
    // that names a file.
    EXPECT_EQ(CrashLogsJob::removeDirectoryRecursive(kReports), 0);
    EXPECT_EQ(CrashLogsJob::removeDirectoryRecursive("C:\\Users\\svc\\Documents\\keep.txt"), 0);
}
