#include "support/ConsoleLogCapture.h"
#include "updater/VersionFetch.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A back end that answers from a script, and a clock that only counts.
struct ScriptedCheck {
    std::deque<ApiResponse> answers;
    std::vector<ApiRequest> requests;
    std::chrono::milliseconds slept{0};
    bool disabled = false;
    // Ends the thread once this much was slept.
    std::chrono::milliseconds endAfter = std::chrono::milliseconds::max();
    int settingsReads = 0;

    VersionFetch fetch()
    {
        return VersionFetch({
            [this](const ApiRequest& request) {
                requests.push_back(request);
                if (answers.empty())
                    return ApiResponse("{}", 200, false);
                ApiResponse next = answers.front();
                answers.pop_front();
                return next;
            },
            [this](std::chrono::milliseconds step) { slept += step; },
            [this] { return slept >= endAfter; },
            [this] { return disabled; },
            [] { return std::string("https://%s/v2/agent/version/5.6.19/exe"); },
            [this] { ++settingsReads; },
        });
    }
    std::vector<int32_t> timeouts() const
    {
        std::vector<int32_t> out;
        for (const auto& request : requests)
            out.push_back(request.getTimeoutMs() / 1000);
        return out;
    }
};

ApiResponse answer(int32_t code, int64_t retryAfter = 0, const std::string& body = "")
{
    return ApiResponse(body, code, retryAfter, false);
}

