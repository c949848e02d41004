/*
 * Exercises the plain value types of the API layer, the request record, the response record and
 * the smart-quote clean-up, without any network traffic. A request collects its settings through
 * chained setters and can name files that stand in for a server reply; reading those files gives a
 * response record that is marked as overridden. The file-based cases run inside a simulated
 * machine root and use Windows paths that are mapped to host paths before anything is written. The
 * last test ties the parts together: a reply body is cleaned and must still parse as JSON.
 */
#include "corelib/KYVHTTP.h"

#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fstream>
#include <stdexcept>

namespace {

// Pairs an id with its expected display text. The id is a plain integer so that values outside the
// named ids, such as -1, fit in the same table.
struct NameCase {
    int32_t id;
    const char* name;
};

TEST(ApiRecords, DisplayNamesOfTheApiIds)
{
    // The fallback text covers ids below and above the named ones (-1, 0, 28 to 30) as well as the
    // gaps between them, such as 16 to 18 and 25. Giving one of these ids a name means moving its
    // row.
    const NameCase cases[] = {
        {0, "Unknown api call"},  {16, "Unknown api call"},     {17, "Unknown api call"},
        {18, "Unknown api call"}, {25, "Unknown api call"},     {28, "Unknown api call"},
        {29, "Unknown api call"}, {-1, "Unknown api call"},     {30, "Unknown api call"},
        {1, "Home"},              {4, "Wait A Minute or two"},  {6, "Flush DNS"},
        {8, "LanZeroTrust"},      {9, "Send crash logs"},       {14, "Websocket Auth"},
        {19, "Server Name"},      {21, "Connection Certs"},     {23, "Tunnel WFP"},
        {24, "Api Poll Times"},   {26, "Vital Signs"},          {27, "Wire Guard"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(apiCallName(c.id), c.name) << c.id;
    EXPECT_EQ(ApiRequest("https://%s/v2/agent/home", Home).getApiName(), "Home");
}

TEST(ApiRecords, StatusClasses)
{
    // Both ends of the success range are probed: 200 and 299 belong to it, 199 and 300 do not. The
    // server error range starts at 500, so 499 must stay out.
    auto response = [](int32_t code) { return ApiResponse("", code, false); };
    EXPECT_TRUE(response(200).isSuccess());
    EXPECT_TRUE(response(299).isSuccess());
    EXPECT_FALSE(response(199).isSuccess());
    EXPECT_FALSE(response(300).isSuccess());
    EXPECT_FALSE(response(499).isServerError());
    // 529 is the code that a GET gets once the curl library has been cleaned up, so it has to
    // count as a server error like the real ones.
    for (int32_t code : {500, 503, 529})
        EXPECT_TRUE(response(code).isServerError()) << code;
    EXPECT_TRUE(response(401).isUnauthorized());
    EXPECT_TRUE(response(429).isTooManyRequests());
}

TEST(ApiRecords, NoAnswerValueAndToString)
{
    const ApiResponse none = ApiResponse::noAnswer();
    // The text form is the body, a colon and the code. The no-answer value has an empty body and
    // code 404, which leaves ":404".
    EXPECT_EQ(none.toString(), ":404");
    EXPECT_EQ(none.getRetryAfter(), 0);
    EXPECT_FALSE(none.isOverridden());
    EXPECT_FALSE(none.isDnsError());
    // The last two arguments leave no trace in the text: body "{}" and code 200 give "{}:200".
    EXPECT_EQ(ApiResponse("{}", 200, 5, true).toString(), "{}:200");
}

TEST(ApiRecords, JsonBody)
{
    // The caller owns the parsed object and must release it with json_object_put. The member
    // fetched from it below is borrowed, so it gets no release of its own.
    json_object* parsed = ApiResponse("{\"a\":1}", 200, false).getJson();
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(json_object_get_int(json_object_object_get(parsed, "a")), 1);
    json_object_put(parsed);
    // Text that is no JSON and JSON that breaks off both give a null pointer rather than an
    // exception, so callers have to test the result before using it.
    EXPECT_EQ(ApiResponse("not json", 200, false).getJson(), nullptr);
    EXPECT_EQ(ApiResponse("{\"a\":", 200, false).getJson(), nullptr);
}

TEST(ApiRecords, RequestSettersChainAndCopiesAreIndependent)
{
    ApiRequest original("https://%s/v1/agent/users", Users);
    // Each setter hands back the request itself, which is what lets the calls be chained on one
    // object.
    original.setParams("a=1").setPostBody("{}").setTimeoutMs(2500);
    ApiRequest copy = original;
    // The change is made on the copy after copying. If the two shared state, the original would
    // lose its retry as well.
    copy.setNoRetry();
    EXPECT_TRUE(original.canRetry());
    EXPECT_FALSE(copy.canRetry());
    EXPECT_EQ(copy.getParams(), "a=1");
    EXPECT_EQ(copy.getPostBody(), "{}");
    EXPECT_EQ(copy.getTimeoutMs(), 2500);
    EXPECT_EQ(copy.getApiCall(), Users);
    // A request without a set time-out reports 0.
    EXPECT_EQ(ApiRequest("u", Home).getTimeoutMs(), 0);
}

// Supplies a simulated file system and a request whose canned-reply files can be set. The root
// guard is a member, so it is in place before a test writes its first file.
class CannedReplies : public ::testing::Test {
protected:
    // The file's Windows path, as the harness settings name it.
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = "C:\\Users\\Public\\" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned. Opening it also empties an older file of
        // the same name, which lets one test reuse "code" for several contents.
        std::ofstream(kyv::platform::WinPath::toHost(path), std::ios::binary) << text;
        return path;
    }

    SimRootGuard sim;
    ApiRequest request{"https://%s/v2/agent/home", Home};
};

TEST_F(CannedReplies, StatusFileContents)
{
    struct Case {
        const char* text;
        int32_t expected;
    };
    // White space around the number is accepted. Codes from 100 to 599 count, ends included; 99
    // and 600 fall outside, so the caller's fallback 777 comes back.
    const Case cases[] = {{"429\n", 429}, {" 201", 201}, {"99", 777}, {"600", 777}, {"100", 100}, {"599", 599}};
    for (const auto& c : cases) {
        request.setResponseCodeFile(write("code", c.text));
        EXPECT_EQ(request.readResponseCode(777), c.expected) << c.text;
    }
    request.setResponseCodeFile(write("code", "abc"));
    // Contents that are no number, or one too large for an int such as 99999999999, raise an
    // exception instead of giving the fallback.
    EXPECT_THROW(request.readResponseCode(200), std::invalid_argument);
    request.setResponseCodeFile(write("code", "99999999999"));
    EXPECT_THROW(request.readResponseCode(200), std::out_of_range);
    request.setResponseCodeFile("C:\\Users\\Public\\missing");
    // A missing file and a request with no status file at all both give the fallback unchanged.
    EXPECT_EQ(request.readResponseCode(418), 418);
    EXPECT_EQ(ApiRequest("u", Home).readResponseCode(418), 418);
}

TEST_F(CannedReplies, BodyFileGivesAnOverriddenReply)
{
    request.setResponseFile(write("home.json", "{\"home\":true}"));
    ASSERT_TRUE(request.hasResponseFile());
    ApiResponse reply = request.readResponseFromFiles();
    EXPECT_TRUE(reply.isOverridden());
    // No status file is set yet, so the code defaults to 200. Once one is named further down, its
    // 503 takes over.
    EXPECT_EQ(reply.getCode(), 200);
    EXPECT_EQ(reply.getBody(), "{\"home\":true}");
    EXPECT_EQ(reply.getRetryAfter(), 0);

    request.setResponseCodeFile(write("code", "503"));
    EXPECT_EQ(request.readResponseFromFiles().getCode(), 503);
}

TEST_F(CannedReplies, UnreadableBodyFileGivesTheNoAnswerValue)
{
    request.setResponseFile("C:\\Users\\Public\\missing.json");
    // A path has been set, but the file does not exist, so the request reports no response file.
    // Reading anyway gives the no-answer value: code 404, empty body, not overridden.
    EXPECT_FALSE(request.hasResponseFile());
    ApiResponse reply = request.readResponseFromFiles();
    EXPECT_FALSE(reply.isOverridden());
    EXPECT_EQ(reply.getCode(), 404);
    EXPECT_TRUE(reply.getBody().empty());
    EXPECT_FALSE(ApiRequest("u", Home).hasResponseFile());
}

TEST(ApiRecords, SmartQuotesAreReplaced)
{
    // The literals are split because a hex escape takes in every hex digit that follows: "\x98"
    // directly before "a" would be read as one longer escape.
    std::string text = "\xE2\x80\x98" "a" "\xE2\x80\x99" " " "\xE2\x80\x9C" "b" "\xE2\x80\x9D";
    replaceSmartQuotes(text);
    // Single curly quotes become a bare apostrophe, double ones a backslash and a quote, so that
    // the result can stand inside a JSON string.
    EXPECT_EQ(text, "'a' \\\"b\\\"");

    std::string ornaments = "\xE2\x9D\x9B\xE2\x9D\x9C\xE2\x9D\x9D\xE2\x9D\x9E";
    replaceSmartQuotes(ornaments);
    EXPECT_EQ(ornaments, "''\\\"\\\"");

    // The dash shares its first two bytes, E2 80, with the curly quotes, so a match on the prefix
    // alone would damage it. Straight quotes stay unescaped too.
    std::string plain = "plain \"text\" \xE2\x80\x94 dash";
    const std::string before = plain;
    replaceSmartQuotes(plain);
    EXPECT_EQ(plain, before);
    std::string empty;
    replaceSmartQuotes(empty);
    EXPECT_TRUE(empty.empty());

    ApiResponse reply("{\"name\":\"\xE2\x80\x9Cx\xE2\x80\x9D\"}", 200, false);
    reply.cleanBody();
    EXPECT_EQ(reply.getBody(), "{\"name\":\"\\\"x\\\"\"}");
    // Parsing proves the escaping works: with a bare quote in place of the curly one, the JSON
    // string would end before x.
    json_object* parsed = reply.getJson();
    ASSERT_NE(parsed, nullptr);
    json_object_put(parsed);
}

} // namespace
