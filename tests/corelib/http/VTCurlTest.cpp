/*
 * Tests the client object without sending a request: the serial number, the signed header block,
 * URL and agent texts, the write callbacks and the trace filter. Most tests build a client on a
 * scripted command output and a clock they control, then read the header list as text. The
 * signature depends on UDID, stamp and serial, so the tests change one of these and look at the
 * block again.
 */
#include "HttpFixture.h"

#include <gmock/gmock.h>

#include <regex>

using namespace httptest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Copies each text, so the result stays valid after the list is freed. A null list gives an empty
// result.
std::vector<std::string> lines(const curl_slist* list)
{
    std::vector<std::string> texts;
    for (; list; list = list->next)
        texts.emplace_back(list->data);
    return texts;
}

class ClientObject : public ::testing::Test {
protected:
    // A client whose serial came from the given wmic output.
    std::unique_ptr<VTCurl> client(const std::string& wmicOutput = kWmicOutput)
    {
        // The script has to be registered before the client is built, so that a look-up made
        // during construction already finds it.
        scriptWmic(wmicOutput);
        auto made = std::make_unique<VTCurl>();
        // The clock reads the fixture's member at each call, so a test moves time simply by
        // assigning to it.
        made->setClock([this] { return now; });
        return made;
    }

    std::vector<std::string> headerBlock(const VTCurl& curl)
    {
        // Starting from a null list gives the client's own lines alone. The returned list belongs
        // to the caller, who frees it.
        curl_slist* list = curl.addStandardHeaders(nullptr);
        auto texts = lines(list);
        curl_slist_free_all(list);
        return texts;
    }

    SimRootGuard sim;
    int64_t now = 1'800'000'000;
};

TEST_F(ClientObject, SerialFromWmic)
{
    struct Case {
        std::string output;
        std::string serial;
    };
    // Output with nothing after the heading, or no output at all, gives the placeholder
    // UnknownSerial.
    const Case cases[] = {
        {kWmicOutput, kSerial},
        {"SerialNumber\r\n", "UnknownSerial"},
        {"", "UnknownSerial"},
        {"SerialNumber\r\nAB12CD\r\n", "AB12CD"},
    };
    for (const auto& c : cases) {
        // Drops the scripts of the earlier cases, so each case answers with its own output.
        kyv::platform::StandinCommands::clearScripts();
        EXPECT_EQ(client(c.output)->getSerial(), c.serial) << c.output;
    }
}

TEST_F(ClientObject, SerialIsCachedButBlankOnesAreAskedAgain)
{
    // A value line made of blanks counts as an answer and gives an empty serial, not the
    // placeholder. An empty serial is not kept, so the next call runs the command again and finds
    // LATE1; that one is kept, and OTHER is not seen.
    auto curl = client("SerialNumber\r\n   \r\n");
    EXPECT_EQ(curl->getSerial(), "");
    scriptWmic("SerialNumber\r\nLATE1\r\n");
    EXPECT_EQ(curl->getSerial(), "LATE1");
    scriptWmic("SerialNumber\r\nOTHER\r\n");
    EXPECT_EQ(curl->getSerial(), "LATE1");
}

TEST_F(ClientObject, HeaderBlockBeforeAndAfterTheFirstSignature)
{
    VTSettings::saveSetting("apiBearerToken", kToken);
    auto curl = client();
    // Before a UDID is set there is nothing to sign, yet all five lines are present, with a Date
    // of 0 and an empty signature.
    EXPECT_THAT(headerBlock(*curl), ::testing::ElementsAre("Date: 0", "Signature: ", "UDID: ",
                                                          "Authorization: Bearer " + kToken, "Version: 5.6.19"));
    // Setting the UDID signs at once; no separate update call is needed before the block is read.
    curl->setUDID(kUdid);
    curl->setDnsServer(true);
    const auto block = headerBlock(*curl);
    ASSERT_EQ(block.size(), 6u);
    EXPECT_EQ(block[0], "Date: " + std::to_string(now));
    // The 64 hex digits are the 32 bytes of a SHA-256 hash, behind a key id of 16 letters or
    // digits.
    EXPECT_TRUE(std::regex_match(block[1], std::regex("Signature: [A-Za-z0-9]{16}:[0-9a-f]{64}")));
    EXPECT_EQ(block[2], "UDID: " + kUdid);
    EXPECT_EQ(block[5], "DNSServer: true");
}

