/*
 * Drives PanicUploader through its hourly checks against a test backend and compares what was sent
 * with what is left in the log folder, the registry and the temp folder. The fixture supplies the
 * clock and the ticker, so hours pass without real waiting. A test writes panic.log before it
 * calls start() or checkAt(), because both return only after a check has finished and the uploader
 * waits for its next tick. The clock value is shared with the uploader under a mutex, and the wait
 * count carries over from one check to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/components/panicuploader/PanicUploader.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/settings/Settings.h"
#include "platform/host/WinPath.h"
#include "support/AgentLogCapture.h"
#include "support/BackendFixture.h"
#include "support/KyvsimRun.h"
#include "support/ManualTicker.h"
#include "support/ShellOutput.h"

namespace {

using namespace std::chrono_literals;
using kyv::agent::panicuploader::PanicUploader;
using kyv::platform::WinPath;
using Clock = std::chrono::system_clock;

const std::string kLogFolder = kyv::agent::globalconsts::kLogFolder;
const std::string kProductKey = std::string("HKLM\\") + kyv::agent::globalconsts::kProductKeyPath;

// 2026-06-01 08:20:30 UTC, 10:20:30 in the test's Central European summer time.
const Clock::time_point kFirstUpload = Clock::from_time_t(1780302030);

// Maps a file name in the Windows log folder to its place on the host. An empty name gives the
// folder itself.
std::filesystem::path hostLog(const std::string& name)
{
    return WinPath::toHost(kLogFolder + "\\" + name);
}

// Replaces earlier content. The stream is a temporary, so it is flushed and closed before the
// function returns and the uploader can't see a half-written log.
void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Matches on the prefix "panic.log." with its final dot, which leaves out panic.log itself. The
// timestamps in the names have a fixed width, so sorting by name also sorts by age.
std::vector<std::string> panicCopies()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(hostLog("")))
        if (entry.path().filename().string().rfind("panic.log.", 0) == 0) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PanicUploaderTest : public backendtest::BackendFixture {
protected:
    void SetUp() override
    {
        // Local time is part of the rules: a fixed zone with summer time.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // The C library takes up a changed TZ reliably only through tzset(), and the zone must be
        // in place before local times are computed.
        tzset();
        BackendFixture::SetUp();
        backend.route("PUT", "/v2/agent/logs", TestBackend::Reply(200));
        std::filesystem::create_directories(hostLog(""));
    }

    void TearDown() override
    {
        // The uploader stops before the zone is reset; a check still running could otherwise name
        // its copy in another local time.
        stop();
        unsetenv("TZ");
        tzset();
    }

    void start()
    {
        PanicUploader::Options options;
        // The uploader asks for the time on each check, so a test can move it later. The lock is
        // needed because the test changes the value while the uploader is running.
        options.now = [this] {
            std::lock_guard lock(mu);
            return now;
        };
        // The ticker holds its own shared reference to the control, so the control lives as long
        // as either side needs it.
        options.newTicker = [control = ticks](std::chrono::steady_clock::duration interval) {
            EXPECT_EQ(interval, std::chrono::hours(1));
            return std::make_unique<tickertest::ManualTicker>(control);
        };
        uploader = std::make_shared<PanicUploader>(api, options);
        auto [ctx, cancel] = kyv::agent::Context::withCancel(kyv::agent::Context::background());
        cancelUploader = cancel;
        ASSERT_FALSE(uploader->Start(ctx));
        // The first check runs at once, before the first wait.
        ASSERT_TRUE(ticks->waitForWaits(++waits));
    }

    // Moves the clock and lets one hourly check run to its end.
    void checkAt(Clock::time_point when)
    {
        {
            std::lock_guard lock(mu);
            now = when;
        }
        // The tick comes after the clock change, or the check could still read the old time. Each
        // finished check adds one wait: start() awaits the first, the first checkAt() the second,
        // which is why the counter must not be reset.
        ticks->tick();
        ASSERT_TRUE(ticks->waitForWaits(++waits));
    }

    // Does nothing when no uploader was started, as in the test that builds its own. Cancelling
    // comes first, since the wait is for the end that the cancel brings about.
    void stop()
    {
        if (!uploader) return;
        cancelUploader();
        EXPECT_TRUE(uploader->Stopped()->waitFor(30s));
        uploader.reset();
    }

    // Reads the value through the simulator's command line, independently of Settings, and strips
    // line ends so that tests can compare exact digits.
    static std::string lastUploadValue()
    {
        std::string out = runKyvsim({"reg", "get", kProductKey, "lastPanicUpload"});
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // A folder that was never created counts as empty.
    static bool tempFolderEmpty()
    {
        const auto folder = WinPath::toHost(kyv::agent::globalconsts::kTempFolder);
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
    }

    std::mutex mu;
    Clock::time_point now = kFirstUpload;
    std::shared_ptr<tickertest::TickControl> ticks = std::make_shared<tickertest::TickControl>();
    int waits = 0;
    std::shared_ptr<PanicUploader> uploader;
    kyv::agent::CancelFunc cancelUploader;
    AgentLogCapture log;
};

TEST_F(PanicUploaderTest, ThePanicLogGoesOutZippedIsRenamedAndTheDayIsRecorded)
{
    // Twenty similar stack frames make the log repetitive enough for compression to shrink it,
    // which the "Defl:" check below relies on.
    std::string panic = "2026-06-01 10:00:00 - PANIC in worker: boom\n";
    for (int frame = 0; frame < 20; ++frame)
        panic += "  #" + std::to_string(frame) + " kyv::agent::worker::runWorker(std::shared_ptr<Context> const&)\n";
    writeFile(hostLog("panic.log"), panic);
    start();

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/v2/agent/logs");
    EXPECT_EQ(put.header("UDID"), backendtest::kUdid);
    EXPECT_EQ(put.header("Authorization"), "Bearer " + backendtest::kToken);
    EXPECT_EQ(put.header("Version"), "5.6.19");
    EXPECT_EQ(put.header("User-Agent"), kyv::agent::httpapi::HTTPAPI::UserAgent());

    const auto body = sim.root() / "uploaded.zip";
    writeFile(body, put.body);
    // Starts at a failing value, so a status that is never filled in can't pass as success.
    int status = -1;
    shellOutput("unzip -t '" + body.string() + "' >/dev/null", &status);
    EXPECT_EQ(status, 0) << "the body is a sound archive";
    // The -Z1 listing prints bare entry names, so equality proves there is exactly one entry,
    // stored without a folder path.
    const std::string listing = shellOutput("unzip -Z1 '" + body.string() + "'");
    EXPECT_EQ(listing, "panic.log\n");
    const std::string verbose = shellOutput("unzip -v '" + body.string() + "'");
    EXPECT_NE(verbose.find("Defl:"), std::string::npos) << verbose;
    EXPECT_EQ(shellOutput("unzip -p '" + body.string() + "' panic.log"), panic);

    EXPECT_FALSE(std::filesystem::exists(hostLog("panic.log")));
    EXPECT_EQ(readFile(hostLog("panic.log.20260601_102030")), panic) << "renamed with the local time";
    EXPECT_EQ(lastUploadValue(), "1780302030");
    EXPECT_EQ(kyv::agent::settings::Settings::LastPanicUpload(), 1780302030);
    EXPECT_TRUE(tempFolderEmpty()) << "no archive is left behind";
    EXPECT_EQ(log.count("CrashUploader: Renamed panic file"), 1);
}

TEST_F(PanicUploaderTest, AtMostOneUploadACalendarDay)
{
    writeFile(hostLog("panic.log"), "first\n");
    start();
    ASSERT_EQ(backend.requests().size(), 1u);

    writeFile(hostLog("panic.log"), "second\n");
    checkAt(kFirstUpload + 23h);
    EXPECT_EQ(backend.requests().size(), 1u) << "23 hours are not a day";
    // Exactly 24 hours is still too early: the elapsed time must exceed a day. One second later,
    // 1780302030 + 86400 + 1 = 1780388431 is recorded.
    checkAt(kFirstUpload + 24h);
    EXPECT_EQ(backend.requests().size(), 1u) << "the day ends at the same local time, not before";
    checkAt(kFirstUpload + 24h + 1s);
    ASSERT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(readFile(hostLog("panic.log.20260602_102031")), "second\n");
    EXPECT_EQ(lastUploadValue(), "1780388431");

    // Nothing to send: no request, nothing recorded, the next hour looks again.
    checkAt(kFirstUpload + 72h);
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(lastUploadValue(), "1780388431");
    EXPECT_GE(log.count("CrashUploader: No crashes to upload"), 1);
    // The empty check at 72 hours recorded no time, so the third log goes out one hour later
    // instead of a day later.
    writeFile(hostLog("panic.log"), "third\n");
    checkAt(kFirstUpload + 73h);
    EXPECT_EQ(backend.requests().size(), 3u);
}

TEST_F(PanicUploaderTest, TheDayIsCountedOnTheMachinesClock)
{
    // Uploaded an hour ago: not due, until the machine's clock is two days on.
    const std::string anHourAgo = std::to_string(static_cast<long long>(std::time(nullptr)) - 3600);
    ASSERT_EQ(runKyvsim({"reg", "set", kProductKey, "lastPanicUpload", anHourAgo}), "");
    // Built without options, so this uploader uses its default clock and not the fixture's.
    PanicUploader plain(api);
    EXPECT_FALSE(plain.shouldUpload());
    // The offset is in seconds: 172800 is two days, which makes the upload 49 hours old and
    // therefore due. Setting it back to 0 makes it one hour old again.
    runKyvsim({"os", "clock_offset=172800"});
    EXPECT_TRUE(plain.shouldUpload());
    runKyvsim({"os", "clock_offset=0"});
    EXPECT_FALSE(plain.shouldUpload());
}

TEST_F(PanicUploaderTest, AValueThatIsNoNumberCountsAsNeverUploaded)
{
    ASSERT_EQ(runKyvsim({"reg", "set", kProductKey, "lastPanicUpload", "yesterday"}), "");
    writeFile(hostLog("panic.log"), "boom\n");
    start();
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(lastUploadValue(), "1780302030");
}

TEST_F(PanicUploaderTest, ARefusedUploadKeepsTheLogAndTheNextHourSendsItAgain)
{
    // Replies are served in order: the first request gets 500 and the repeat gets 200.
    backend.route("PUT", "/v2/agent/logs", std::vector<TestBackend::Reply>{TestBackend::Reply(500), TestBackend::Reply(200)});
    writeFile(hostLog("panic.log"), "boom\n");
    start();

    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(readFile(hostLog("panic.log")), "boom\n") << "the log stays for the next try";
    EXPECT_TRUE(panicCopies().empty());
    EXPECT_EQ(kyv::agent::settings::Settings::LastPanicUpload(), 0) << "no day recorded";
    EXPECT_EQ(log.count("CrashUploader: File upload failed"), 1);
    EXPECT_TRUE(tempFolderEmpty());

    checkAt(kFirstUpload + 1h);
    ASSERT_EQ(backend.requests().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(hostLog("panic.log")));
    // The copy carries the time of the successful try, 11:20:30 local, and the recorded value is
    // likewise 1780302030 + 3600 = 1780305630.
    EXPECT_EQ(panicCopies(), std::vector<std::string>{"panic.log.20260601_112030"});
    EXPECT_EQ(kyv::agent::settings::Settings::LastPanicUpload(), 1780305630);
}

TEST_F(PanicUploaderTest, TwelveCopiesBecomeTheTenNewest)
{
    std::vector<std::string> older;
    // Days 10 to 20 give eleven old copies; the upload adds the twelfth.
    for (int day = 10; day < 21; ++day) {
        older.push_back("panic.log.202605" + std::to_string(day) + "_090000");
        writeFile(hostLog(older.back()), "old\n");
    }
    writeFile(hostLog("panic.log"), "new\n");
    writeFile(hostLog("panic.txt"), "not a copy\n");
    start();

    // Skipping the two oldest, 10 and 11 May, leaves nine old copies, and the new one makes ten.
    // panic.txt lacks the prefix, so it is neither counted nor removed.
    std::vector<std::string> expected(older.begin() + 2, older.end());
    expected.push_back("panic.log.20260601_102030");
    EXPECT_EQ(panicCopies(), expected);
    EXPECT_TRUE(std::filesystem::exists(hostLog("panic.txt")));
    EXPECT_EQ(log.count("cleanupOldPanicFiles: removed old panic file"), 2);
}

} // namespace