int count(const std::string& text, const std::string& needle)
{
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

TEST(VersionFetchTest, RetriesFollowTheTablesThroughBothLoops)
{
    ScriptedCheck check;
    // Two 429s (the second with Retry-After 3), then server errors and an
    // empty 200 until the tables' end, then a usable reply.
    check.answers = {answer(429), answer(429, 3), answer(500), answer(503), answer(200),
                     answer(500), answer(500), answer(500), answer(429, 9),
                     answer(200, 0, "{\"version\":\"5.6.20\"}")};
    ConsoleLogCapture log;
    VersionFetch fetch = check.fetch();
    const auto final = fetch.normalPath(2);
    ASSERT_TRUE(final);
    EXPECT_EQ(200, final->getCode());
    EXPECT_EQ((std::vector<int32_t>{10, 10, 20, 20, 30, 30, 30, 30, 30, 30}), check.timeouts());
    for (const auto& request : check.requests)
        EXPECT_EQ("https://%s/v2/agent/version/5.6.19/exe", request.getUrl());
    // Waits 0, 1, 2, 4, 8, 8, 8, 60, 60 plus the jitter 2, plus Retry-After 3
    // in the 429 loop; the later 429 is an ordinary failure.
    const std::vector<std::pair<int, int>> waits{{2, 10000}, {6, 10000}, {4, 20000}, {6, 20000}, {10, 30000}, {10, 30000}, {10, 30000}, {62, 30000}, {62, 30000}};
    int total = 0;
    for (const auto& [seconds, timeout] : waits) {
        EXPECT_EQ(1 + (seconds == 10 ? 2 : seconds == 62 ? 1
                                                         : 0),
                  count(log.text(), "Fetch version api failed, trying again in " + std::to_string(seconds) + " seconds. Timeout:" + std::to_string(timeout)))
            << seconds;
        total += seconds;
    }
    EXPECT_EQ(std::chrono::milliseconds(total * 1000), check.slept);
    EXPECT_EQ(1, count(log.text(), "Retry-After is 3"));
    EXPECT_EQ(0, count(log.text(), "Retry-After is 9"));
    EXPECT_EQ(2, count(log.text(), "Trying https://%s/v2/agent/version/5.6.19/exe again after Retry-After timeout"));
    EXPECT_EQ(10, count(log.text(), "DDOS:version:NA:call tavrin"));
    EXPECT_EQ(9, count(log.text(), "DDOS:version:FAIL:call tavrin"));
    EXPECT_EQ(7u, fetch.attempt());
    EXPECT_EQ(1, check.settingsReads);

    // The index carries over into the next check until a valid reply.
    check.answers = {answer(500), answer(200, 0, "{}")};
    check.requests.clear();
    ASSERT_TRUE(fetch.normalPath(1));
    EXPECT_EQ((std::vector<int32_t>{30, 30}), check.timeouts());
    fetch.resetAttempts();
    check.requests.clear();
    ASSERT_TRUE(fetch.normalPath(1));
    EXPECT_EQ((std::vector<int32_t>{10}), check.timeouts());
}

TEST(VersionFetchTest, AHugeRetryAfterWaitsTheLongestRetryAfter)
{
    // A hostile server's number, and one past what a wait may last.
    for (const int64_t retryAfter : {int64_t{9223372036854775807}, int64_t{999999999999999999}, int64_t{301}}) {
        ScriptedCheck check;
        check.answers = {answer(429, retryAfter), answer(200, 0, "{\"version\":\"5.6.20\"}")};
        ConsoleLogCapture log;
        VersionFetch fetch = check.fetch();
        ASSERT_TRUE(fetch.normalPath(2)) << retryAfter;
        EXPECT_EQ(std::chrono::seconds(0 + 2 + 300), check.slept) << retryAfter;
        EXPECT_EQ(1, count(log.text(), "Retry-After is 300")) << retryAfter;
        EXPECT_EQ(2u, check.requests.size()) << retryAfter;
    }
}

TEST(VersionFetchTest, StopsWhenEndedOrDisabled)
{
    {
        // A stop during a wait ends the thread at the next step.
        ScriptedCheck check;
        check.answers = {answer(429, 120)};
        check.endAfter = 1500ms;
        VersionFetch fetch = check.fetch();
        EXPECT_FALSE(fetch.normalPath(2));
        EXPECT_EQ(1500ms, check.slept);
        EXPECT_EQ(1u, check.requests.size());
    }
    {
        ScriptedCheck check;
        check.answers = {answer(500)};
        check.endAfter = 0ms;
        VersionFetch fetch = check.fetch();
        EXPECT_FALSE(fetch.normalPath(2));
        EXPECT_EQ(0ms, check.slept);
    }
    {
        // Disabled during the 429 loop: the unusable answer is handed back.
        ScriptedCheck check;
        check.answers = {answer(429)};
        check.disabled = true;
        ConsoleLogCapture log;
        VersionFetch fetch = check.fetch();
        const auto final = fetch.normalPath(1);
        ASSERT_TRUE(final);
        EXPECT_EQ(429, final->getCode());
        EXPECT_EQ(1u, check.requests.size());
        EXPECT_TRUE(log.contains("getVersion: was disabled, continuing getResponse while doing nothing"));
    }
}

TEST(VersionFetchTest, TestPathNamesTheCannedReplyOnlyFirst)
{
    ScriptedCheck check;
    check.answers = {answer(404), answer(200, 0, "{\"version\":\"5.6.20\"}")};
    ConsoleLogCapture log;
    VersionFetch fetch = check.fetch();
    const auto final = fetch.testPath(3, "C:\\dev\\version.json");
    ASSERT_TRUE(final);
    EXPECT_EQ(200, final->getCode());
    ASSERT_EQ(2u, check.requests.size());
    EXPECT_EQ("C:\\dev\\version.json", check.requests[0].getResponseFile());
    EXPECT_EQ("", check.requests[1].getResponseFile());

    // A canned answer that is no usable reply still costs a failed attempt's
    // wait, so checks never follow each other at once.
    const auto before = check.slept;
    EXPECT_TRUE(fetch.waitAfterUnusable(3));
    EXPECT_EQ(before + 4000ms, check.slept);

    // An invalid reply waits and logs the body before the next check.
    EXPECT_TRUE(fetch.retryAfterInvalid(1, answer(200, 0, "[]")));
    EXPECT_TRUE(log.contains("versionPath is set, reading version data from C:\\dev\\version.json"));
    EXPECT_TRUE(log.contains("Fetch version api failed, trying again in 3 seconds. Timeout:10000"));
    EXPECT_TRUE(log.contains("Server: Unknown json for version data, trying again in 3 seconds. Response:[]:200"));
}

} // namespace