TEST_F(ClientObject, CallerListKeepsItsLinesFirst)
{
    auto curl = client();
    curl_slist* list = curl_slist_append(nullptr, "X-First: 1");
    curl_slist* result = curl->addStandardHeaders(list);
    // Appending to a list that has entries keeps its head, so both pointers name the same list and
    // it must be freed once. One line of the caller and five of the client make six.
    ASSERT_EQ(result, list);
    const auto texts = lines(result);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "X-First: 1");
    EXPECT_EQ(texts[1], "Date: 0");
    curl_slist_free_all(result);
}

TEST_F(ClientObject, StampLastsFiveMinutesAndSignatureFollowsTheUdid)
{
    auto curl = client();
    curl->setUDID("first-udid");
    const auto initial = headerBlock(*curl);
    const int64_t stamp = now;

    // One second before the stamp expires. The new UDID forces a new signature, but the Date stays
    // the old one and the hash is made with it.
    now = stamp + 299;
    curl->setUDID("second-udid");
    const auto changed = headerBlock(*curl);
    EXPECT_EQ(changed[0], "Date: " + std::to_string(stamp));
    EXPECT_NE(changed[1], initial[1]);
    const std::string keyId = kyv::platform::ProtectedSettings::get("signatureKeyId").value();
    const std::string salt = kyv::platform::ProtectedSettings::get("signatureSalt").value();
    EXPECT_EQ(changed[1], "Signature: " + keyId + ":" + sha256Hex("second-udid" + std::to_string(stamp) + kSerial + salt));

    // At exactly 300 seconds the stamp is expired, so the update takes the new time for both the
    // Date line and the hash.
    now = stamp + 300;
    curl->updateSignature();
    const auto renewed = headerBlock(*curl);
    EXPECT_EQ(renewed[0], "Date: " + std::to_string(stamp + 300));
    EXPECT_EQ(renewed[1],
              "Signature: " + keyId + ":" + sha256Hex("second-udid" + std::to_string(stamp + 300) + kSerial + salt));
}

// An explicit update without a UDID leaves the signature empty instead of signing an incomplete
// text.
TEST_F(ClientObject, NoSignatureWithoutUdid)
{
    auto curl = client();
    curl->updateSignature();
    EXPECT_EQ(headerBlock(*curl)[1], "Signature: ");
}

TEST_F(ClientObject, FormatUrl)
{
    auto curl = client();
    curl->setServerName("api.example.test");
    EXPECT_EQ(curl->formatUrl("https://%s/v2/agent/home"), "https://api.example.test/v2/agent/home");
    // A URL without a slot comes back unchanged, as do a lone percent sign and an empty text.
    EXPECT_EQ(curl->formatUrl("https://full.example.test/x"), "https://full.example.test/x");
    EXPECT_EQ(curl->formatUrl("%"), "%");
    EXPECT_EQ(curl->formatUrl(""), "");
    // The rest of the URL is never read as a format.
    EXPECT_EQ(curl->formatUrl("https://%s/v1/agent/analyzers/a%20b%n"), "https://api.example.test/v1/agent/analyzers/a%20b%n");
    // A client that was given no server name fills the slot with the built-in default.
    EXPECT_EQ(VTCurl().formatUrl("https://%s/"), std::string("https://") + VTCurl::kDefaultServerName + "/");
}

