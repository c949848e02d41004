/*
 * Sends requests through the client to a local TLS back end and compares both sides: the response
 * record the caller gets and the method, target, headers and body the server received. The fixture
 * sets up the simulated machine, the trusted root and the client; a test then adds routes, makes
 * calls and reads the recorded requests. Transfer failures are checked as status codes, with 495
 * for certificate trouble and 429 for an unresolvable host or a time-out. Further tests cover
 * canned replies, secrets in the log and the once-per-process life of the curl library.
 */
#include "HttpFixture.h"

#include "corelib/KYVConstants.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>

using namespace httptest;
using kyv::platform::WinPath;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Returns the names in recorded order with repeats kept, so that an exact comparison catches a
// header that is extra, missing, doubled or out of place.
std::vector<std::string> headerNames(const TestBackend::Request& request)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers)
        names.push_back(name);
    return names;
}

class BackendRequests : public BackendFixture {
protected:
    // Recomputes the signature from what the back end received and the
    // install's protocol settings.
    void expectValidSignature(const TestBackend::Request& received) const
    {
        // The key id and salt are read from the simulated install rather than written here, so the
        // check follows whatever values that install holds.
        const std::string keyId = kyv::platform::ProtectedSettings::get("signatureKeyId").value();
        const std::string salt = kyv::platform::ProtectedSettings::get("signatureSalt").value();
        const std::string date = received.header("Date").value_or("");
        // "0" is the Date value of a client that has not signed anything yet, so seeing it here
        // means the request went out before a signature was made.
        ASSERT_NE(date, "0");
        // The hash covers UDID, Date, serial and salt joined without separators. The header value
        // is the key id, a colon and that hash in lower-case hex. UDID and Date are taken from the
        // same received request, so a stamp from one signing and a hash from another cannot match.
        EXPECT_EQ(received.header("Signature").value_or(""),
                  keyId + ":" + sha256Hex(received.header("UDID").value_or("") + date + kSerial + salt));
    }
};

TEST_F(BackendRequests, GetCarriesTheStandardHeaderBlock)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, "{\"ok\":true}"});
    const ApiResponse reply = curl->getResponse(request("/v2/agent/home"));
    EXPECT_EQ(reply.getCode(), 200);
    EXPECT_EQ(reply.getBody(), "{\"ok\":true}");
    // The back end sent no Retry-After header; 5 is the value the client fills in for replies
    // other than 429.
    EXPECT_EQ(reply.getRetryAfter(), 5);
    EXPECT_FALSE(reply.isDnsError());
    EXPECT_FALSE(reply.isOverridden());

    const auto received = backend.requests();
    // The size is asserted before the first element is used, because going on with an empty list
    // would read out of range.
    ASSERT_EQ(received.size(), 1u);
    const auto& get = received[0];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/v2/agent/home");
    // The comparison is exact and ordered. Any header added to the client has to be added here and
    // in the POST test at the same position.
    EXPECT_THAT(headerNames(get), ElementsAre("Host", "User-Agent", "Accept", "Content-Type", "Date", "Signature",
                                              "UDID", "Authorization", "Version"));
    EXPECT_EQ(get.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(get.header("UDID"), kUdid);
    EXPECT_EQ(get.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(get.header("Version"), "5.6.19");
    // The trailing blank of the agent text is white space the server drops.
    std::string agent = VTCurl::buildUserAgent();
    agent.pop_back();
    EXPECT_EQ(get.header("User-Agent"), agent);
    expectValidSignature(get);
}

TEST_F(BackendRequests, PostCarriesTheSameBlockAndOnlyTheRawBody)
{
    backend.route("POST", "/v1/agent/users", TestBackend::Reply{201, "made"});
    // Turning this on adds the DNSServer header, which then follows Version in the block.
    curl->setDnsServer(true);
    ApiRequest users = request("/v1/agent/users", Users);
    // Both a raw body and parameters are set. The raw body wins: the parameters appear neither in
    // the body nor in the target.
    users.setPostBody("{\"users\":[]}").setParams("ignored=1");
    const ApiResponse reply = curl->postResponse(users);
    EXPECT_EQ(reply.getCode(), 201);
    EXPECT_EQ(reply.getBody(), "made");
    EXPECT_EQ(reply.getRetryAfter(), 5);

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& post = received[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/v1/agent/users");
    EXPECT_EQ(post.body, "{\"users\":[]}");
    EXPECT_THAT(headerNames(post), ElementsAre("Host", "User-Agent", "Accept", "Content-Type", "Date", "Signature",
                                               "UDID", "Authorization", "Version", "DNSServer", "Content-Length"));
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post.header("DNSServer"), "true");
    expectValidSignature(post);
}

// Four threads share one client and send three requests each. The test holds if every received
// Date and Signature come from the same signing, whichever thread renewed the stamp.
TEST_F(BackendRequests, ConcurrentRequestsNeverMixStampAndSignature)
{
    // Every call moves the clock by half the stamp's life, so stamps change
    // while other threads build their headers.
    std::atomic<int64_t> calls{0};
    // The readings run 1'800'000'000, then 150 later, then 300 later. A stamp is renewed at an age
    // of 300 seconds, so it expires two readings after it was made. The counter is atomic because
    // the clock is read from several threads.
    curl->setClock([&calls] { return 1'800'000'000 + 150 * calls++; });
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, "{}"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 3; ++i)
                curl->getResponse(request("/v2/agent/home"));
        });
    // All threads have to finish before the recorded requests are read, or the count of 12 could
    // come up short.
    for (auto& thread : threads)
        thread.join();
    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 12u);
    std::set<std::string> stamps;
    for (const auto& get : received) {
        expectValidSignature(get);
        stamps.insert(get.header("Date").value_or(""));
    }
    // Guards the test itself: if every request had carried one stamp, the signature checks would
    // pass without a renewal ever having taken place.
    EXPECT_GT(stamps.size(), 1u);
}

