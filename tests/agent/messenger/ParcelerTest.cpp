/*
 * Runs two Parcelers over one dispatcher, one as server and one as client, and checks the round
 * trip between them. A client call becomes a request on a topic's queue, Serve takes it and runs
 * the registered handler, and the reply comes back to the waiting caller. FakeServer supplies the
 * handlers and counts them, while its gate lets a test hold them in mid-call. Tests register roles
 * and set the gate before they start serving, and the fixture's destructor opens the gate before
 * it joins the serving thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/AgentLogCapture.h"
#include "support/SimRootGuard.h"
#include "agent/messenger/dispatcher/MessageDispatcher.h"
#include "agent/messenger/parceler/Parceler.h"

using namespace kyv::agent;
using namespace std::chrono_literals;
using parceler::Parceler;
using typedefs::Bytes;
using typedefs::BytesResult;

namespace {

// A gate that handlers wait at until the test opens it.
class Gate {
public:
    // The flag changes under the mutex, so a handler about to wait cannot miss the wake-up.
    // Nothing closes the gate again: later handlers pass straight through.
    void open()
    {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Serves a few roles, counting how many calls run at once.
class FakeServer : public typedefs::OAHomeAPIer,
                   public typedefs::OACertAPIer,
                   public typedefs::OAHomer,
                   public typedefs::SASEConnecter,
                   public typedefs::NetworkStater {
public:
    Gate gate;
    // A plain bool is enough because tests set it before serve() starts the thread that leads to
    // the handlers.
    bool gated = false;
    std::chrono::milliseconds work{0};
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> finished{0};
    std::mutex mu;
    std::vector<std::string> seen;

    // The prefix records which role's method ran, so a reply routed to the wrong handler shows in
    // its text.
    BytesResult OAHomeAPI(const ContextPtr&, const Bytes& body) override { return run("home:" + body); }
    BytesResult OACertAPI(const ContextPtr&, const Bytes& body) override { return run("cert:" + body); }
    BytesResult OAHome(const ContextPtr&, const Bytes& data, bool refresh) override
    {
        return run(std::string("cached:") + data + (refresh ? ":refresh" : ""));
    }
    BytesResult SASEConnect(const ContextPtr&, const Bytes& body) override
    {
        // Returns bytes along with the error on purpose, so a test can see that the caller gets
        // the error without the bytes.
        return {"partial output", Error::make("connect failed: " + body)};
    }
    typedefs::NetworkState NetworkState(const ContextPtr&) override
    {
        typedefs::NetworkState s;
        s.State = 2;
        s.LastConnectedVorsel = "gw1";
        return s;
    }

private:
    // Counts the call before it waits at the gate, so running shows how many handlers are held
    // there. finished rises last, after the call has left running.
    BytesResult run(const std::string& what)
    {
        int now = ++running;
        int before = peak.load();
        // Raises peak without a lock. If this call is the third and peak is 2, the exchange stores
        // 3; if another thread stored 4 first, the failed exchange reloads before with 4 and the
        // loop ends.
        while (now > before && !peak.compare_exchange_weak(before, now)) {}
        if (gated) gate.pass();
        std::this_thread::sleep_for(work);
        {
            std::lock_guard lock(mu);
            seen.push_back(what);
        }
        --running;
        ++finished;
        return {"reply " + what, {}};
    }
};

class ParcelerTest : public ::testing::Test {
protected:
    SimRootGuard root;
    AgentLogCapture logs;
    std::shared_ptr<dispatcher::MessageDispatcher> dispatch = std::make_shared<dispatcher::MessageDispatcher>();
    std::shared_ptr<Parceler> server = Parceler::New(dispatch);
    std::shared_ptr<Parceler> client = Parceler::New(dispatch);
    // Declared before the thread and outliving it, since the destructor body joins the thread
    // before any member is destroyed.
    FakeServer fake;
    std::pair<ContextPtr, CancelFunc> serveCtx = Context::withCancel(Context::background());
    std::thread serving;

    // Serve blocks until its context is cancelled, so it gets a thread of its own. Call this once
    // per test: assigning over a thread that is still joinable terminates the process.
    void serve(int maximum)
    {
        serving = std::thread([this, maximum] { server->Serve(serveCtx.first, maximum); });
    }
    void stopServing()
    {
        serveCtx.second();
        // Not joinable when a test never served or has already joined the thread itself.
        if (serving.joinable()) serving.join();
    }
    ~ParcelerTest() override
    {
        // Serve waits for its handlers, so after a failed ASSERT a handler still held at the gate
        // would make the join hang. Opening the gate comes first for that reason.
        fake.gate.open();
        stopServing();
    }

    template <class Pred>
    static bool eventually(Pred pred)
    {
        // Polls for about two seconds, 400 rounds of 5 ms, and tries once more at the end.
        for (int i = 0; i < 400; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }
};

TEST_F(ParcelerTest, RepliesCarryTheirOwnTopicAndBody)
{
    ASSERT_FALSE(server->RegisterOAHomeAPI(&fake));
    ASSERT_FALSE(server->RegisterOACertAPI(&fake));
    ASSERT_FALSE(server->RegisterOAHome(&fake));
    serve(32);

    BytesResult home, cert;
    // Both calls are in flight together, so replies handed to the wrong caller would show up as
    // swapped texts.
    std::thread a([&] { home = client->OAHomeAPI(Context::background(), "A"); });
    std::thread b([&] { cert = client->OACertAPI(Context::background(), "B"); });
    a.join();
    b.join();
    EXPECT_EQ(home.value, "reply home:A");
    EXPECT_EQ(cert.value, "reply cert:B");
    EXPECT_FALSE(home.err);
    EXPECT_FALSE(cert.err);

    BytesResult cached = client->OAHome(Context::background(), "doc", true);
    EXPECT_EQ(cached.value, "reply cached:doc:refresh");
}

// The parameter is the bound passed to Serve and the bound that must take effect.
class ParcelerBoundTest : public ParcelerTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ParcelerBoundTest, TheBoundIsNeverExceeded)
{
    auto [given, effective] = GetParam();
    ASSERT_FALSE(server->RegisterOAHomeAPI(&fake));
    fake.gated = true;
    serve(given);

    // Three more than can run. With a bound of 3 there are six callers: three held at the gate,
    // one taken by Serve and waiting for a slot, two left in the queue.
    const int calls = effective + 3;
    std::vector<std::thread> callers;
    // Sized up front, so each caller writes its own element and the storage never moves under the
    // threads.
    std::vector<BytesResult> results(calls);
    for (int i = 0; i < calls; ++i)
        callers.emplace_back([&, i] { results[i] = client->OAHomeAPI(Context::background(), std::to_string(i)); });

    ASSERT_TRUE(eventually([&] { return fake.running.load() == effective; }));
    // The next request waits in Serve with one warning while the rest queue.
    ASSERT_TRUE(eventually([&] { return logs.count("parceler server: waiting, too many") == 1; }));
    // Gives a surplus handler time to start, if the bound were to let one through.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.running.load(), effective);

    fake.gate.open();
    for (auto& t : callers) t.join();
    EXPECT_EQ(fake.peak.load(), effective);
    EXPECT_EQ(fake.finished.load(), calls);
    for (int i = 0; i < calls; ++i) EXPECT_EQ(results[i].value, "reply home:" + std::to_string(i));
}

// A bound of 0 is served as 1, so a zero setting does not stop the server.
INSTANTIATE_TEST_SUITE_P(Bounds, ParcelerBoundTest,
                         ::testing::Values(std::pair{0, 1}, std::pair{1, 1}, std::pair{3, 3}, std::pair{16, 16}));

TEST_F(ParcelerTest, ADeadlineEndsTheWaitAndTheLateReplyIsDropped)
{
    ASSERT_FALSE(server->RegisterOAHomeAPI(&fake));
    // The handler stays held until the call has come back: only its deadline
    // can have ended the wait.
    fake.gated = true;
    serve(1);

    auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
    BytesResult r = client->OAHomeAPI(ctx, "late");
    cancel();
    EXPECT_TRUE(r.err.is(Context::deadlineExceeded())) << r.err.text();
    EXPECT_TRUE(r.value.empty());
    // Still zero, so the call came back while its handler was held and not because a reply
    // arrived.
    EXPECT_EQ(fake.finished.load(), 0);

    // The handler completes on its own; its reply neither blocks it nor
    // keeps the single-slot server from taking the next request.
    fake.gate.open();
    ASSERT_TRUE(eventually([&] { return fake.finished.load() == 1; }));
    EXPECT_EQ(client->OAHomeAPI(Context::background(), "next").value, "reply home:next");
}

TEST_F(ParcelerTest, ServeReturnsOnlyAfterItsHandlersHaveReplied)
{
    ASSERT_FALSE(server->RegisterOAHomeAPI(&fake));
    fake.gated = true;
    serve(2);
    std::thread caller([&] { client->OAHomeAPI(Context::background(), "x"); });
    ASSERT_TRUE(eventually([&] { return fake.running.load() == 1; }));

    serveCtx.second();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(serving.joinable());
    std::atomic<bool> returned{false};
    // join blocks, so a second thread does it and raises a flag the test can look at. Once the
    // watcher is done, serving is no longer joinable and the fixture skips its own join.
    std::thread watcher([&] {
        serving.join();
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    // Releasing the handler lets it reply, which lets Serve return, which ends the watcher.
    fake.gate.open();
    watcher.join();
    caller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(fake.finished.load(), 1);
}

TEST_F(ParcelerTest, NetworkStateWithoutTheMonitorIsAllZero)
{
    // With no queue bound to the topic the dispatcher refuses the request, so this returns without
    // a server; the failure reaches the log and not the caller.
    typedefs::NetworkState state = client->NetworkState(Context::background());
    EXPECT_EQ(state, typedefs::NetworkState{});
    EXPECT_EQ(logs.count("Failed to get network state through dispatcher"), 1);

    ASSERT_FALSE(server->RegisterNetworkState(&fake));
    serve(1);
    state = client->NetworkState(Context::background());
    EXPECT_EQ(state.State, 2);
    EXPECT_EQ(state.LastConnectedVorsel, "gw1");
}

TEST_F(ParcelerTest, AFailedTunnelCallReturnsNoBytes)
{
    ASSERT_FALSE(server->RegisterSASEConnect(&fake));
    serve(1);
    BytesResult r = client->SASEConnect(Context::background(), "profile");
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(r.err.text(), "connect failed: profile");
}

TEST_F(ParcelerTest, TunnelFailuresAreWrapped)
{
    BytesResult r = client->SASEConnect(Context::background(), "x");
    EXPECT_EQ(r.err.text(),
              "Parceler.SASERequest: failed to dispatch SASE request: request failed, no handler available for topic "
              "SASEConnectTopic");
    EXPECT_EQ(logs.count("Parceler.SASERequest: Failed to send request to dispatcher"), 1);

    // Registered but not served: the caller's context ends the wait.
    ASSERT_FALSE(server->RegisterSASEConnect(&fake));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Cancelled before the call, so the request is accepted into the queue but the wait for its
    // reply ends without a server.
    cancel();
    r = client->SASEConnect(ctx, "x");
    // The first half is the Parceler's prefix and the second the context's own text, hence the two
    // spellings. The wrapped error still matches canceled() below.
    EXPECT_EQ(r.err.text(), "Parceler.SASERequest: context cancelled: context canceled");
    EXPECT_TRUE(r.err.is(Context::canceled()));
}

TEST_F(ParcelerTest, AReplyOfTheWrongTypeIsRefused)
{
    // The test binds its own queue to the topic and plays the server by hand, since a real
    // Parceler would not send a reply of another type.
    auto queue = std::make_shared<messageTypes::RequestQueue>(32);
    ASSERT_FALSE(dispatch->RegisterTopicToHandle("oaVersionTopic", queue));
    std::thread fakeServer([&] {
        // Blocks until the client's request arrives, so it does not matter which thread starts
        // first.
        auto envelope = queue->pop(Context::background());
        envelope->ResponseChan->tryPush(std::string("not a reply"));
    });
    BytesResult r = client->OAVersionAPI(Context::background(), "");
    fakeServer.join();
    EXPECT_EQ(r.err.text(), "invalid response type");
}

} // namespace
