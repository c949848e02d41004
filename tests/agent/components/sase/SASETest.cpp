/*
 * Drives the SASE component over the message dispatcher with a fake engine, and checks its answers
 * to connect, disconnect, status and stats requests. The client's parceler and the component's
 * share one dispatcher, so requests take the bus route. Component and engine share one state word:
 * Connect stores a state there, and a test can store another later, playing the second part of a
 * bring-up that ends on its own. The fixture replaces the component's pauses with a recording
 * hook; the last test leaves the real wait in place to show that a state change wakes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/components/sase/SASE.h"
#include "agent/messenger/dispatcher/MessageDispatcher.h"
#include "support/AgentLogCapture.h"

using namespace kyv::agent;
using namespace kyv::agent::sase;

namespace {

// In a raw string the \n sequences stay as JSON escapes, so the line breaks of the WireGuard text
// appear only once the JSON is parsed.
const std::string kDocument =
    R"({"wireguard":"[Interface]\nPrivateKey=yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress=10.66.0.2\n[Peer]\n)"
    R"(PublicKey=HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\nAllowedIPs=10.66.0.0/24",)"
    R"("connection":{"connect":["198.18.9.1"]},"ports":["51820"]})";

// An engine that records its calls and leaves the state where the test says.
struct FakeEngine : WireGuardHandler {
    // Atomic because the engine may be called on a thread other than the one that reads the
    // counters, as with the async disconnect in the last test.
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    // Set to ssConnecting, it lets Connect return success while the bring-up still counts as
    // running.
    std::uint64_t afterConnect = ssConnected;
    Error connectError;
    // Null until the first Connect, so a test has to connect before it stores a state through it.
    AtomicSaseState* state = nullptr;

    Error Connect(const ContextPtr&, const wireGuardConfig&, AtomicSaseState* word) override
    {
        state = word;
        ++connects;
        // On an error the word is left untouched, so any state seen after a failed connect was put
        // there by the component.
        if (!connectError) word->Store(afterConnect);
        return connectError;
    }
    void Disconnect(AtomicSaseState* word) override
    {
        ++disconnects;
        // Stops short of ssDisconnected: the final state the tests see after a disconnect has to
        // come from the component.
        word->Store(ssDisconnecting);
    }
    Result<saseStats> GetStats() override { return {{1700000000, 11, 22, "198.18.9.1", 51820}, {}}; }
    Error RecreateAdapter() override { return {}; }
};

class SASETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SASE::Options options;
        options.newEngine = [this](const ContextPtr&) {
            auto made = std::make_unique<FakeEngine>();
            // Taken before ownership passes on with the return, so the pointer is good only as
            // long as the component keeps the engine.
            engine = made.get();
            return made;
        };
        options.wait = [this](const ContextPtr&, std::chrono::milliseconds pause) {
            // The pause is recorded before onWait runs, so inside the hook waits.size() already
            // counts the current pause. Nothing really sleeps.
            waits.push_back(pause.count());
            if (onWait) onWait();
        };
        // Read here in SetUp, so a derived fixture must have set statusHold by then, which its
        // constructor does.
        options.statusHold = statusHold;
        component = SASE::New(parceler::Parceler::New(dispatch), options);
        ASSERT_FALSE(component->Start(componentCtx.first));
    }
    void TearDown() override
    {
        // The cancel has to come first: the component runs until its context ends, and the wait
        // would otherwise not return.
        componentCtx.second();
        component->Stopped()->wait();
    }

    // Drops the error and returns only the answer text, which is all the callers compare.
    std::string status() { return client->SASEGetConnectStatus(Context::background(), "").value; }

    AgentLogCapture log;
    std::shared_ptr<dispatcher::MessageDispatcher> dispatch = std::make_shared<dispatcher::MessageDispatcher>();
    std::shared_ptr<parceler::Parceler> client = parceler::Parceler::New(dispatch);
    std::pair<ContextPtr, CancelFunc> componentCtx = Context::withCancel(Context::background());
    std::shared_ptr<SASE> component;
    FakeEngine* engine = nullptr;
    std::vector<long> waits;
    std::function<void()> onWait;
    // A status asked during a bring-up answers at once unless a test holds it.
    std::chrono::milliseconds statusHold{0};
};

// A status asked while the bring-up's second part runs waits for its outcome
// (the hold is longer than any test).
class SASEHeldStatusTest : public SASETest {
protected:
    SASEHeldStatusTest() { statusHold = std::chrono::hours(1); }
};

} // namespace

TEST_F(SASETest, ConnectsReportsAndDisconnectsThroughTheBus)
{
    EXPECT_EQ(component->Name(), "SASE");
    EXPECT_EQ(status(), "FAIL");
    auto idle = client->SASEDisconnect(Context::background(), "");
    EXPECT_EQ(idle.value, "SUCCESS");
    // An idle disconnect succeeds without reaching the engine. The pointer is already usable
    // because the engine was made by the end of Start.
    EXPECT_EQ(engine->disconnects, 0);
    auto notConnected = client->SASEGetStats(Context::background(), "");
    // Searched for instead of compared whole, so text added on the way over the bus does not
    // matter.
    EXPECT_NE(notConnected.err.text().find("SASEGetStats: called when not connected"), std::string::npos) << notConnected.err.text();

    auto up = client->SASEConnect(Context::background(), kDocument);
    ASSERT_FALSE(up.err) << up.err.text();
    EXPECT_EQ(up.value, "SUCCESS");
    EXPECT_EQ(status(), "SUCCESS");
    auto stats = client->SASEGetStats(Context::background(), "");
    EXPECT_EQ(stats.value, R"({"lastHandshake":1700000000,"rx":11,"tx":22,"ip":"198.18.9.1","port":51820})");

    // A connect while connected takes the tunnel down first.
    ASSERT_FALSE(client->SASEConnect(Context::background(), kDocument).err);
    // The idle disconnect was not counted, so this 1 comes from the second connect alone.
    EXPECT_EQ(engine->disconnects, 1);
    EXPECT_EQ(engine->connects, 2);

    EXPECT_EQ(client->SASEDisconnect(Context::background(), "").value, "SUCCESS");
    EXPECT_EQ(engine->disconnects, 2);
    EXPECT_EQ(status(), "FAIL");
}

TEST_F(SASETest, RefusesWhatItCannotConnect)
{
    auto bad = client->SASEConnect(Context::background(), "{not json");
    ASSERT_TRUE(bad.err);
    EXPECT_NE(bad.err.text().find("SASEConnect: failed to handle API: "), std::string::npos) << bad.err.text();
    EXPECT_EQ(status(), "FAIL");
    // The malformed document is refused before the engine is asked, and the state stays as it was.
    EXPECT_EQ(engine->connects, 0);

    engine->connectError = Error::make("Connect: failed part1 boom");
    auto failed = client->SASEConnect(Context::background(), kDocument);
    EXPECT_NE(failed.err.text().find("SASEConnect: failed to connect: Connect: failed part1 boom"), std::string::npos)
        << failed.err.text();

    auto [ended, cancel] = Context::withCancel(Context::background());
    cancel();
    // Called directly, without Start and without the bus, so the context reaches it already ended
    // and the error text can be compared whole.
    SASE direct(parceler::Parceler::New(dispatch), {});
    auto late = direct.SASEConnect(ended, kDocument);
    EXPECT_EQ(late.value, "FAIL");
    EXPECT_EQ(late.err.text(), "SASEConnect: context cancelled: context canceled");
}

TEST_F(SASETest, ADisconnectWaitsSixTimesForABringUpThenForcesTheUndo)
{
    engine->afterConnect = ssConnecting; // part 2 never ends
    ASSERT_FALSE(client->SASEConnect(Context::background(), kDocument).err);
    // statusHold is zero in this fixture, so the answer comes at once instead of waiting for the
    // outcome.
    EXPECT_EQ(status(), "CONNECTING");
    EXPECT_EQ(client->SASEDisconnect(Context::background(), "").value, "SUCCESS");
    // Six pauses of 10000 ms, a full minute if they were slept. After that the disconnect stops
    // waiting and takes the tunnel down anyway.
    EXPECT_EQ(waits, std::vector<long>(6, 10000));
    EXPECT_EQ(engine->disconnects, 1);
    EXPECT_EQ(log.count("SASEDisconnect: Exceeded maximum retry attempts"), 1);
    EXPECT_EQ(status(), "FAIL");

    // A bring-up that ends while the disconnect waits is taken down then.
    waits.clear();
    ASSERT_FALSE(client->SASEConnect(Context::background(), kDocument).err);
    onWait = [this] {
        // The state changes during the second pause, so the disconnect sees it on its next look
        // and makes no third one.
        if (waits.size() == 2) engine->state->Store(ssConnected); // part 2 succeeded
    };
    EXPECT_EQ(client->SASEDisconnect(Context::background(), "").value, "SUCCESS");
    EXPECT_EQ(waits.size(), 2u);
    EXPECT_EQ(engine->disconnects, 2);
    EXPECT_EQ(status(), "FAIL");
}

TEST_F(SASEHeldStatusTest, AStatusAskedDuringTheBringUpAnswersItsOutcome)
{
    engine->afterConnect = ssConnecting; // part 2 runs until the test ends it
    const struct {
        std::uint64_t outcome;
        const char* answer;
    } cases[] = {{ssConnected, "SUCCESS"}, {ssDisconnected, "FAIL"}};
    // The log covers both cases, so the expected number of status lines grows: 1 in the first
    // case, 2 in the second.
    int asked = 0;
    for (const auto& c : cases) {
        ASSERT_FALSE(client->SASEConnect(Context::background(), kDocument).err);
        std::string answer;
        // The ask blocks until the state moves, so it needs its own thread; answer is read only
        // after the join.
        std::thread asker([&] { answer = status(); });
        // The ask has seen the bring-up running before part 2 ends.
        ASSERT_TRUE(log.waitFor("SASEGetConnectStatus:", ++asked, std::chrono::minutes(1)));
        engine->state->Store(c.outcome);
        asker.join();
        EXPECT_EQ(answer, c.answer);
        // Only the successful case leaves a tunnel to take down; the other has already ended as
        // disconnected.
        if (c.outcome == ssConnected) {
            ASSERT_EQ(client->SASEDisconnect(Context::background(), "").value, "SUCCESS");
        }
    }
}

TEST_F(SASEHeldStatusTest, AHeldStatusEndsWithItsRequest)
{
    engine->afterConnect = ssConnecting;
    ASSERT_FALSE(client->SASEConnect(Context::background(), kDocument).err);
    auto [request, cancel] = Context::withCancel(Context::background());
    typedefs::BytesResult answer;
    // The init-capture is needed because a structured binding cannot be captured by a plain [&] in
    // C++17.
    std::thread asker([&, request = request] { answer = client->SASEGetConnectStatus(request, ""); });
    ASSERT_TRUE(log.waitFor("SASEGetConnectStatus:", 1, std::chrono::minutes(1)));
    cancel();
    asker.join();
    EXPECT_TRUE(answer.err);
    // The component serves one request at a time: it is free again.
    engine->state->Store(ssConnected);
    // With a hold of an hour, a component still busy with the cancelled request would not answer
    // this one.
    EXPECT_EQ(status(), "SUCCESS");
}

// Without a test's pause, a disconnect during a bring-up looks again as soon
// as the state word moves on, however long its pause would be.
TEST(SASEStateWaitTest, ADisconnectDuringABringUpGoesOnWhenTheStateChanges)
{
    FakeEngine* engine = nullptr;
    SASE::Options options;
    options.newEngine = [&](const ContextPtr&) {
        auto made = std::make_unique<FakeEngine>();
        engine = made.get();
        return made;
    };
    // No wait hook is set, so the real pause applies, and a disconnect that slept it through could
    // not answer within this test's limits.
    options.retryWait = std::chrono::hours(1);
    options.statusHold = std::chrono::milliseconds(0);
    auto dispatch = std::make_shared<dispatcher::MessageDispatcher>();
    auto client = parceler::Parceler::New(dispatch);
    auto [ctx, stop] = Context::withCancel(Context::background());
    auto component = SASE::New(parceler::Parceler::New(dispatch), options);
    ASSERT_FALSE(component->Start(ctx));
    engine->afterConnect = ssConnecting; // part 2 still runs
    ASSERT_FALSE(client->SASEConnect(Context::background(), kDocument).err);

    // Started after the connect, so only lines from the disconnect are counted.
    AgentLogCapture log;
    auto [request, endRequest] = Context::withCancel(Context::background());
    auto disconnect = std::async(std::launch::async, [&, request = request] { return client->SASEDisconnect(request, "").value; });
    // The disconnect is waiting once it has said so.
    for (int look = 0; look < 3000 && log.count("SASEDisconnect: Disconnect when connecting: waiting...") == 0; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.count("SASEDisconnect: Disconnect when connecting: waiting..."), 1);
    engine->state->Store(ssConnected); // part 2 succeeded
    const bool answered = disconnect.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The future of std::async blocks in its destructor until the task ends. Without this cancel,
    // the failing ASSERT would leave the test stuck for the rest of the hour.
    if (!answered)
        endRequest();
    ASSERT_TRUE(answered) << "the disconnect slept its whole pause";
    EXPECT_EQ(disconnect.get(), "SUCCESS");
    EXPECT_EQ(engine->disconnects, 1);
    EXPECT_EQ(component->state(), ssDisconnected);
    endRequest();
    stop();
    component->Stopped()->wait();
}