// Shows where the parameters go when no raw body is set: a POST sends them as its body, a GET
// appends them to the target after a question mark.
TEST_F(BackendRequests, BodiesAndQueries)
{
    backend.route("POST", "/v1/agent/update", TestBackend::Reply{200, ""});
    backend.route("GET", "/v1/agent/identity", TestBackend::Reply{200, "id"});

    curl->postResponse(request("/v1/agent/update", Update).setParams("a=1&b=2"));
    curl->postResponse(request("/v1/agent/update", Update));
    curl->getResponse(request("/v1/agent/identity", Identity).setParams("a=1&b=2"));
    curl->getResponse(request("/v1/agent/identity", Identity));

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].body, "a=1&b=2");
    EXPECT_EQ(received[0].target, "/v1/agent/update");
    EXPECT_EQ(received[1].body, "");
    // A POST with neither body nor parameters still states a length of 0 instead of leaving the
    // header out.
    EXPECT_EQ(received[1].header("Content-Length"), "0");
    EXPECT_EQ(received[2].target, "/v1/agent/identity?a=1&b=2");
    // Without parameters the question mark is left out as well.
    EXPECT_EQ(received[3].target, "/v1/agent/identity");
}

TEST_F(BackendRequests, TooManyRequestsCarriesRetryAfter)
{
    // The replies in the list are served in turn, one for each request: the first has a
    // Retry-After header, the second has none.
    backend.route("GET", "/v2/agent/home",
                  std::vector<TestBackend::Reply>{{429, "slow down", {{"Retry-After", "17"}}}, {429, "again"}});
    const ApiResponse first = curl->getResponse(request("/v2/agent/home"));
    EXPECT_EQ(first.getCode(), 429);
    EXPECT_EQ(first.getRetryAfter(), 17);
    EXPECT_EQ(first.getBody(), "slow down");
    const ApiResponse second = curl->getResponse(request("/v2/agent/home"));
    EXPECT_EQ(second.getCode(), 429);
    // A 429 without the header gives 0, unlike the 5 filled in for other outcomes. Callers can
    // therefore tell a server that named no delay from a failed transfer, which also shows as 429
    // but carries 5.
    EXPECT_EQ(second.getRetryAfter(), 0);

    backend.route("POST", "/v1/agent/vitalsigns", TestBackend::Reply{429, "", {{"Retry-After", "9"}}});
    const ApiResponse post = curl->postResponse(request("/v1/agent/vitalsigns", VitalSigns).setPostBody("{}"));
    EXPECT_EQ(post.getCode(), 429);
    EXPECT_EQ(post.getRetryAfter(), 9);
}

// A 204 has no body by definition; the code must come through unchanged, with an empty body.
TEST_F(BackendRequests, ReplyWithoutBody)
{
    backend.route("GET", "/v1/login/logout", TestBackend::Reply{204, ""});
    const ApiResponse reply = curl->getResponse(request("/v1/login/logout", Logout));
    EXPECT_EQ(reply.getCode(), 204);
    EXPECT_TRUE(reply.getBody().empty());
}

