#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/ConnectionCheck.h"
#include "core/protection/ConnectionQuality.h"
#include "common/Conditional.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTProcess.h"
#include "platform/system/Com.h"
#include "platform/wmi/WmiQuery.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <limits>

namespace {

using kyv::platform::ProcessLauncher;

TEST(ConnectionQualityTest, TheEModelRatesAndClassifies)
{
    // Latency and jitter are in milliseconds, loss in percent. For 100, 20 and 5, E = 100 + 2 * 20
    // + 10 = 150 and R = 93.2 - 150 / 40 - 2.5 * 5 = 76.95, which gives a score of about 3.904.
    // From E = 160 on, R starts from 93.2 - (E - 120) / 10 instead.
    const struct {
        int latency;
        double jitter;
        int loss;
        double score;
        const char* text;
        const char* color;
    } cases[] = {
        {30, 5.7, 0, 4.384, "Excellent", "#2bbb5a"},
        {100, 20, 5, 3.904, "Good", "#7bcd67"},
        {100, 20, 10, 3.327, "Good", "#7bcd67"},
        {100, 20, 20, 2.037, "Fair", "#feba12"},
        {100, 20, 25, 1.488, "Poor", "#faa11e"},
        // Jitter counts in whole milliseconds: 9.99 is 9, so E = 150 + 18 + 10.
        {150, 9.99, 0, 1 + 0.035 * 87.4 + 0.000007 * 87.4 * 27.4 * 12.6, "Excellent", "#2bbb5a"},
        // E of exactly 160 takes the second formula: R = 93.2 - 4.
        {150, 0, 0, 1 + 0.035 * 89.2 + 0.000007 * 89.2 * 29.2 * 10.8, "Excellent", "#2bbb5a"},
        // R below 0 and at 100 or more.
        {100, 0, 60, 1, "Poor", "#faa11e"},
        {-1000, 0, 0, 4.5, "Excellent", "#2bbb5a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.latency) + " " + std::to_string(c.jitter) + " " + std::to_string(c.loss));
        const ConnectionQuality quality = ConnectionQuality::rate(c.latency, c.jitter, c.loss);
        // The table holds most scores rounded to three decimals, so the comparison needs this
        // tolerance.
        EXPECT_NEAR(quality.score, c.score, 0.001);
        EXPECT_EQ(quality.text, c.text);
        EXPECT_EQ(quality.color, c.color);
    }
}

TEST(ConnectionCheckTest, ThePingWaitIsKeptInThirtyTwoBits)
{
    EXPECT_EQ(ConnectionCheck::pingCommandLine(2, "192.0.0.1"), "ping -t -w 2000 192.0.0.1");
    // Seconds become milliseconds, and 2147483647 * 1000 does not fit in 32 bits. The wait stops
    // at the nearest limit instead of wrapping round, here and for the lowest value below.
    EXPECT_EQ(ConnectionCheck::pingCommandLine(std::numeric_limits<int32_t>::max(), "192.0.0.1"),
              "ping -t -w 2147483647 192.0.0.1");
    EXPECT_EQ(ConnectionCheck::pingCommandLine(std::numeric_limits<int32_t>::min(), "192.0.0.1"),
              "ping -t -w -2147483648 192.0.0.1");
}

// Seconds, kept outside CheckRun so that clock callbacks without captures can read it. Each
// CheckRun sets it back to 1000, so two of them must not run at the same time.
int64_t g_clock = 1000;

// A check run over a ping double: each second of the output thread adds the
// next line the ping would print and moves the clock on by three seconds,
// past the spacing of counted time-outs. Effects are collected in order.
class CheckRun {
public:
    explicit CheckRun(std::string line) : m_line(std::move(line))
    {
        g_clock = 1000;
        // This is static and outlives a run. A value left by an earlier test could lie ahead of
        // the clock that has just gone back to 1000.
        VTNetworking::lastTimeoutTime = 0;
        VTNetworking::setPingClock([] { return g_clock; });
    }
    ~CheckRun() { VTNetworking::setPingClock(nullptr); }

    // The callbacks capture this object, so it has to outlive the check that uses them; run() sees
    // to that by keeping the check a temporary.
    ConnectionCheck::Hooks hooks()
    {
        ConnectionCheck::Hooks hooks;
        hooks.runPing = [this](const std::string& commandLine, std::string& output, std::string&, std::mutex& mutex) {
            std::unique_lock lock(m_mutex);
            commandLines.push_back(commandLine);
            // Nothing sets the stop flag on this path, so the run can end only because the ping
            // returned.
            if (pingEndsAtOnce) {
                // Ends while the output thread sleeps, so only the wake ends its sleep.
                m_changed.wait(lock, [this] { return m_sleeping; });
                return;
            }
            // Lending the addresses tells sleepSecond that a ping is running. They stay valid
            // because this call blocks until the stop flag is set, and the output pointer is
            // cleared under the same lock before it returns.
            m_output = &output;
            m_outputMutex = &mutex;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return stop.load(); });
            m_output = nullptr;
        };
        hooks.sleepSecond = [this](const std::function<bool()>& ended) {
            std::unique_lock lock(m_mutex);
            // Releases a ping that is waiting to end while the output side sleeps. The flag is not
            // reset, so it means that a sleep has begun at some time.
            m_sleeping = true;
            m_changed.notify_all();
            // Every end is told, a ping's that ended by itself through
            // pingEnded; the limit only guards against a hang.
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!m_output && !ended()) {
                if (m_changed.wait_until(lock, guard) == std::cv_status::timeout) {
                    ADD_FAILURE() << "the second's sleep was not woken";
                    break;
                }
            }
            // Woken by the end of the run or by the guard: there is no buffer to write to, and the
            // clock stays where it is.
            if (!m_output)
                return;
            // m_mutex is already held here and the output mutex is taken second. realPingHooks
            // keeps the same order, so the two locks cannot block each other.
            std::lock_guard outputLock(*m_outputMutex);
            *m_output += m_line;
            g_clock += 3;
        };
        hooks.pingEnded = [this] {
            {
                // Taken and released with nothing inside. A sleeper that has just found ended()
                // false still holds the mutex until it waits, so passing through here first means
                // the notification cannot fall into that gap.
                std::lock_guard lock(m_mutex);
            }
            m_changed.notify_all();
        };
        hooks.exiting = [] { return false; };
        hooks.connected = [] { return true; };
        hooks.countTimeouts = [] { return true; };
        // The returned text stands for the routing table and is expected again in the log line
        // written before a reconnect.
        hooks.runCommand = [this](const std::string& commandLine) {
            effects += "run " + commandLine + ";";
            return std::string("routes");
        };
        hooks.now = [] { return g_clock; };
        // A reconnect also has to end the run, because the fake ping blocks until the stop flag is
        // set.
        hooks.reconnect = [this] {
            effects += "reconnect;";
            end();
        };
        hooks.httpHealthChecks = [this] { effects += "http;"; };
        hooks.cpuUsage = [] { return 12.5; };
        hooks.publicAddress = [] { return std::string("203.0.113.50"); };
        hooks.updatePublicAddress = [] {};
        hooks.agentLinkEnabled = [this] { return agentLink; };
        hooks.postToAgent = [this](const std::string& record, uint32_t& status) {
            records.push_back(record);
            effects += "agent;";
            // The status goes back through the reference and the body through the return value, so
            // a test can pair a bad status with a body that is not empty.
            status = agentStatus;
            endAfterPosts();
            return std::string("busy");
        };
        hooks.postDirect = [this](const std::string& record) {
            records.push_back(record);
            effects += "post;";
            // Runs before the stop flag can be set, so the callback still finds the ping running.
            if (onPost)
                onPost();
            endAfterPosts();
            return std::string(R"({"text":"Fine","color":"#123456"})");
        };
        hooks.notifyQuality = [this](const std::string& quality) { effects += quality + ";"; };
        // The real ping replaces only runPing and sleepSecond; the other hooks, and so the order
        // of effects, stay the same.
        return realPing ? realPingHooks(std::move(hooks)) : hooks;
    }

