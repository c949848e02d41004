/*
 * Runs the configuration handler against a local back end and checks when a reply comes from the
 * cache, when from the back end, and what happens if that is slow or failing. Calls made through
 * client travel over the message bus to the handler, which asks the back end through the requester
 * on the same bus. Each test sets its routes before it calls startHandler. Counting the back end's
 * requests then shows whether an answer was fetched or stored.
 */
#include <gtest/gtest.h>

#include "support/HermesFixture.h"
#include "agent/components/configurationHandler/ConfigurationHandler.h"

using namespace backendtest;
using namespace std::chrono_literals;
using kyv::agent::Context;
using kyv::agent::configurationHandler::ConfigurationHandler;
using kyv::agent::configurationHandler::ErrNoCache;

namespace {

const std::string kDbPath = "C:\\ProgramData\\KYV Connect\\kyvagentv2.db";

} // namespace

// The handler and the requester on one bus in front of the local back end,
// with a short request of a few hundred milliseconds.
class HandlerFixture : public HermesFixture {
protected:
    void SetUp() override
    {
        // Only the requester is started here; the handler waits for the test, which must first lay
        // out its routes.
        HermesFixture::SetUp();
        startHermes();
    }
    void TearDown() override
    {
        stopHandler();
        HermesFixture::TearDown();
    }

    void startHandler()
    {
        ConfigurationHandler::Options options;
        // The reply delays of 1200 ms and 3000 ms in the tests below are chosen to outlast this
        // limit.
        options.shortRequestDuration = 400ms;
        handler = ConfigurationHandler::New(kyv::agent::parceler::Parceler::New(dispatcher),
                                            kyv::agent::parceler::Parceler::New(dispatcher), kDbPath, options);
        auto [ctx, cancel] = Context::withCancel(Context::background());
        cancelHandler = cancel;
        ASSERT_FALSE(handler->Start(ctx));
    }
    void stopHandler()
    {
        if (!handler) return;
        // May run twice: a test that cancels the handler itself leaves it set, so TearDown cancels
        // again and finds it already stopped.
        cancelHandler();
        ASSERT_TRUE(handler->Stopped()->waitFor(3s));
    }
    // The agent starting again: a new bus for the handler's topics.
    void restartHandler()
    {
        stopHandler();
        // The old handler is gone before startHandler opens the same database file, whose entries
        // carry over to the new one. The client is built again because the old one is tied to the
        // previous dispatcher.
        handler.reset();
        cancelHermes();
        ASSERT_TRUE(hermes->Stopped()->waitFor(3s));
        dispatcher = std::make_shared<kyv::agent::dispatcher::MessageDispatcher>();
        client = kyv::agent::parceler::Parceler::New(dispatcher);
        startHermes();
        startHandler();
    }

    std::shared_ptr<ConfigurationHandler> handler;
    kyv::agent::CancelFunc cancelHandler;
};

TEST_F(HandlerFixture, HomeIsFetchedOnceThenServedFromTheCache)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply(200, "{\"home\":1}"));
    startHandler();
    for (int i = 0; i < 3; ++i) {
        auto reply = client->OAHome(within(5s), "a=1", false);
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.value, "{\"home\":1}");
    }
    // Three calls but one request: the second and third were answered from the cache.
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].query, "a=1");

    // A refresh request asks again even for a valid entry.
    ASSERT_FALSE(client->OAHome(within(5s), "a=1", true).err);
    EXPECT_EQ(backend.requests().size(), 2u);
}

