/*
 * Runs NotifyThread on a thread of its own against a scripted key endpoint and a TLS websocket
 * server in the same process. The thread fetches a key, connects with it, and turns callAPI
 * messages into triggers one after the other; the tests play the jobs that clear those triggers.
 * Time is replaced in two places: JobTiming records the thread's own waits, and ClientClock
 * controls those of the websocket client. A test that changes the server or the host has to stop
 * the thread first and reset stop before starting it again.
 */
#include "JobFixture.h"

#include "common/LogExcerpt.h"
#include "core/sync/NotifyThread.h"
#include "platform/sockets/HostsFile.h"
#include "platform/sockets/OutboundGuard.h"
#include "support/WebsocketServer.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <fstream>
#include <thread>

using namespace jobtest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Upper bound for waits that normally end much sooner; reaching it means that a test has failed.
constexpr milliseconds kLimit{20000};
const std::string kKey = "k3y-0f-the-day";

// The websocket client's waits: the keep-alive's 30 s pass one per tick,
// the dispatcher's idle second passes unless held, the rest at once.
class ClientClock {
public:
    // The length of a wait tells which part of the client is asking: 30000 ms is the keep-alive,
    // 1000 ms the dispatcher. Other lengths return at once.
    void sleep(milliseconds length, const std::function<bool()>& stopping)
    {
        std::unique_lock lock(m_mutex);
        if (length == milliseconds(30000)) {
            // Looks again every 5 ms, because neither tick nor a stop of the client signals the
            // condition variable. A tick given before the wait begins stays in m_ticks and is not
            // lost.
            while (m_ticks == 0 && !stopping())
                m_changed.wait_for(lock, milliseconds(5));
            // The loop also ends on stopping with no tick left; counting down then would wrap the
            // unsigned counter.
            if (m_ticks > 0)
                --m_ticks;
        } else if (length == milliseconds(1000)) {
            // Counted on entry, before the holding loop, so that hold can see the dispatcher
            // arrive while it is kept there.
            ++m_idlePasses;
            m_changed.notify_all();
            while (m_held && !stopping())
                m_changed.wait_for(lock, milliseconds(5));
            // Gives up the mutex for a moment and keeps the idle dispatcher from spinning.
            m_changed.wait_for(lock, milliseconds(2));
        }
    }
    void tick()
    {
        std::lock_guard lock(m_mutex);
        ++m_ticks;
    }
    // Holds the dispatcher in its next idle pass and returns once it is
    // there: what arrives meanwhile waits for one batch. (Setting the flag
    // alone let a dispatcher between two passes take half the messages.)
    bool hold()
    {
        std::unique_lock lock(m_mutex);
        m_held = true;
        // Read under the same lock that sets the flag, so a pass counted after this value is sure
        // to find m_held set.
        const size_t seen = m_idlePasses;
        return m_changed.wait_for(lock, kLimit, [&] { return m_idlePasses > seen; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    // Waits for the dispatcher's next idle pass after now.
    bool nextIdlePass()
    {
        std::unique_lock lock(m_mutex);
        const size_t seen = m_idlePasses;
        // The next pass alone is not enough, since the dispatcher may have looked at its queue
        // just before this call. With seen at 7 the wait ends at 9, so the round between passes 8
        // and 9 lies wholly after the call. It must not be used while the dispatcher is held.
        return m_changed.wait_for(lock, kLimit, [&] { return m_idlePasses > seen + 1; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_ticks = 0;
    size_t m_idlePasses = 0;
    bool m_held = false;
};

class NotifyThreadTest : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        dir = sim.root() / "websocket";
        fs::create_directories(dir);
        // Signed by the back end's authority for the name localhost, which is the host startThread
        // connects to by default. The tests with refused certificates change one of these two.
        auto [certificate, key] = makeServerCertificate(dir, backend.authority().certificate, backend.authority().key,
                                                        "localhost");
        ASSERT_FALSE(certificate.empty());
        server = std::make_unique<WebsocketServer>(certificate, key);
        keyReply(200, "{\"key\":\"" + kKey + "\"}");
        // The thread's own waits are recorded; its 100 ms polls take a moment.
        JobTiming::Hooks timing;
        // Waits are recorded and return at once, so a wait of ten seconds costs the test nothing.
        // The 100 ms polls really sleep for 2 ms, which keeps the polling loop from taking a whole
        // core.
        timing.sleep = [this](milliseconds length) {
            {
                std::lock_guard lock(mutex);
                sleeps.push_back(length);
            }
            if (length == milliseconds(100))
                std::this_thread::sleep_for(milliseconds(2));
        };
        timing.jitter = [] { return kJitter; };
        timing.random = [] { return 0u; };
        JobTiming::set(timing);
    }
    // The thread goes first, because its hooks use the clock, the triggers and the back end.
    // Calling stopThread again after a test has done so does nothing more.
    void TearDown() override
    {
        stopThread();
        server.reset();
        JobFixture::TearDown();
    }

    void keyReply(int status, const std::string& body)
    {
        backend.route("GET", "/v1/agent/wskey", TestBackend::Reply{status, body});
    }
    void startThread(milliseconds pongTimeout = milliseconds(10000), std::string host = {})
    {
        NotifyThread::Hooks hooks;
        hooks.started = [] { return true; };
        hooks.udid = env.udid;
        hooks.initialized = [] { return true; };
        hooks.fetchKey = [this](const ApiRequest& request) { return backendCalls->getApiResponse(request, true, true); };
        // The port is read at the start, so a test that replaces the server has to do it before
        // this call.
        if (host.empty())
            host = "localhost:" + std::to_string(server->port());
        hooks.websocketHost = [host] { return host; };
        hooks.afterServerError = [] {};
        hooks.triggers = &triggers;
        hooks.refreshCache = &refreshCache;
        hooks.clientTiming.pongTimeout = pongTimeout;
        hooks.clientTiming.sleep = [this](milliseconds length, const std::function<bool()>& stopping) {
            clock.sleep(length, stopping);
        };
        notifyThread = std::make_unique<NotifyThread>(std::move(hooks));
        runner = std::thread([this] {
            // The flag is looked at between two calls of runOnce, so stopThread waits for the
            // current call to return.
            while (!stop && notifyThread->runOnce()) {
            }
        });
    }
    void stopThread()
    {
        // Set before the join, or the join would not end. The object is destroyed after the join
        // because the runner is still calling it until then. The flag stays true, so a test that
        // starts another thread has to reset it.
        stop = true;
        if (runner.joinable())
            runner.join();
        notifyThread.reset();
    }
    size_t keyRequests()
    {
        size_t found = 0;
        for (const auto& request : backend.requests())
            found += request.path == "/v1/agent/wskey" ? 1 : 0;
        return found;
    }
    // Waits for at least this many key requests since the back end's list was last cleared.
    bool waitForKeyRequests(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (keyRequests() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Wakes on a request to whatever path, so the loop counts again. A key request
            // arriving between the count and this line would not wake it; the 200 ms limit leads
            // to a new count in that case.
            backend.waitForRequests(backend.requests().size() + 1, milliseconds(200));
        }
        return true;
    }
    // The job of an API: waits for its trigger, then finishes.
    void runJob(ApiId id)
    {
        // The dispatcher must have set the cache flag together with the trigger. Setting the
        // trigger to 0 comes last, since that is the sign that the job is finished and the next
        // API may run.
        ASSERT_TRUE(triggers[id].waitFor(static_cast<int32_t>(kLimit.count()), 1)) << id;
        EXPECT_TRUE(refreshCache[id].exchange(false)) << id;
        triggers[id].set(0);
    }
    // Takes the mutex because the runner may be adding to the list at the same time.
    size_t tenSecondWaits()
    {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), milliseconds(10000)));
    }

    fs::path dir;
    std::unique_ptr<WebsocketServer> server;
    ClientClock clock;
    std::unique_ptr<NotifyThread> notifyThread;
    std::thread runner;
    std::atomic<bool> stop{false};
};

TEST_F(NotifyThreadTest, ConnectsWithAFreshKeyAndRunsRequestedApisOneAfterTheOther)
{
    startThread();
    std::string path;
    ASSERT_TRUE(server->waitForOpen(kLimit, &path));
    EXPECT_EQ(keyRequests(), 1u);
    EXPECT_THAT(path, EndsWith("/v1/agent/notify/" + kKey));

    ASSERT_TRUE(server->send("{\"callAPI\":\"home\"}"));
    runJob(Home);

    // Arriving together: one home run, home (1) before lzt (8).
    ASSERT_TRUE(clock.hold());
    for (const char* message : {"{\"callAPI\":\"lzt\"}", "{\"callAPI\":\"home\"}", "{\"callAPI\":\"home\"}",
                                "{\"callAPI\":\"home\"}", "{\"callAPI\":\"verify\"}"})
        ASSERT_TRUE(server->send(message));
    // Makes sure the client has taken in the five messages before the dispatcher goes on; a
    // release too early could split them into two batches.
    ASSERT_TRUE(server->roundTrip(kLimit));
    clock.release();
    ASSERT_TRUE(triggers[Home].waitFor(static_cast<int32_t>(kLimit.count()), 1));
    // Home is still running, so lzt has to wait for its turn.
    EXPECT_EQ(triggers[LanZeroTrust].get(), 0);
    runJob(Home);
    runJob(LanZeroTrust);
    // Gives the dispatcher a full round in which it could wrongly start home again or start
    // verify.
    ASSERT_TRUE(clock.nextIdlePass());
    EXPECT_EQ(triggers[Home].get(), 0);
    EXPECT_EQ(triggers[Verify].get(), 0);

    // Keep-alive pings on the injected 30 s.
    clock.tick();
    std::string payload;
    ASSERT_TRUE(server->waitForPings(1, kLimit, &payload));
    EXPECT_EQ(payload, "heartbeat");
    // The client counts a ping unanswered unless its pong came before the
    // next 30 s passed; this clock passes them at once.
    ASSERT_TRUE(server->roundTrip(kLimit));
    clock.tick();
    ASSERT_TRUE(server->waitForPings(2, kLimit));

    stopThread();
    int code = 0;
    std::string reason;
    ASSERT_TRUE(server->waitForClose(kLimit, code, reason));
    // 1000 is the websocket code for a normal closure.
    EXPECT_EQ(code, 1000);
    EXPECT_EQ(reason, "reconnecting");

    const std::string text = logText();
    // Four home messages were queued, one alone and three together, but they led to two runs.
    EXPECT_EQ(count(text, "enqueuing request to home"), 4u);
    EXPECT_EQ(count(text, "websocket waiting for home data to update"), 2u);
    EXPECT_EQ(count(text, "websocket done waiting for home data to update"), 2u);
    EXPECT_EQ(count(text, "websocket waiting for lzt data to update"), 1u);
    EXPECT_THAT(text, HasSubstr("websocket request for verify has no job, not dispatching it"));
    EXPECT_THAT(text, HasSubstr("closing websocket connection"));
    EXPECT_THAT(text, Not(HasSubstr("lost connection to server")));
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
}

TEST_F(NotifyThreadTest, StrangeMessagesAreLoggedAndQueueNothing)
{
    startThread();
    ASSERT_TRUE(server->waitForOpen(kLimit));
    // In order: wrong case, an unknown name, no callAPI, no JSON, a number as the name, text after
    // the object, and a name of one megabyte.
    const std::vector<std::string> messages{"{\"callAPI\":\"Home\"}", "{\"callAPI\":\"wireguard\"}", "{}",
                                            "not json at all", "{\"callAPI\":1}",
                                            "{\"callAPI\":\"home\"} trailing",
                                            "{\"callAPI\":\"" + std::string(1 << 20, 'x') + "\"}"};
    for (const auto& message : messages)
        ASSERT_TRUE(server->send(message));
    ASSERT_TRUE(server->roundTrip(kLimit));
    ASSERT_TRUE(clock.nextIdlePass());
    for (size_t id = 0; id < triggers.size(); ++id)
        EXPECT_EQ(triggers[id].get(), 0) << id;
    // Still the first connection: none of the messages made the client reconnect.
    EXPECT_EQ(server->opened(), 1u);
    EXPECT_TRUE(server->send("{\"callAPI\":\"home\"}"));
    runJob(Home);

    stopThread();
    const std::string text = logText();
    EXPECT_EQ(count(text, "got strange message from notify websocket"), messages.size());
    EXPECT_THAT(text, HasSubstr("got strange message from notify websocket{}"));
    // The megabyte message is logged cut, with its length, in both lines.
    EXPECT_EQ(count(text, " ... (" + std::to_string(messages.back().size()) + " bytes in all)"), 2u);
    // The message has 12 characters before its first x, so a cut of kLogExcerptBytes from its
    // start holds fewer letters than this.
    EXPECT_THAT(text, Not(HasSubstr(std::string(kLogExcerptBytes, 'x'))));
}

TEST_F(NotifyThreadTest, AServerThatStopsAnsweringPingsIsLeftForANewKey)
{
    // The pong timeout runs in real time, hence 200 ms instead of the usual ten seconds.
    startThread(milliseconds(200));
    ASSERT_TRUE(server->waitForOpen(kLimit));
    // Has to come before the tick, or the server could answer the first ping.
    server->answerPings(false);
    clock.tick();
    ASSERT_TRUE(server->waitForPings(1, kLimit));
    // The second key request shows that the thread gave up the connection and began again.
    ASSERT_TRUE(waitForKeyRequests(2));
    EXPECT_GE(tenSecondWaits(), 1u);

    stopThread();
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("websocket pong timeout heartbeat"));
    EXPECT_THAT(text, HasSubstr("websocket is dead"));
}

