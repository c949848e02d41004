/*
 * Runs the client's simple GET, health check, form posts and crash upload against the loopback
 * back end and checks the results and the headers sent. Tests for fresh headers move the clock
 * with laterClock() before the call and then compare the Date header with the moved time. A port
 * whose server is gone stands for a back end that can't be reached.
 */
#include "corelib/http/HttpFixture.h"
#include "support/ConsoleLogCapture.h"

#include "platform/host/WinPath.h"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>

using namespace httptest;
using ::testing::HasSubstr;

namespace {

int64_t unixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class PlainRequests : public BackendFixture {
protected:
    std::string url(const std::string& path) const { return "https://" + backend.host() + path; }

    // Moves the signature clock an hour on, past the stamp taken at set-up.
    int64_t laterClock()
    {
        // An hour is far more than a test takes, so a Date header reused from set-up can't match
        // by chance. With a clock at 1000 the header must read 4600.
        const int64_t later = unixNow() + 3600;
        // The time is captured by value because the client calls the function after this method
        // has returned.
        curl->setClock([later] { return later; });
        return later;
    }

    static uint16_t closedPort()
    {
        // The server gets a port and is destroyed on return, after the number has been read, so
        // nothing of ours listens there any more.
        TestBackend gone;
        return gone.port();
    }
};

TEST_F(PlainRequests, NormalGetCarriesNoBackEndHeaders)
{
    // The body has to come back even with an error status; the caller gets the status separately.
    backend.route("GET", "/ip", TestBackend::Reply{404, "not here"});
    int32_t status = 0;
    // A wide time limit: a loaded machine under the sanitizers can take seconds for the handshake.
    EXPECT_EQ(curl->getNormalResponse(url("/ip"), 60000, status), "not here");
    EXPECT_EQ(status, 404);
    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].hasHeader("Authorization"));
    EXPECT_FALSE(received[0].hasHeader("UDID"));
    EXPECT_THAT(received[0].header("User-Agent").value_or(""), HasSubstr("Velto/5.6.19"));

    // Reset so that the value checked below must come from the second call.
    status = 0;
    EXPECT_EQ(curl->getNormalResponse("https://127.0.0.1:" + std::to_string(closedPort()) + "/ip", 60000, status), "");
    // No server answered here: the client itself reports a failed connection as 503, with an empty
    // body.
    EXPECT_EQ(status, 503);
}

TEST_F(PlainRequests, HealthCheckComparesTheStatus)
{
    // The second reply, 204, is a success code too, but the check asks for exactly 200 and must
    // fail.
    backend.route("GET", "/health", std::vector<TestBackend::Reply>{{200}, {204}});
    // Starts at -1 so that the 0 expected below shows the call has written it.
    int32_t result = -1;
    EXPECT_TRUE(curl->healthCheck(url("/health"), 60, 200, result));
    EXPECT_EQ(result, 0);
    ::ConsoleLogCapture captured;
    EXPECT_FALSE(curl->healthCheck(url("/health"), 60, 200, result));
    EXPECT_TRUE(captured.contains("Unexpected Http Health Check response: 204"));
    EXPECT_EQ(backend.requests()[0].header("User-Agent"), "Mozilla/5.0 Velto/5.6.19");

    EXPECT_FALSE(curl->healthCheck("https://127.0.0.1:" + std::to_string(closedPort()) + "/", 5, 200, result));
    // When the connection fails, the result holds the libcurl error code and not an HTTP status.
    EXPECT_EQ(result, static_cast<int32_t>(CURLE_COULDNT_CONNECT));
}

TEST_F(PlainRequests, PostResultsSendsTheFormWithFreshHeaders)
{
    // The second reply has status 200 but no body, which is handled as no response: the call
    // returns an empty string and logs the status.
    backend.route("POST", "/v1/agent/connection/statistics", std::vector<TestBackend::Reply>{{200, "thanks"}, {200}});
    const int64_t later = laterClock();
    // The client puts the server name in place of %s; the request reaching the back end shows that
    // it did.
    EXPECT_EQ(curl->postResults("https://%s/v1/agent/connection/statistics", 5000, "rtt=12&loss=0"), "thanks");
    const auto post = backend.requests().at(0);
    EXPECT_EQ(post.body, "rtt=12&loss=0");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post.header("Date"), std::to_string(later));
    EXPECT_EQ(post.header("Authorization"), "Bearer " + kToken);

    ::ConsoleLogCapture captured;
    EXPECT_EQ(curl->postResults("https://%s/v1/agent/connection/statistics", 5000, "rtt=1"), "");
    EXPECT_TRUE(captured.contains("but got no response, error is 200"));
}

TEST_F(PlainRequests, AnalysisPostIsSignedFreshAndItsReplyStaysOffStdout)
{
    // The marker makes the reply body easy to find in the captured output. The 500 status counts
    // as a delivered post here, so no "Failed to post" line may appear either.
    backend.route("POST", "/v1/agent/analysis", TestBackend::Reply{500, "REPLY-BODY-MARKER"});
    const int64_t later = laterClock();
    ::ConsoleLogCapture captured;
    curl->postAnalysisResponse("analyzer=7&result=ok");
    EXPECT_FALSE(captured.contains("REPLY-BODY-MARKER"));
    EXPECT_FALSE(captured.contains("Failed to post"));
    const auto post = backend.requests().at(0);
    EXPECT_EQ(post.body, "analyzer=7&result=ok");
    EXPECT_EQ(post.header("Date"), std::to_string(later));
    EXPECT_TRUE(post.hasHeader("Signature"));
}

TEST_F(PlainRequests, UploadIsSignedFresh)
{
    const std::string archive = "C:\\ProgramData\\KYV\\crash.dmp";
    std::filesystem::create_directories(kyv::platform::WinPath::toHost("C:\\ProgramData\\KYV"));
    std::ofstream(kyv::platform::WinPath::toHost(archive)) << "dump";
    backend.route("POST", "/v2/agent/logs", TestBackend::Reply{200});
    // The clock moves after set-up and before the upload, so the Date header matches only if the
    // upload builds its headers anew.
    const int64_t later = laterClock();
    EXPECT_TRUE(curl->uploadCrashFile(archive, 5000, url("/v2/agent/logs")));
    EXPECT_EQ(backend.requests().at(0).header("Date"), std::to_string(later));
}

} // namespace