TEST_F(BackendRequests, ServerCertificateFromAnotherCaIs495)
{
    // A second back end with its own root, which the simulated machine does not trust. The route
    // exists so that a client that skipped the check would get a 200 and fail the test.
    TestBackend stranger;
    stranger.route("GET", "/v2/agent/home", TestBackend::Reply{200, "must not be read"});
    curl->setServerName(stranger.host());
    const ApiResponse get = curl->getResponse(request("/v2/agent/home"));
    EXPECT_EQ(get.getCode(), 495);
    EXPECT_EQ(get.getRetryAfter(), 5);
    EXPECT_TRUE(get.getBody().empty());
    const ApiResponse post = curl->postResponse(request("/v1/agent/users", Users).setPostBody("{}"));
    EXPECT_EQ(post.getCode(), 495);
    // The certificate is refused during the TLS handshake, before any HTTP is sent, so the other
    // server must have recorded neither the GET nor the POST.
    EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(BackendRequests, UnreadableRootBundleIs495)
{
    // The bundle still exists but holds no certificate. The client has to treat this like a server
    // it cannot verify rather than connect without the check.
    std::ofstream(kyv::platform::MachineCertStore::rootBundle().value(), std::ios::trunc) << "not a certificate\n";
    EXPECT_EQ(curl->getResponse(request("/v2/agent/home")).getCode(), 495);
}

TEST_F(BackendRequests, EachChangeOfTheRootBundleReachesTheNextRequest)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, "{}"});
    const auto bundle = kyv::platform::MachineCertStore::rootBundle().value();
    std::string trusted;
    {
        // The inner block closes the reader before the same file is rewritten below.
        std::ifstream in(bundle, std::ios::binary);
        trusted.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The first request succeeds, so the client has used the good bundle once before it is
    // swapped. Anything it keeps from that bundle is then put to the test by the later requests.
    ASSERT_EQ(curl->getResponse(request("/v2/agent/home")).getCode(), 200);
    // A bundle of another root, of the same size: only the file's time tells.
    TestBackend stranger;
    std::string other = stranger.caPem();
    // Brings the other root's text to the length of the trusted one, padding with line ends where
    // it is shorter, so that a comparison of file sizes would notice nothing.
    other.resize(trusted.size(), '\n');
    std::ofstream(bundle, std::ios::binary | std::ios::trunc) << other;
    EXPECT_EQ(curl->getResponse(request("/v2/agent/home")).getCode(), 495);
    // Putting the first contents back must work again, which shows that a refusal is not
    // remembered beyond the next change.
    std::ofstream(bundle, std::ios::binary | std::ios::trunc) << trusted;
    EXPECT_EQ(curl->getResponse(request("/v2/agent/home")).getCode(), 200);
    // With the file gone the request must fail with 495 and not fall back on the last good bundle.
    std::filesystem::remove(bundle);
    EXPECT_EQ(curl->getResponse(request("/v2/agent/home")).getCode(), 495);
}

TEST_F(BackendRequests, UnresolvableHostSetsTheDnsFlagOnGetOnly)
{
    // The top-level domain "invalid" is reserved and does not resolve, so the look-up fails on any
    // network.
    curl->setServerName("no-such-host.invalid");
    const ApiResponse get = curl->getResponse(request("/v2/agent/home"));
    EXPECT_EQ(get.getCode(), 429);
    EXPECT_EQ(get.getRetryAfter(), 5);
    // GET and POST fold the failed look-up into the same 429, but only the GET result is marked as
    // a DNS error. Code that reacts to the flag cannot count on it after a POST.
    EXPECT_TRUE(get.isDnsError());
    const ApiResponse post = curl->postResponse(request("/v1/agent/users", Users));
    EXPECT_EQ(post.getCode(), 429);
    EXPECT_FALSE(post.isDnsError());
}

TEST_F(BackendRequests, TimeOutIsWholeSecondsAndFoldsInto429)
{
    // The reply is held back for 2500 ms, so the limit of 1999 ms runs out first, even if it were
    // rounded up to 2 seconds. The caller sees 429 with a delay of 5 and none of the late body.
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, "late", {}, std::chrono::milliseconds(2500)});
    const ApiResponse reply = curl->getResponse(request("/v2/agent/home").setTimeoutMs(1999));
    EXPECT_EQ(reply.getCode(), 429);
    EXPECT_EQ(reply.getRetryAfter(), 5);
    EXPECT_TRUE(reply.getBody().empty());
}