TEST_F(NotifyThreadTest, ServerCertificatesForAnotherNameOrFromAnUntrustedCaAreRefused)
{
    TestBackend::Authority stranger = TestBackend::makeAuthority(dir, "Stranger CA");
    // Each case has one fault: the right authority with the wrong name, then the right name from
    // an unknown authority. With both faults at once, a missing check could go unnoticed.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {backend.authority().certificate, "other.example.net"}, {stranger.certificate, "localhost"}};
    for (const auto& [authority, name] : cases) {
        const auto keyFile = authority == stranger.certificate ? stranger.key : backend.authority().key;
        const fs::path caseDir = dir / (name + authority.stem().string());
        fs::create_directories(caseDir);
        auto [certificate, key] = makeServerCertificate(caseDir, authority, keyFile, name);
        ASSERT_FALSE(certificate.empty());
        server = std::make_unique<WebsocketServer>(certificate, key);
        // Starts the count anew, so that two key requests mean the same in both cases.
        backend.clearRequests();
        stop = false;
        startThread();
        // A second key request means that the first attempt to connect is over; before that, zero
        // opened connections would prove nothing.
        ASSERT_TRUE(waitForKeyRequests(2)) << name;
        EXPECT_EQ(server->opened(), 0u) << name;
        stopThread();
    }
    const std::string text = logText();
    EXPECT_GE(count(text, "websocket is dead"), 2u);
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
}