TEST_F(HandlerFixture, AfterARestartAStalledBackEndGetsTheOldEntryAndARefresh)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply(200, "home 1"));
    startHandler();
    ASSERT_EQ(client->OAHome(within(5s), "", false).value, "home 1");

    // The delay is three times the short request's limit, so the first call after the restart
    // cannot wait for "home 2" and has to fall back on the stored "home 1".
    backend.route("GET", "/v2/agent/home", TestBackend::Reply(200, "home 2", {}, 1200ms));
    restartHandler();
    const auto started = std::chrono::steady_clock::now();
    auto reply = client->OAHome(within(5s), "", false);
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.value, "home 1");
    // Below the back end's 1200 ms, so the old entry was returned without waiting for the slow
    // reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1100ms);

    // The background refresh stores the next success.
    bool refreshed = false;
    // Polls the cache itself for up to about 5 s, since a call through client could start a fetch
    // of its own. The old entry keeps giving an error until the refresh replaces it.
    for (int i = 0; i < 100 && !refreshed; ++i) {
        auto cached = handler->cache().GetCache("OAHome", "");
        refreshed = !cached.err && cached.data == "home 2";
        if (!refreshed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(refreshed);
    EXPECT_EQ(client->OAHome(within(5s), "", false).value, "home 2");
}

TEST_F(HandlerFixture, NoEntryAndNoBackEndFailsWithTheRequestsDeadline)
{
    backend.route("GET", "/v1/agent/subscription", TestBackend::Reply(500));
    startHandler();
    // Called on the handler directly, so the text checked is the handler's own. It names the cache
    // miss, while the error also still matches the caller's deadline.
    auto reply = handler->OASubscription(within(5s), "", false);
    ASSERT_TRUE(reply.err);
    EXPECT_EQ(reply.err.text().rfind("OASubscription: failed to get configuration: getConfig: failed to retrieve cached "
                                     "and request config: OASubscription: GetCache: failed to get api OASubscription",
                                     0),
              0u)
        << reply.err.text();
    EXPECT_TRUE(reply.err.is(Context::deadlineExceeded())) << reply.err.text();
    EXPECT_GT(handler->runningRefreshes(), 0) << "a refresh keeps trying";
}

TEST_F(HandlerFixture, ProfilesAreAlwaysAskedAndStoredOnlyAsAFallback)
{
    backend.route("POST", "/v3/agent/ovpnfile", {TestBackend::Reply(200, "profile 1"), TestBackend::Reply(500)});
    startHandler();
    EXPECT_EQ(client->OAOVPN(within(5s), "server=a", false).value, "profile 1");
    // The back end now answers 500, so the stored profile is returned without an error. The
    // request count below shows that the back end was asked first.
    auto fallback = client->OAOVPN(within(5s), "server=a", false);
    ASSERT_FALSE(fallback.err) << fallback.err.text();
    EXPECT_EQ(fallback.value, "profile 1");
    EXPECT_GE(backend.requests().size(), 2u);
}

TEST_F(HandlerFixture, StatisticsAlwaysReachTheBackEnd)
{
    backend.route("POST", "/v1/agent/connection/statistics",
                  {TestBackend::Reply(200, "ok 1"), TestBackend::Reply(200, "ok 2"), TestBackend::Reply(500)});
    startHandler();
    EXPECT_EQ(client->OAStatistics(within(5s), "{\"rx\":1}", false).value, "ok 1");
    // Statistics entries share one fixed key, so an answer from the cache would be "ok 1" here;
    // "ok 2" proves that the second upload went out.
    EXPECT_EQ(client->OAStatistics(within(5s), "{\"rx\":2}", false).value, "ok 2");
    auto failed = handler->OAStatistics(within(5s), "{\"rx\":3}", false);
    EXPECT_TRUE(failed.err) << "a failed upload is never answered with an earlier reply";
    auto requests = backend.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].body, "{\"rx\":2}");
}

TEST_F(HandlerFixture, StoppingCancelsRefreshesThenClosesTheStore)
{
    backend.route("GET", "/v1/agent/polltimes", TestBackend::Reply(200, "late", {}, 3000ms));
    startHandler();
    // Replies take 3000 ms against a short request of 400 ms and nothing is stored yet, so the
    // call fails and leaves a refresh running for the stop to cancel.
    EXPECT_TRUE(client->OAPollTime(within(5s), "", false).err);
    EXPECT_GT(handler->runningRefreshes(), 0);

    const auto started = std::chrono::steady_clock::now();
    cancelHandler();
    ASSERT_TRUE(handler->Stopped()->waitFor(3s));
    // Shorter than the 3000 ms reply, so stopping has to break off the request in progress instead
    // of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(handler->runningRefreshes(), 0);
    // The cache object can still be called after the stop; with its database closed it reports a
    // missing entry whose text gives the closed database as the cause.
    auto closed = handler->cache().GetCache("OAPollTime", "");
    EXPECT_TRUE(closed.err.is(ErrNoCache()));
    EXPECT_NE(closed.err.text().find(kyv::agent::db::DB::ErrDatabaseIsNull().text()), std::string::npos) << closed.err.text();
}