// Follows one order of precedence: the test mode switch first, then a readable body file, then a
// status file applied to a real transfer.
TEST_F(BackendRequests, TestModeCannedReplies)
{
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, "real"});
    // The harness settings name Windows paths, as every file of the product.
    const std::string bodyFile = "C:\\Users\\Public\\canned\\home.json";
    const std::string codeFile = "C:\\Users\\Public\\canned\\home.code";
    // Opening a file for writing does not create its folder, so the folder has to exist before the
    // streams below are opened.
    std::filesystem::create_directories(WinPath::toHost("C:\\Users\\Public\\canned"));
    std::ofstream(WinPath::toHost(bodyFile)) << "canned";
    ApiRequest canned = request("/v2/agent/home");
    canned.setResponseFile(bodyFile);

    // Without test mode the files are not looked at.
    EXPECT_EQ(curl->getResponse(canned).getBody(), "real");

    curl->setTestMode(true);
    ApiResponse reply = curl->getResponse(canned);
    EXPECT_EQ(reply.getBody(), "canned");
    EXPECT_EQ(reply.getCode(), 200);
    EXPECT_TRUE(reply.isOverridden());
    // The one recorded request is the fetch made before test mode was switched on. The count
    // staying at 1 shows that the canned GET did not touch the network, and the canned POST below
    // leaves it at 1 too.
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(curl->postResponse(canned).getBody(), "canned");
    EXPECT_EQ(backend.requests().size(), 1u);

    // Only a status file: the real transfer runs and its code is replaced.
    ApiRequest coded = request("/v2/agent/home");
    coded.setResponseCodeFile(codeFile);
    std::ofstream(WinPath::toHost(codeFile)) << "503";
    reply = curl->getResponse(coded);
    EXPECT_EQ(reply.getCode(), 503);
    EXPECT_EQ(reply.getBody(), "real");
    // The body came from the server, yet the reply counts as overridden because the file changed
    // its code from 200 to 503.
    EXPECT_TRUE(reply.isOverridden());
    std::ofstream(WinPath::toHost(codeFile), std::ios::trunc) << "200";
    reply = curl->getResponse(coded);
    EXPECT_EQ(reply.getCode(), 200);
    // The file's 200 equals the real code, so nothing was replaced and the mark stays off.
    EXPECT_FALSE(reply.isOverridden());

    // A body file that is named but missing falls through to the transfer.
    ApiRequest missing = request("/v2/agent/home");
    missing.setResponseFile("C:\\Users\\Public\\canned\\none.json");
    EXPECT_EQ(curl->getResponse(missing).getBody(), "real");
}

// The constant ends in a slash and holds one host slot, so appending "42" gives a full template
// and the client puts the configured host into the slot.
TEST_F(BackendRequests, UrlTemplatesReachTheConfiguredHost)
{
    backend.route("GET", "/v1/agent/analyzers/42", TestBackend::Reply{200, "analyzer"});
    const ApiResponse reply =
        curl->getResponse(ApiRequest(std::string(KYVConstants::kAnalyzersUrl) + "42", Analyzers).setTimeoutMs(10000));
    EXPECT_EQ(reply.getBody(), "analyzer");
}

// Runs a GET and a POST with curl debugging on, reads the encrypted log back as plain text and
// searches it for each credential and for the secrets planted in both bodies.
TEST_F(BackendRequests, NoSecretReachesTheEncryptedLog)
{
    const std::string enrolmentBody = "{\"deployKey\":\"DEPLOY-SECRET-77\"}";
    backend.route("POST", "/v1/agent/deploy",
                  TestBackend::Reply{200, "{\"privateKey\":\"PRIVATE-KEY-REPLY-99\"}"});
    backend.route("GET", "/v2/agent/home", TestBackend::Reply{200, "{}"});
    std::string log;
    {
        LogFileCapture capture(false);
        VTCurl::setCurlDebug(true);
        curl->getResponse(request("/v2/agent/home"));
        curl->postResponse(request("/v1/agent/deploy", Untracked).setPostBody(enrolmentBody));
        // The debug switch is static and would outlive this test, so it is turned off again before
        // the log is closed.
        VTCurl::setCurlDebug(false);
        log = capture.finish();
    }
    // These two checks come first because an empty log would pass every search for a secret. They
    // prove that headers were traced and that the Authorization name was written.
    ASSERT_THAT(log, HasSubstr("CURL: => Send header "));
    ASSERT_THAT(log, HasSubstr("Authorization:"));
    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 2u);
    const std::string signature = received[0].header("Signature").value();
    // The part after the colon is searched for on its own, so a log that dropped the key id but
    // kept the hash would still be caught.
    const std::string digest = signature.substr(signature.find(':') + 1);
    for (const std::string& secret :
         {kToken, signature, digest, kyv::platform::ProtectedSettings::get("signatureKeyId").value(),
          kyv::platform::ProtectedSettings::get("signatureSalt").value(),
          kyv::platform::ProtectedSettings::get("sharedConstant").value(), std::string("DEPLOY-SECRET-77"),
          std::string("PRIVATE-KEY-REPLY-99")})
        EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
}