TEST_F(NotifyThreadTest, TheWebsocketHostResolvesThroughTheHostsFileOnly)
{
    const fs::path named = dir / "named";
    fs::create_directories(named);
    auto [certificate, key] = makeServerCertificate(named, backend.authority().certificate, backend.authority().key, "ws.example.test");
    ASSERT_FALSE(certificate.empty());
    server = std::make_unique<WebsocketServer>(certificate, key);
    const std::string host = "ws.example.test:" + std::to_string(server->port());

    // Unknown to the machine: no connection, and no DNS server was asked.
    startThread(milliseconds(10000), host);
    ASSERT_TRUE(waitForKeyRequests(2));
    EXPECT_EQ(server->opened(), 0u);
    stopThread();
    const auto journal = kyv::platform::OutboundGuard::journal();
    ASSERT_FALSE(journal.empty());
    // The last entry is the name lookup, so it was noted by the guard and no connection followed
    // it.
    EXPECT_EQ(journal.back().kind + " " + journal.back().address, "dns ws.example.test");

    fs::create_directories(kyv::platform::HostsFile::path().parent_path());
    // The same host and server as before; the new entry in the hosts file is what lets the second
    // start connect.
    std::ofstream(kyv::platform::HostsFile::path()) << "127.0.0.1 ws.example.test\r\n";
    stop = false;
    startThread(milliseconds(10000), host);
    std::string path;
    ASSERT_TRUE(server->waitForOpen(kLimit, &path));
    EXPECT_THAT(path, EndsWith("/v1/agent/notify/" + kKey));
    // Connected to the address, yet the handshake names the host.
    EXPECT_EQ(server->host(), host);
    EXPECT_EQ(server->serverName(), "ws.example.test");
    stopThread();
    EXPECT_THAT(logText(), HasSubstr("the host name ws.example.test does not resolve"));
}

TEST_F(NotifyThreadTest, AKeyReplyWithoutAKeyIsRetriedAfterTenSeconds)
{
    // Valid JSON with status 200 but without a key member, so the failure lies in reading the
    // reply and not in the request.
    keyReply(200, "{\"token\":\"" + kKey + "\"}");
    startThread();
    ASSERT_TRUE(waitForKeyRequests(2));
    EXPECT_GE(tenSecondWaits(), 1u);
    // Without a key the thread does not try the websocket at all.
    EXPECT_EQ(server->opened(), 0u);
    stopThread();
    EXPECT_THAT(logText(), HasSubstr("could not decode key from auth request for websocket:"));
}

} // namespace