TEST_F(ClientObject, UserAgent)
{
    const std::string agent = VTCurl::buildUserAgent();
    EXPECT_TRUE(agent.starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; ")) << agent;
    EXPECT_THAT(agent, HasSubstr(") Velto/5.6.19 ("));
    EXPECT_THAT(agent, HasSubstr("; distro="));
    EXPECT_THAT(agent, HasSubstr("; cpu="));
    EXPECT_TRUE(agent.ends_with(") ")) << agent;
}

TEST_F(ClientObject, WriteCallbacks)
{
    char data[] = "abc\0def";
    // Returning 0 for a non-empty block tells libcurl that the write failed, which ends the
    // transfer; this is the answer when there is no target.
    EXPECT_EQ(VTCurl::writeToChunk(data, 1, 7, nullptr), 0u);
    VTCurl::MemoryChunk chunk;
    EXPECT_EQ(VTCurl::writeToChunk(data, 1, 0, &chunk), 0u);
    // Seven bytes are "abc", a zero byte and "def". The count decides and not the zero, and the
    // next call appends, so 7 and 3 make 10.
    EXPECT_EQ(VTCurl::writeToChunk(data, 1, 7, &chunk), 7u);
    EXPECT_EQ(VTCurl::writeToChunk(data, 1, 3, &chunk), 3u);
    EXPECT_EQ(std::string(chunk.data, chunk.size), std::string("abc\0defabc", 10));
    // The chunk's memory comes from the C allocator and is left to the caller to free.
    std::free(chunk.data);

    std::vector<char> buffer;
    EXPECT_EQ(VTCurl::writeToBuffer(data, 1, 7, nullptr), 0u);
    EXPECT_EQ(VTCurl::writeToBuffer(data, 1, 7, &buffer), 7u);
    EXPECT_EQ(buffer.size(), 7u);
}

TEST_F(ClientObject, TraceMasksCredentialsAndKeepsBodiesOut)
{
    auto curl = client();
    std::string log;
    {
        LogFileCapture capture(true);
        VTCurl::setCurlDebug(true);
        // The repeated call changes nothing, so the message must appear in the log just once; the
        // second search below checks that.
        VTCurl::setCurlDebug(true);
        // The second credential name is in lower case to show that names are matched without
        // regard to case. Both values are cut while their line ends stay, and the UDID line passes
        // unmasked.
        std::string headers = "GET /v2/agent/home HTTP/1.1\r\nHost: h\r\nSignature: KEYID:abcdef\r\n"
                              "authorization: Bearer SECRET-TOKEN\r\nUDID: u-1\r\n\r\n";
        VTCurl::curlTrace(nullptr, CURLINFO_HEADER_OUT, headers.data(), headers.size(), nullptr);
        // This text is 28 bytes long. For bodies the trace gives that size and none of the
        // content, in both directions.
        std::string body = "{\"privateKey\":\"KEY-IN-BODY\"}";
        VTCurl::curlTrace(nullptr, CURLINFO_DATA_OUT, body.data(), body.size(), nullptr);
        VTCurl::curlTrace(nullptr, CURLINFO_DATA_IN, body.data(), body.size(), nullptr);
        // The length is given because the text holds a zero byte: 4, 1 and 5 make 10. With the 9
        // characters of "== Info: " in front, the log must hold 19 bytes in a row, so the zero
        // must not cut the line.
        std::string text("conn\0ected", 10);
        VTCurl::curlTrace(nullptr, CURLINFO_TEXT, text.data(), text.size(), nullptr);
        VTCurl::setCurlDebug(false);
        log = capture.finish();
    }
    size_t first = log.find("Setting curl debugging on");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Setting curl debugging on", first + 1), std::string::npos);
    EXPECT_THAT(log, HasSubstr("Setting curl debugging off"));
    EXPECT_THAT(log, HasSubstr("CURL: => Send header GET /v2/agent/home"));
    EXPECT_THAT(log, HasSubstr("Signature:\r\n"));
    EXPECT_THAT(log, HasSubstr("Authorization:\r\n"));
    EXPECT_THAT(log, HasSubstr("UDID: u-1"));
    EXPECT_THAT(log, HasSubstr(std::string("== Info: conn\0ected", 19)));
    EXPECT_THAT(log, HasSubstr("CURL: <= Recv data 28 bytes"));
    for (const char* secret : {"KEYID", "abcdef", "SECRET-TOKEN", "KEY-IN-BODY"})
        EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
}

} // namespace
