/*
 * Runs Hermes against a test back end and checks its retries, back-off and downloads. A test sets
 * up the replies for its route, which are handed out in order, starts Hermes and makes a call
 * through the client or on Hermes directly. It then looks at the result, at the requests the back
 * end saw and at the back-off entry of that API.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/HermesFixture.h"
#include "platform/host/WinPath.h"

using namespace backendtest;
using namespace std::chrono_literals;
using kyv::agent::Context;
using kyv::agent::Error;
using kyv::platform::WinPath;

namespace {

// Formats a moment that many seconds ahead as an HTTP date. It has whole seconds in GMT, so up to
// a second is lost against the clock.
std::string httpDate(std::chrono::seconds ahead)
{
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    char text[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

std::filesystem::path downloadFolder()
{
    return WinPath::toHost(kyv::agent::hermes::Hermes::kDownloadFolder);
}

} // namespace

TEST_F(HermesFixture, FailuresAreRetriedUntilTheBackEndAnswers)
{
    backend.route("GET", "/v2/agent/home",
                  {TestBackend::Reply(500, "a"), TestBackend::Reply(500, "b"), TestBackend::Reply(500, "c"),
                   TestBackend::Reply(200, "home")});
    startHermes();
    auto reply = client->OAHomeAPI(within(10s), "a=1");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.value, "home");
    EXPECT_EQ(backend.requests().size(), 4u);
    EXPECT_EQ(backend.requests().back().query, "a=1");
    ASSERT_TRUE(hermes->backoff().entry("v2/agent/home"));
    // Three failures raise the count to 3 and the success lowers it by one, so an entry with 2
    // attempts remains.
    EXPECT_EQ(hermes->backoff().entry("v2/agent/home")->attempts, 2);
}

TEST_F(HermesFixture, CertificateRefusalIsTheDocument)
{
    // For this API a 403 is an answer: its body is returned as the value, with no retry and no
    // back-off entry.
    backend.route("GET", "/v1/agent/certificate", TestBackend::Reply(403, "{\"no\":\"certificate\"}"));
    startHermes();
    auto reply = client->OACertAPI(within(10s), "");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.value, "{\"no\":\"certificate\"}");
    EXPECT_FALSE(hermes->backoff().entry("v1/agent/certificate"));
    EXPECT_EQ(backend.requests().at(0).target, "/v1/agent/certificate");
}

TEST_F(HermesFixture, RetryAfterInBothFormsHoldsTheNextAttempt)
{
    // One route gives the wait in seconds, the other as a date.
    backend.route("GET", "/v2/agent/home", TestBackend::Reply(429, "", {{"Retry-After", "120"}}));
    backend.route("POST", "/v1/agent/users", TestBackend::Reply(429, "", {{"Retry-After", httpDate(300s)}}));
    startHermes();

    // Each call is cancelled once its back-off is known: the next attempt
    // would only come after it.
    auto untilHeld = [&](std::string api) {
        auto [ctx, cancel] = Context::withCancel(Context::background());
        // The watcher polls every 10 ms, at most 3000 times or about 30 seconds, and then cancels
        // in any case, so the call on the test's thread cannot hang. It copies the API name
        // because it outlives this lambda's parameter. The caller must join the thread before it
        // is destroyed.
        std::thread watcher([this, api, cancel = cancel] {
            for (int i = 0; i < 3000 && hermes->backoff().CheckForExistingBackoff(api) == 0s; ++i)
                std::this_thread::sleep_for(10ms);
            cancel();
        });
        return std::make_pair(ctx, std::move(watcher));
    };
    auto [homeCtx, homeWatch] = untilHeld("v2/agent/home");
    auto home = hermes->OAHomeAPI(homeCtx, "");
    homeWatch.join();
    EXPECT_EQ(home.err.text(), "v2/agent/home: Request context was cancelled");
    // The 20s below the given value leave room for a slow machine.
    EXPECT_GT(hermes->backoff().CheckForExistingBackoff("v2/agent/home"), 100s);
    EXPECT_LE(hermes->backoff().CheckForExistingBackoff("v2/agent/home"), 120s);

    auto [usersCtx, usersWatch] = untilHeld("v1/agent/users");
    auto users = hermes->OAUsersAPI(usersCtx, "{}");
    usersWatch.join();
    EXPECT_EQ(users.err.text(), "v1/agent/users: Request context was cancelled");
    // The date lay 300s ahead; 50s are allowed for rounding and delay.
    EXPECT_GT(hermes->backoff().CheckForExistingBackoff("v1/agent/users"), 250s);
    EXPECT_EQ(backend.requests().size(), 2u) << "each API was tried once";
}

TEST_F(HermesFixture, APostThatTimesOutIsTriedAgain)
{
    backend.route("POST", "/v1/agent/vitalsigns",
                  {TestBackend::Reply(200, "late", {}, 1500ms), TestBackend::Reply(200, "alive")});
    auto options = fastOptions();
    // The first reply comes after 1500ms, three times this limit, so the first attempt times out
    // and a second must follow.
    options.maxGetPostReqDuration = 500ms;
    startHermes(options);
    auto reply = client->OAVitalSignsAPI(within(30s), "{\"ok\":1}");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.value, "alive");
    // A loaded machine may make the quick reply late too: tried until one is in time.
    auto requests = backend.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
}

TEST_F(HermesFixture, NoIdentifierFailsAtOnceWithoutBackOff)
{
    // The identifier lookup fails, which stops each call before a request is sent. The POST error
    // repeats the cause, the other two do not. No back-off entry may remain, as the back end never
    // failed.
    startHermes(fastOptions(), [] { return kyv::agent::Result<std::string>{{}, Error::make("UDID failed: missing")}; });
    EXPECT_EQ(client->OAHomeAPI(within(10s), "").err.text(), "getApiRemote: Fail: No UDID");
    EXPECT_EQ(client->OALZTAPI(within(10s), "a=1").err.text(), "postApiRemote: failed to get UDID: UDID failed: missing");
    EXPECT_EQ(client->OADownloadAPI(within(10s), apiUrl("/x")).err.text(), "downloadRemote: Fail: No UDID");
    for (const char* key : {"v2/agent/home", "v2/agent/lzt", "downloadfile"}) EXPECT_FALSE(hermes->backoff().entry(key));
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(HermesFixture, VersionGoesIntoThePathOnlyAsAVersion)
{
    backend.route("GET", "/v2/agent/version/5.6.19", {TestBackend::Reply(500), TestBackend::Reply(500), TestBackend::Reply(200, "v")});
    startHermes();
    auto reply = client->OAVersionAPI(within(10s), "5.6.19");
    ASSERT_FALSE(reply.err) << reply.err.text();
    // The body is also parsed as a query, where "5.6.19" becomes a key with an empty value, hence
    // the trailing equals sign.
    EXPECT_EQ(backend.requests().back().target, "/v2/agent/version/5.6.19?5.6.19=");
    // The back-off key leaves the version out, so all versions share one entry.
    EXPECT_TRUE(hermes->backoff().entry("v2/agent/version"));

    backend.clearRequests();
    // A body with a slash could lead to another path, so these are refused before a request is
    // sent, as is an empty one.
    for (const char* body : {"../../v1/agent/users", "5.6.19/x", ""})
        EXPECT_TRUE(client->OAVersionAPI(within(10s), body).err) << body;
    EXPECT_TRUE(backend.requests().empty());
    // A control character makes the query unreadable, and the error comes from the parsing.
    EXPECT_EQ(client->OAHomeAPI(within(10s), std::string("a=\x01")).err.text().rfind("getAPI: failed to parse body query params", 0), 0u);
}

TEST_F(HermesFixture, DownloadsLandInPrivateTemporaryFiles)
{
    backend.route("GET", "/files/installer", {TestBackend::Reply(503), TestBackend::Reply(200, "installer bytes")});
    startHermes();
    auto reply = client->OADownloadAPI(within(10s), apiUrl("/files/installer"));
    ASSERT_FALSE(reply.err) << reply.err.text();
    const auto path = WinPath::toHost(reply.value);
    EXPECT_EQ(path.parent_path(), downloadFolder());
    EXPECT_EQ(path.filename().string().rfind("kyveainstaller", 0), 0u);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "installer bytes");
    struct stat st{};
    ASSERT_EQ(::stat(downloadFolder().c_str(), &st), 0);
    // The folder must have exactly the owner's rights.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // For the file only the group and other bits are tested; they must all be clear.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(backend.requests().size(), 2u);
    // Hermes leaves a finished download in place, so the test removes it.
    std::filesystem::remove(path);
}

TEST_F(HermesFixture, ACancelledDownloadLeavesNothing)
{
    // The reply takes 3 seconds and the cancel comes after 300ms, while the call is still waiting.
    backend.route("GET", "/files/slow", TestBackend::Reply(200, "slow", {}, 3000ms));
    startHermes();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
    });
    auto reply = hermes->OADownloadAPI(ctx, apiUrl("/files/slow"));
    canceller.join();
    ASSERT_TRUE(reply.err);
    // The error text names the failed download, yet the cancellation can still be recognised as
    // its cause.
    EXPECT_TRUE(reply.err.is(Context::canceled())) << reply.err.text();
    EXPECT_EQ(reply.err.text().rfind("downloadRemote: Failed to download " + apiUrl("/files/slow"), 0), 0u);
    // A cancelled call does not count as a failure of the back end.
    EXPECT_FALSE(hermes->backoff().entry("downloadfile"));
    // An empty folder shows that no partly written temporary file stays behind.
    EXPECT_TRUE(std::filesystem::is_empty(downloadFolder()));
}