    // The stand-in ping itself; a second of the cycle lasts until it has
    // printed one more line.
    ConnectionCheck::Hooks realPingHooks(ConnectionCheck::Hooks hooks)
    {
        hooks.runPing = [this](const std::string& commandLine, std::string& output, std::string& errorOutput,
                               std::mutex& mutex) {
            {
                std::lock_guard lock(m_mutex);
                commandLines.push_back(commandLine);
                m_output = &output;
                m_outputMutex = &mutex;
            }
            // Blocks for the whole life of the ping. The lock above is released first, because
            // sleepSecond needs it while the ping prints.
            VTProcess::runUntilStopped(commandLine, stop, m_running, output, errorOutput, mutex, false);
        };
        hooks.sleepSecond = [this](const std::function<bool()>& ended) {
            while (!ended()) {
                {
                    std::lock_guard lock(m_mutex);
                    if (m_output) {
                        std::lock_guard outputLock(*m_outputMutex);
                        // Counts line ends, so a line that is only partly printed does not yet
                        // make a second pass.
                        const size_t lines = static_cast<size_t>(std::count(m_output->begin(), m_output->end(), '\n'));
                        // The cycle took what was printed.
                        if (lines < m_linesSeen)
                            m_linesSeen = 0;
                        // Any growth counts as one second, even when several lines arrived between
                        // two looks. After four lines seen and a buffer emptied by the cycle, the
                        // count starts from zero again and the next line ends the wait.
                        if (lines > m_linesSeen) {
                            m_linesSeen = lines;
                            g_clock += 3;
                            return;
                        }
                    }
                }
                // Sleeps with both locks released, so the ping can add to its output meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        return hooks;
    }

    // Blocks until the run is over. Tests set the fields before this call and read the results
    // from the same fields afterwards, since the members are handed to the check by reference.
    void run()
    {
        ConnectionCheck::Policy policy{icmpHealthCheck, timeoutSeconds, failCount, httpHealthCheck, showQuality};
        ConnectionCheck::Members members{stop, pingTimeout, lastReconnect, qualityText, qualityColor};
        ConnectionCheck(policy, members, hooks()).run(ConnectionCheck::kTarget, "198.18.0.9");
    }

    std::atomic<bool> icmpHealthCheck{true};
    // In seconds; 2 becomes the "-w 2000" that the tests expect on the ping command line.
    std::atomic<int32_t> timeoutSeconds{2};
    std::atomic<int32_t> failCount{10};
    std::atomic<int32_t> httpHealthCheck{0};
    std::atomic<bool> showQuality{true};
    StopFlag stop;
    std::atomic<bool> pingTimeout{false};
    std::atomic<int64_t> lastReconnect{0};
    std::string qualityText;
    std::string qualityColor;
    bool agentLink = false;
    uint32_t agentStatus = 200;
    bool pingEndsAtOnce = false;
    bool realPing = false;
    std::function<void()> onPost;
    // The run stops at this number of posts, counted over both the agent and the direct way. It
    // has to be at least 1, because the comparison is made after a record was added and asks for
    // equality.
    size_t postsToRun = 1;
    std::vector<std::string> commandLines;
    std::vector<std::string> records;
    std::string effects;

private:
    void endAfterPosts()
    {
        if (records.size() == postsToRun)
            end();
    }
    // The flag changes under the mutex, so the waiting ping cannot miss it between its test and
    // its wait. The mutex is not recursive, so a caller must not hold it.
    void end()
    {
        std::lock_guard lock(m_mutex);
        stop = true;
        m_changed.notify_all();
    }

    std::string m_line;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Null until a ping has lent its buffer. The pointer is guarded by m_mutex, the text it points
    // to by the mutex in m_outputMutex.
    std::string* m_output = nullptr;
    std::mutex* m_outputMutex = nullptr;
    bool m_sleeping = false;
    size_t m_linesSeen = 0;
    Conditional m_running;
};

// The 3 ms here is the latency expected in the posted record, and equal times in every reply give
// a jitter of 0.0.
const char* const kReply = "Reply from 192.0.0.1: bytes=32 time=3ms TTL=64\r\n";

TEST(ConnectionCheckTest, TheFirstCycleReportsTheNextSixRateLocallyAndTheEighthReportsAgain)
{
    CheckRun check(kReply);
    // Cycle one posts, cycles two to seven rate locally, and cycle eight makes the second post,
    // which ends the run.
    check.postsToRun = 2;
    check.httpHealthCheck = 1;
    check.run();
    ASSERT_EQ(check.commandLines, std::vector<std::string>{"ping -t -w 2000 192.0.0.1"});
    const std::string fine = R"({"text":"Fine","color":"#123456"};)";
    const std::string local = R"(http;{"text":"Excellent","color":"#2bbb5a"};)";
    std::string expected = "http;post;" + fine;
    for (int i = 0; i < 6; ++i)
        expected += local;
    // The second post has already set the stop flag, yet its quality is still expected: a run that
    // is stopping finishes reporting the answer it holds.
    expected += "http;post;" + fine;
    EXPECT_EQ(check.effects, expected);
    ASSERT_EQ(check.records.size(), 2u);
    EXPECT_EQ(check.records[0], R"({"client_ip":"203.0.113.50","host_ip":"198.18.0.9","latency":3,"jitter":0.0,)"
                                R"("packet_loss":0,"host_total":12.5})");
    EXPECT_EQ(check.qualityText, "Fine");
    EXPECT_FALSE(check.pingTimeout);
}

TEST(ConnectionCheckTest, WithoutShowQualityNothingIsSent)
{
    CheckRun check(kReply);
    check.showQuality = false;
    check.run();
    // The record is still posted and the answer still kept in the members; only the notification
    // is missing.
    EXPECT_EQ(check.effects, "post;");
    EXPECT_EQ(check.qualityColor, "#123456");
}

TEST(ConnectionCheckTest, AnAgentAnswerOutsideTwoHundredsIsAnEmptyAnswer)
{
    CheckRun check(kReply);
    check.agentLink = true;
    check.agentStatus = 503;
    ConsoleLogCapture log;
    check.run();
    // The refused record is not sent again by the direct way, and no quality is notified. The body
    // "busy" appears in the log but is not taken as an answer.
    EXPECT_EQ(check.effects, "agent;");
    EXPECT_TRUE(log.contains("checkConnection: kyvagentv2 bad return code: 503"));
    EXPECT_TRUE(log.contains("checkConnection: kyvagentv2 bad return resp: busy"));
    EXPECT_TRUE(log.contains("DDOS:statistics:FAIL:call kyvagentv2"));
    EXPECT_TRUE(log.contains("checkConnection: Response from server post results is empty"));
}

TEST(ConnectionCheckTest, TimeOutsInARowReconnect)
{
    CheckRun check("Request timed out.\r\n");
    ConsoleLogCapture log;
    check.run();
    // The routes are printed before the reconnect, while they still show the state that failed.
    EXPECT_EQ(check.effects, "run route print;reconnect;");
    EXPECT_TRUE(check.pingTimeout);
    // The clock starts at 1000 and gains 3 with each fake second, so 1033 places the reconnect
    // after eleven of them.
    EXPECT_EQ(check.lastReconnect, 1033);
    EXPECT_TRUE(log.contains("checkConnection: Before ping timeout disconnect routes: routes"));
    EXPECT_TRUE(log.contains("checkConnection: HealthCheck Failed: Pinging server timed out 10 or more times in a row, "
                             "reconnecting because icmpHealthCheck is not 0"));
}

TEST(ConnectionCheckTest, APingThatEndsByItselfEndsTheRun)
{
    CheckRun check(kReply);
    check.pingEndsAtOnce = true;
    ConsoleLogCapture log;
    check.run();
    EXPECT_TRUE(log.contains("checkConnection: ping ended by itself, ending this check run"));
    // No post and no reconnect: a ping that ends by itself is not treated as a failed connection.
    EXPECT_EQ(check.effects, "");
}

// Runs body on a thread of its own inside a fresh network namespace with
// loopback up; the namespace and its links go when the thread ends. Empty
// when it could be made, else why not.
std::string inNamespace(const std::function<void()>& body)
{
    std::string problem;
    std::thread thread([&] {
        // unshare moves only the calling thread, which is why this runs on a new one. Processes
        // and threads started from it inherit the namespace, while the rest of the test program
        // keeps its network.
        if (::unshare(CLONE_NEWNET) != 0) {
            problem = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        // With the address on loopback the kernel itself answers pings to 192.0.0.1.
        if (std::system("ip link set lo up && ip addr add 192.0.0.1/32 dev lo") != 0) {
            problem = "cannot bring loopback up with 192.0.0.1";
            return;
        }
        body();
    });
    // problem is written by the thread and read only after this join, so it needs no lock.
    thread.join();
    return problem;
}

// Returns the wanted text if a listed process has exactly that command line. A failed locator,
// connection or query gives an empty string, just as no match does.
std::string processCommandLineOf(const std::string& wanted)
{
    using kyv::platform::WmiQuery;
    kyv::platform::Com::initialize(kyv::platform::Com::Apartment::Multithreaded);
    std::vector<WmiQuery::Row> rows;
    std::string found;
    if (WmiQuery::createLocator() == WmiQuery::kOk && WmiQuery::connect("ROOT\\CIMV2") == WmiQuery::kOk &&
        WmiQuery::query("ROOT\\CIMV2", "SELECT ProcessId,CommandLine,ExecutablePath FROM Win32_Process", rows) ==
            WmiQuery::kOk) {
        for (const auto& row : rows) {
            if (row.at("CommandLine") == wanted)
                found = wanted;
        }
    }
    kyv::platform::Com::uninitialize();
    return found;
}

// The stand-in ping through the tunnel's fixed address: answered on the
// namespace's loopback, a cycle reports real figures; once the address goes
// silent (routed into a link whose peer drops everything), counted time-outs
// reconnect.
TEST(ConnectionCheckInNamespace, RealRepliesReportAndSilenceReconnects)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    SimRootGuard root;
    // The runs live only inside the namespace body, so what they saw is copied out here and
    // checked after its thread has ended.
    std::string seenCommandLine;
    std::vector<std::string> records;
    std::string effects;
    std::string log;
    const std::string problem = inNamespace([&] {
        {
            CheckRun check("");
            check.realPing = true;
            check.showQuality = false;
            // Looks at the process list from inside the post, while the ping is still running;
            // after the run there would be nothing to find.
            check.onPost = [&] { seenCommandLine = processCommandLineOf("ping -t -w 2000 192.0.0.1"); };
            check.run();
            records = check.records;
        }
        // The permanent neighbour entry matters: without it address resolution would fail and the
        // ping would be told that the host is unreachable. With it, packets leave for a hardware
        // address nobody answers to, and the ping times out.
        if (std::system("ip addr del 192.0.0.1/32 dev lo && ip link add kyvq0 type veth peer name kyvq1 && "
                        "ip link set kyvq0 up && ip link set kyvq1 up && ip addr add 198.18.5.1/24 dev kyvq0 && "
                        "ip route add 192.0.0.1/32 dev kyvq0 && "
                        "ip neigh add 192.0.0.1 lladdr 02:00:00:00:00:01 dev kyvq0 nud permanent") != 0) {
            // Kept as the effects, so a failed setup shows up in the comparison below and fails
            // the test instead of skipping it.
            effects = "no silent route";
            return;
        }
        CheckRun silent("");
        silent.realPing = true;
        // These time-outs last their real two seconds each, so three in a row are asked for
        // instead of ten.
        silent.failCount = 3;
        ConsoleLogCapture capture;
        silent.run();
        log = capture.text();
        effects = silent.effects;
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_EQ(records.size(), 1u);
    // The latency is measured here, so the check stops before its value.
    EXPECT_NE(records[0].find(R"("host_ip":"198.18.0.9","latency":)"), std::string::npos) << records[0];
    EXPECT_NE(records[0].find(R"("packet_loss":0,)"), std::string::npos) << records[0];
    EXPECT_EQ(effects, "run route print;reconnect;");
    EXPECT_NE(log.find("checkConnection: HealthCheck Failed: Pinging server timed out 3 or more times in a row, "
                       "reconnecting because icmpHealthCheck is not 0"),
              std::string::npos);
    EXPECT_EQ(seenCommandLine, "ping -t -w 2000 192.0.0.1");
}

TEST(PingKillerTest, OnlyAPingImageNamingATargetAsAWordIsOurs)
{
    const struct {
        const char* image;
        const char* commandLine;
        bool ours;
    } cases[] = {
        {"C:\\Windows\\System32\\PING.EXE", "ping -t -w 2000 192.0.0.1", true},
        {"C:\\Windows\\System32\\ping.exe", "\"ping\" -t 203.0.113.1", true},
        {"C:\\Windows\\System32\\PING.EXE", "ping -t 192.0.0.10", false},
        {"C:\\Windows\\System32\\PING.EXE", "ping -t 127.0.0.1", false},
        {"C:\\Tools\\mapping\\sync.exe", "sync.exe 192.0.0.1", false},
        {"C:\\Tools\\pinger.exe", "pinger 192.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectionCheck::isLeftoverPing(c.image, c.commandLine), c.ours) << c.image << " " << c.commandLine;
}

// Two stand-in pings: one to a target of the check, answered by the
// outbound guard, and one to loopback.
class PingKillerRun : public testing::Test {
protected:
    void SetUp() override
    {
        ProcessLauncher::Options options;
        ASSERT_EQ(ProcessLauncher::start("ping -t 203.0.113.1", options, m_ours), 0u);
        ASSERT_EQ(ProcessLauncher::start("ping -t 127.0.0.1", options, m_other), 0u);
    }
    void TearDown() override
    {
        // Covers both processes whatever the test did with them, and waits without a limit so that
        // none is left for the next test.
        for (auto* started : {&m_ours, &m_other}) {
            started->process.terminate(0);
            started->process.wait(-1);
        }
    }

    // Declared first, so the simulated root is set up before the pings start and goes away after
    // their handles.
    SimRootGuard m_root;
    ProcessLauncher::Started m_ours;
    ProcessLauncher::Started m_other;
};

TEST_F(PingKillerRun, ALeftoverPingIsEndedAndOthersKeepRunning)
{
    ConsoleLogCapture log;
    ConnectionCheck::endLeftoverPings();
    EXPECT_EQ(m_ours.process.wait(-1), kyv::platform::Process::kWaitObject0);
    uint32_t code = 0;
    m_ours.process.exitCode(code);
    // TearDown ends processes with code 0, so a 1 here comes from endLeftoverPings.
    EXPECT_EQ(code, 1u);
    // A wait of zero only asks for the state; a time-out means the loopback ping is still running.
    EXPECT_EQ(m_other.process.wait(0), kyv::platform::Process::kWaitTimeout);
    EXPECT_TRUE(log.contains("Found ping command with pid: " + std::to_string(m_ours.process.id()) +
                             ", commandLine: ping -t 203.0.113.1 terminating"));
}

TEST_F(PingKillerRun, APingStartedOutsideTheLauncherIsFoundByTheImageItPlays)
{
    // Started as a shell starts it, by the host path of its System32 link.
    std::string link = kyv::platform::WinPath::toHost("C:\\Windows\\System32\\ping.exe").string();
    std::string loop = "-t", target = "203.0.113.1";
    char* argv[] = {link.data(), loop.data(), target.data(), nullptr};
    pid_t stray = -1;
    ASSERT_EQ(::posix_spawn(&stray, link.c_str(), nullptr, nullptr, argv, environ), 0);
    // Until its exec the child is a copy of this program.
    const auto own = std::filesystem::read_symlink("/proc/self/exe");
    // If the link cannot be read, the call with an error code returns an empty path, which differs
    // from this program's and ends the loop.
    for (std::error_code error; std::filesystem::read_symlink("/proc/" + std::to_string(stray) + "/exe", error) == own;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool listed = false;
    for (const auto& entry : ProcessLauncher::list()) {
        if (entry.pid == static_cast<uint32_t>(stray)) {
            // The process was started by a host path, yet the list has to give the Windows path,
            // because the image is what a leftover ping is recognised by.
            EXPECT_EQ(entry.image, "C:\\Windows\\System32\\ping.exe");
            listed = true;
        }
    }
    EXPECT_TRUE(listed);

    ConsoleLogCapture log;
    ConnectionCheck::endLeftoverPings();
    // Ended at once when found; the limit only keeps a stray that was not from hanging the test.
    int status = 0;
    pid_t ended = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The stray is a direct child of this test, so it has to be reaped here. WNOHANG gives 0 while
    // it runs and its pid once it has ended.
    while ((ended = ::waitpid(stray, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Cleans up a stray that outlived the limit. ended stays 0, so the expectation below still
    // fails.
    if (ended == 0) {
        ::kill(stray, SIGKILL);
        ::waitpid(stray, &status, 0);
    }
    EXPECT_EQ(ended, stray) << "the stray ping still runs";
    // The text stops before the command line, since this ping's first argument is a host path and
    // not plain "ping".
    EXPECT_TRUE(log.contains("Found ping command with pid: " + std::to_string(stray) + ", commandLine: "));
    EXPECT_EQ(m_other.process.wait(0), kyv::platform::Process::kWaitTimeout);
}

TEST_F(PingKillerRun, EachFailedStepWarnsAndEndsNothing)
{
    const struct {
        const char* step;
        const char* warning;
    } cases[] = {
        {"locator", "CoCreateInstance failed when looking for ping.exe: 0x80040154"},
        {"connect", "Unable to connect to ROOT\\CIMV2 to get process list to check for ping.exe"},
        {"query", "Unable to query for process list to check for ping.exe error: 0x80041017"},
    };
    // Matched to the cases by index. The code for the connect step is not expected in its warning,
    // which names only the namespace.
    const char* codes[] = {"0x80040154", "0x80041003", "0x80041017"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].step);
        int status = -1;
        runKyvsim({"wmi", "fault", cases[i].step, codes[i]}, &status);
        // Without a fault in place the call below would really end the ping, so the test stops
        // here if it could not be set.
        ASSERT_EQ(status, 0);
        // A fresh capture for each step, so a warning from an earlier pass cannot satisfy this
        // one.
        ConsoleLogCapture log;
        ConnectionCheck::endLeftoverPings();
        EXPECT_TRUE(log.contains(cases[i].warning));
        // Cleared before the next pass, because a locator fault left in place would fail the run
        // before it reached the connection or the query.
        runKyvsim({"wmi", "fault", "clear"}, &status);
    }
    // Checked after all three passes: the ping that would normally be ended is still running.
    EXPECT_EQ(m_ours.process.wait(0), kyv::platform::Process::kWaitTimeout);
}

} // namespace