// Builds bare curl handles to show that tracing needs two things at once: the global debug switch
// and the permission given to the single handle.
TEST_F(BackendRequests, DebugTraceOnlyWhereTheHandleAllowsIt)
{
    backend.route("GET", "/trace", TestBackend::Reply{200, "x"});
    auto fetch = [this](bool allowDebugTrace) {
        CURL* handle = curl_easy_init();
        const std::string url = "https://" + backend.host() + "/trace";
        // This also supplies the trust settings and the agent text; without it the handle would
        // not know the fixture's root.
        curl->setCommonOptions(handle, allowDebugTrace, "trace-test");
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Without a write function libcurl prints the body to standard output. The sink must live
        // until the transfer has ended.
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &VTCurl::writeToBuffer);
        std::vector<char> sink;
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
        const CURLcode result = curl_easy_perform(handle);
        curl_easy_cleanup(handle);
        return result;
    };
    std::string withoutTrace;
    std::string withTrace;
    // Debugging stays on for both fetches, so the handle's flag is the only difference between the
    // two logs.
    VTCurl::setCurlDebug(true);
    {
        LogFileCapture capture(true);
        EXPECT_EQ(fetch(false), CURLE_OK);
        withoutTrace = capture.finish();
    }
    {
        LogFileCapture capture(true);
        EXPECT_EQ(fetch(true), CURLE_OK);
        withTrace = capture.finish();
    }
    VTCurl::setCurlDebug(false);
    EXPECT_THAT(withoutTrace, Not(HasSubstr("CURL: => Send header")));
    EXPECT_THAT(withTrace, HasSubstr("CURL: => Send header GET /trace"));
    EXPECT_THAT(withTrace, HasSubstr("User-Agent: trace-test"));
    // The first recorded request is the one made without tracing, so the agent text is applied
    // regardless of that flag.
    EXPECT_EQ(backend.requests().at(0).header("User-Agent"), "trace-test");
}

// Set-up and clean-up are once per process, so these run in a fresh copy of
// the test program.
class CurlLifecycleDeathTest : public ::testing::Test {
protected:
    // The thread-safe style starts the test program anew for the child. The fast style would fork
    // this process, together with whatever set-up and clean-up earlier tests had already done.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CurlLifecycleDeathTest, RequestsAfterTheCleanUpAreRefused)
{
    auto run = [] {
        // Failed expectations inside the child are not reported by the parent, so each broken rule
        // adds 1 and the sum becomes the exit code.
        int failures = 0;
        {
            SimRootGuard sim;
            scriptWmic(kWmicOutput);
            // A clean-up before any set-up is not spent.
            VTCurl::globalCleanup();
            failures += VTCurl::isCurlReady();
            VTCurl first;
            // Constructing a client sets the library up; a second client must leave it ready.
            failures += !VTCurl::isCurlReady();
            VTCurl second;
            failures += !VTCurl::isCurlReady();
            VTCurl::globalCleanup();
            // The second call checks that a repeated clean-up does no harm. The client made
            // afterwards must not bring the library back.
            VTCurl::globalCleanup();
            VTCurl late;
            failures += VTCurl::isCurlReady();
            const ApiResponse get = late.getResponse(ApiRequest("https://%s/v2/agent/home", Home));
            // A refused GET gives 529 with an empty body, while a refused POST gives 429; both ask
            // the caller to wait 30. Each comparison adds at most 1, however many of its parts
            // fail.
            failures += get.getCode() != 529 || get.getRetryAfter() != 30 || !get.getBody().empty();
            const ApiResponse post = late.postResponse(ApiRequest("https://%s/v1/agent/users", Users));
            failures += post.getCode() != 429 || post.getRetryAfter() != 30;
        }
        // std::exit does not destroy local objects, so the inner block above closes first and lets
        // the clients and the simulated root clean up.
        std::exit(failures);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

} // namespace
