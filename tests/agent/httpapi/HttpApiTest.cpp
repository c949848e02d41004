/*
 * Exercises the HTTP client against a local test backend that replays prepared replies and records
 * what it receives. A test registers its routes, makes calls through the client, and then compares
 * both the returned value or error and the recorded requests. URL building and the parsing of
 * retry delays are checked directly, without the backend. Errors are examined in two ways, by the
 * typed error or context error found inside them and by their text, since callers can depend on
 * either.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <vector>

#include "support/BackendFixture.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/logger/Logger.h"
#include "agent/typedefs/ErrorRecords.h"
#include "platform/registry/Registry.h"
#include "platform/host/WinPath.h"

using namespace backendtest;
using kyv::agent::Context;
using kyv::agent::Error;
using kyv::agent::httpapi::HTTPAPI;
using kyv::agent::typedefs::HTTPRequestError;

namespace {

// Reads in binary so that the bytes come back unchanged. A file that cannot be opened also gives
// an empty string, so a test that must tell missing from empty has to check existence separately.
std::string readHost(const std::string& windowsPath)
{
    std::ifstream in(kyv::platform::WinPath::toHost(windowsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(HttpApiUrl, ElasticFileGoesToTheFleetHostOnly)
{
    HTTPAPI api("https://", "api.example.test", "fleet.example.test");
    // The fleet host is chosen on an exact match of the path: adding /x to v3/agent/elasticfile
    // sends it to the API host again.
    const std::pair<const char*, const char*> cases[] = {
        {"v3/agent/elasticfile", "https://fleet.example.test/v3/agent/elasticfile"},
        {"v2/agent/elasticfile", "https://fleet.example.test/v2/agent/elasticfile"},
        {"v3/agent/elasticfile/x", "https://api.example.test/v3/agent/elasticfile/x"},
        {"v2/agent/home", "https://api.example.test/v2/agent/home"},
        {"v2/agent/version/5.6.19", "https://api.example.test/v2/agent/version/5.6.19"},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(api.createApiUrl(path).value, url) << path;

    // The space makes the base address unparsable. The error is checked up to the parser's own
    // message, which is not pinned.
    HTTPAPI broken("https://", "bad host name", "fleet.example.test");
    auto failed = broken.createApiUrl("v2/agent/home");
    ASSERT_TRUE(failed.err);
    EXPECT_EQ(failed.err.text().rfind("createApiUrl: Failed parsing api base: API: https://bad host name ERR: ", 0), 0u)
        << failed.err.text();
}

TEST(HttpApiRetryAfter, SecondsAndEveryHttpDateForm)
{
    // Tue, 15 Dec 2026 10:00:00 GMT
    const auto now = std::chrono::system_clock::from_time_t(1797328800);
    // Numbers are passed on as they are, even -5, while a date becomes its distance from now:
    // 11:00:30 +0100 is 10:00:30 UTC, so 30 seconds. The form without a zone is read as UTC, and a
    // date a minute in the past gives 0, not -60.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"120", 120},
        {"-5", -5},
        {"Tue, 15 Dec 2026 10:00:30 +0000", 30},
        {"Tue, 15 Dec 2026 11:00:30 +0100", 30},
        {"Tue, 15 Dec 2026 10:00:30 GMT", 30},
        {"Tuesday, 15-Dec-26 10:00:45 GMT", 45},
        {"Tue Dec 15 10:01:00 2026", 60},
        {"Tue, 15 Dec 2026 09:59:00 GMT", 0},
    };
    for (const auto& [value, seconds] : cases) {
        auto parsed = HTTPAPI::RetryAfterToSeconds(value, now);
        EXPECT_FALSE(parsed.err) << value << ": " << parsed.err.text();
        EXPECT_EQ(parsed.value, seconds) << value;
    }
    // The twenty-digit number does not fit in 64 bits and must be an error, not a wrapped or
    // clamped delay. CET shows that a zone name other than GMT is refused too.
    for (const char* bad : {"soon", "99999999999999999999", "Tue, 15 Dec 2026 10:00:30 CET", ""}) {
        auto parsed = HTTPAPI::RetryAfterToSeconds(bad, now);
        ASSERT_TRUE(parsed.err) << bad;
        EXPECT_EQ(parsed.err.text().rfind(std::string("RetryAfterToSeconds: failed to parse: ") + bad + ": err: ", 0), 0u);
    }
}

TEST_F(BackendFixture, EachMethodSendsItsHeaderSet)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply(200, "home"));
    backend.route("POST", "/v1/agent/users", TestBackend::Reply(200, "users"));
    backend.route("PUT", "/v1/agent/crash", TestBackend::Reply(200));
    backend.route("GET", "/files/installer", TestBackend::Reply(200, "payload"));

    auto get = api->Get(within(std::chrono::seconds(10)), kUdid, "v2/agent/home", {});
    ASSERT_FALSE(get.err) << get.err.text();
    EXPECT_EQ(get.value, "home");
    ASSERT_FALSE(api->Get(within(std::chrono::seconds(10)), "", "v2/agent/home", {}).err);
    auto post = api->Post(within(std::chrono::seconds(10)), "", "v1/agent/users", "{\"a\":1}", "application/json");
    ASSERT_FALSE(post.err) << post.err.text();
    // Opening an output stream does not create missing folders, so the directory has to exist
    // before the upload file is written.
    std::filesystem::create_directories(kyv::platform::WinPath::toHost("C:\\ProgramData\\KYV Connect"));
    const std::string upload = "C:\\ProgramData\\KYV Connect\\crash.json";
    { std::ofstream(kyv::platform::WinPath::toHost(upload)) << "{\"crash\":true}"; }
    // The temporary stream above was destroyed at the end of its statement, so the JSON is already
    // written out when the upload reads it.
    ASSERT_FALSE(api->UploadFile(within(std::chrono::seconds(10)), kUdid, "v1/agent/crash", upload, 30));
    const std::string target = "C:\\ProgramData\\KYV Connect\\download.bin";
    // A download takes a complete URL, unlike the other calls, which take a path to be joined to
    // the API base.
    ASSERT_FALSE(api->DownloadFile(within(std::chrono::seconds(10)), kUdid, apiUrl("/files/installer"), target, 30));
    EXPECT_EQ(readHost(target), "payload");

    auto requests = backend.requests();
    // The checks below index the requests in call order: two GETs, the POST, the PUT and the
    // download. ASSERT stops the test here if one is missing, before an index runs past the end.
    ASSERT_EQ(requests.size(), 5u);
    const std::string userAgent = api->UserAgent();
    // regex_match has to cover the whole string, so extra text at either end fails. The fallback
    // is spelled Unknown in the first group and unknown in the cpu field.
    EXPECT_TRUE(std::regex_match(userAgent, std::regex(R"(Mozilla/5\.0 \(Windows NT 10\.0; Win64; (x64|arm64|Unknown)\) Velto/Drelk0\.6\.19 \(Windows [0-9.]+; distro=(Workstation|Server|none); cpu=(x64|arm64|unknown)\))")))
        << userAgent;

    const auto& g = requests[0];
    EXPECT_EQ(g.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(g.header("UDID"), kUdid);
    EXPECT_EQ(g.header("User-Agent"), userAgent);
    EXPECT_EQ(g.header("Version"), "5.6.19");
    EXPECT_FALSE(requests[1].hasHeader("UDID")) << "an empty identifier is left out of a GET";

    const auto& p = requests[2];
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.body, "{\"a\":1}");
    EXPECT_EQ(p.header("Content-Type"), "application/json");
    EXPECT_EQ(p.header("UDID"), "") << "a POST always names the identifier";
    EXPECT_EQ(p.header("Version"), "5.6.19");
    EXPECT_EQ(p.header("Authorization"), "Bearer " + kToken);

    const auto& u = requests[3];
    EXPECT_EQ(u.method, "PUT");
    EXPECT_EQ(u.body, "{\"crash\":true}");
    EXPECT_EQ(u.header("Content-Type"), "application/json");
    EXPECT_EQ(u.header("UDID"), kUdid);
    EXPECT_EQ(u.header("Version"), "5.6.19");

    const auto& d = requests[4];
    EXPECT_EQ(d.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(d.header("User-Agent"), userAgent);
    EXPECT_EQ(d.header("UDID"), kUdid);
    // A download differs from a GET in that it sends no Version header.
    EXPECT_FALSE(d.hasHeader("Version"));
}

TEST_F(BackendFixture, AMissingBearerTokenIsNamedAndNoEmptyOneIsSent)
{
    using kyv::platform::Registry;
    using kyv::platform::Win32Error;
    // The token's registry value is removed before the request. The request is still expected to
    // go out, without an Authorization header, and one error line has to name the missing value.
    ASSERT_EQ(Registry::deleteValue(std::string("HKLM\\") + kyv::agent::globalconsts::kProductKeyPath,
                                    "apiBearerToken", Registry::View::Native64),
              Win32Error::kSuccess);
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink refers to the local mutex and vector, so it must not outlive this test.
    kyv::agent::logger::Logger::install(
        [&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        },
        kyv::agent::logger::Level::Debug);
    backend.route("GET", "/v2/agent/home", TestBackend::Reply(200, "home"));
    auto get = api->Get(within(std::chrono::seconds(10)), kUdid, "v2/agent/home", {});
    // Replaces the sink before the first ASSERT below can leave the test and destroy the objects
    // it refers to.
    kyv::agent::logger::Logger::install([](std::string_view) {}, kyv::agent::logger::Level::Error);

    ASSERT_FALSE(get.err) << get.err.text();
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_FALSE(backend.requests()[0].hasHeader("Authorization"));
    int named = 0;
    // A line counts when it has both the error level and the value's name; a second such line for
    // the one request would fail the test.
    for (const auto& line : lines)
        if (line.find("level=ERROR") != std::string::npos && line.find("apiBearerToken") != std::string::npos) ++named;
    EXPECT_EQ(named, 1);
}

TEST_F(BackendFixture, OnlyA200Succeeds)
{
    // The replies are handed out one per request, so the first GET gets 201 and the second 204.
    // Both are success codes in HTTP, yet the client treats them as refusals.
    backend.route("GET", "/v2/agent/home", {TestBackend::Reply(201, "created"), TestBackend::Reply(204)});
    for (int status : {201, 204}) {
        auto reply = api->Get(within(std::chrono::seconds(10)), kUdid, "v2/agent/home", {});
        // find looks for the typed error within the returned one, which gives callers the status
        // and URL without parsing text.
        const auto* refused = reply.err.find<HTTPRequestError>();
        ASSERT_NE(refused, nullptr) << reply.err.text();
        EXPECT_EQ(refused->StatusCode, status);
        EXPECT_EQ(refused->Url, apiUrl("/v2/agent/home"));
        // The expected text is built from the error's own Message, so the wording for a reply
        // without a body is not fixed here.
        EXPECT_EQ(reply.err.text(), "Request: " + apiUrl("/v2/agent/home") + " failed: status code: " +
                                        std::to_string(status) + ": " + refused->Message);
    }
    EXPECT_EQ(backend.requests()[0].body, "");
}

TEST_F(BackendFixture, RetryAfterIsReadOnlyOn429)
{
    const auto date = [] {
        // The date is made at run time, five minutes ahead, because the client compares it with
        // the current clock. to_time_t works in whole seconds and drops the fraction.
        std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 300;
        char text[64];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    }();
    // Four replies for the four calls of post below, in this order; adding or moving a call shifts
    // the reply it gets.
    backend.route("POST", "/v1/agent/users",
                  {TestBackend::Reply(429, "slow down", {{"Retry-After", "120"}}),
                   TestBackend::Reply(429, "later", {{"Retry-After", date}}),
                   TestBackend::Reply(503, "down", {{"Retry-After", "120"}}),
                   TestBackend::Reply(429, "bad", {{"Retry-After", "whenever"}})});
    auto post = [&] { return api->Post(within(std::chrono::seconds(10)), kUdid, "v1/agent/users", "{}", "application/json"); };

    auto seconds = post();
    ASSERT_NE(seconds.err.find<HTTPRequestError>(), nullptr);
    EXPECT_EQ(seconds.err.find<HTTPRequestError>()->RetryAfterSeconds, 120);
    // The body is returned as the value even though the call failed.
    EXPECT_EQ(seconds.value, "slow down");
    auto dated = post();
    ASSERT_NE(dated.err.find<HTTPRequestError>(), nullptr) << dated.err.text();
    // The tolerance covers the dropped fraction of a second and the time the request takes.
    EXPECT_NEAR(dated.err.find<HTTPRequestError>()->RetryAfterSeconds, 300, 2);
    auto unavailable = post();
    ASSERT_NE(unavailable.err.find<HTTPRequestError>(), nullptr);
    // The 503 carries the same header value of 120 as the first reply, but the delay stays 0
    // because the status is not 429.
    EXPECT_EQ(unavailable.err.find<HTTPRequestError>()->RetryAfterSeconds, 0);
    auto unreadable = post();
    // When the delay cannot be parsed, the result is a decoding error in place of the typed one,
    // so a caller that looks for HTTPRequestError finds none even though the server answered 429.
    EXPECT_EQ(unreadable.err.find<HTTPRequestError>(), nullptr);
    EXPECT_EQ(unreadable.err.text().rfind("decodeError: failed to parse 429: RetryAfterToSeconds: failed to parse: whenever", 0), 0u)
        << unreadable.err.text();
}

TEST_F(BackendFixture, QueryIsFormEncodedInNameOrder)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply(200));
    // b is given first but must be sent after a, while the two values of a keep their order. The
    // space becomes a plus sign and the ampersand %26, since a bare one would start a new
    // parameter.
    ASSERT_FALSE(api->Get(within(std::chrono::seconds(10)), kUdid, "v2/agent/home",
                          {{"b", {"2"}}, {"a", {"1", "x y&z"}}})
                     .err);
    ASSERT_FALSE(api->Get(within(std::chrono::seconds(10)), kUdid, "v2/agent/home", {}).err);
    auto requests = backend.requests();
    EXPECT_EQ(requests[0].query, "a=1&a=x+y%26z&b=2");
    // Without parameters the target has no trailing question mark.
    EXPECT_EQ(requests[1].target, "/v2/agent/home");
}

TEST_F(BackendFixture, ADeadlineIsRecognisableInTheError)
{
    // The reply is held back for 4 seconds and the deadline is 200 milliseconds, so the 3-second
    // limit below separates a call ended by its deadline from one that waited for the reply.
    backend.route("GET", "/v2/agent/home", TestBackend::Reply(200, "late", {}, std::chrono::milliseconds(4000)));
    const auto started = std::chrono::steady_clock::now();
    auto reply = api->Get(within(std::chrono::milliseconds(200)), kUdid, "v2/agent/home", {});
    // Ended by the deadline, well before the reply (a sanitizer build on a busy machine is slow).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_TRUE(reply.err);
    // The deadline error must still be found after the call has put its own text in front of it.
    EXPECT_TRUE(reply.err.is(Context::deadlineExceeded())) << reply.err.text();
    EXPECT_EQ(reply.err.text().rfind("Get: Failed to make request ", 0), 0u) << reply.err.text();

    auto [cancelled, cancel] = Context::withCancel(Context::background());
    // Cancelled before the call starts, so the POST needs no route: the error has to come from the
    // context and not from a reply.
    cancel();
    auto post = api->Post(cancelled, kUdid, "v1/agent/users", "{}", "application/json");
    EXPECT_TRUE(post.err.is(Context::canceled())) << post.err.text();
}

TEST_F(BackendFixture, DownloadsGuardTheBearerToken)
{
    backend.route("GET", "/files/missing", TestBackend::Reply(404, "no such file"));
    backend.route("GET", "/files/elsewhere", TestBackend::Reply(200, "mirror"));
    const std::string target = "C:\\ProgramData\\KYV Connect\\download.bin";
    std::filesystem::create_directories(kyv::platform::WinPath::toHost("C:\\ProgramData\\KYV Connect"));

    Error missing = api->DownloadFile(within(std::chrono::seconds(10)), kUdid, apiUrl("/files/missing"), target, 30);
    const auto* refused = missing.find<HTTPRequestError>();
    ASSERT_NE(refused, nullptr) << missing.text();
    EXPECT_EQ(refused->StatusCode, 404);
    EXPECT_EQ(refused->Message, "no such file");
    // Checked apart from the content, because readHost would give an empty string for a missing
    // file as well. A refused download leaves an empty target, and the body goes into the error's
    // message.
    EXPECT_TRUE(std::filesystem::exists(kyv::platform::WinPath::toHost(target)));
    EXPECT_EQ(readHost(target), "");

    // A host that is neither the API nor the fleet host gets no token.
    HTTPAPI narrow("https://", backend.host(), "fleet.example.test");
    // The backend also answers under the fleet host's name, which this client was not told about,
    // so the file arrives but the request is recorded without a token.
    const std::string other = "https://" + fleetHost() + "/files/elsewhere";
    ASSERT_FALSE(narrow.DownloadFile(within(std::chrono::seconds(10)), kUdid, other, target, 30));
    EXPECT_EQ(readHost(target), "mirror");
    EXPECT_FALSE(backend.requests().back().hasHeader("Authorization"));

    // Forgets the earlier downloads, so that the final check speaks for the next call alone.
    backend.clearRequests();
    // The host is the API host, so the scheme is the sole reason to refuse. An empty request list
    // shows that the refusal comes before anything is sent.
    Error plain = api->DownloadFile(within(std::chrono::seconds(10)), kUdid,
                                    "http://" + backend.host() + "/files/elsewhere", target, 30);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain.text().find("only https links"), std::string::npos) << plain.text();
    EXPECT_TRUE(backend.requests().empty());
}
