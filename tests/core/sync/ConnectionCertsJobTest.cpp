/*
 * Checks how connection certificates travel from the server to the tunnel connection. A test
 * scripts the back end or the bridge, raises the trigger and runs the job once, then reads what
 * the fixture's connection object was given. Since the reply carries a private key, the log is
 * searched as well, to prove the key never reaches it. The remaining tests cover incomplete
 * replies, a server error followed by a long pause, and an unauthorized answer that marks the
 * device as unverified.
 */
#include "TunnelFixture.h"

#include "core/sync/ConnectionCertsJob.h"

#include <gmock/gmock.h>

#include <iterator>

using namespace jobtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A CA, a client certificate it issued and the client's key, made by openssl.
class ConnectionCertsJobTest : public TunnelFixture {
protected:
    void SetUp() override
    {
        TunnelFixture::SetUp();
        const std::string dir = "'" + work.string() + "'";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        int status = -1;
        // The steps depend on each other, since the client certificate is signed with the CA made
        // first; && stops at the first failure, so one status covers all of them. Changing folder
        // first lets the file names stay short.
        shell("cd " + dir + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -subj /CN=KYV-Test-CA -days 2" +
                  " && openssl req" + ec + " -keyout client.key -out client.csr -subj /CN=device" +
                  " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2" +
                  " 2>/dev/null",
              &status);
        ASSERT_EQ(status, 0);
        ca = read("ca.pem");
        cert = read("client.pem");
        key = read("client.key");
        // The log tests look for this marker to prove the key is absent; if the key didn't contain
        // it, they would pass without proving anything.
        ASSERT_THAT(key, HasSubstr("PRIVATE KEY"));
    }
    // Bytes come back unchanged, so comparisons with the connection's copy are exact; a missing
    // file gives an empty string.
    std::string read(const char* name) const
    {
        std::ifstream in(work / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The hooks point back into the fixture, so a job must not outlive the test. Both canned hooks
    // return empty text, and the replies in these tests come from the scripted servers.
    ConnectionCertsJob makeJob()
    {
        ConnectionCertsJob::Hooks hooks;
        hooks.connection = [this] { return &connection; };
        hooks.cannedReply = [] { return std::string(); };
        hooks.cannedCode = [] { return std::string(); };
        return ConnectionCertsJob(env, hooks);
    }
    // Runs one firing but doesn't check that the trigger went down; the tests do that themselves
    // where it matters.
    void pass(ConnectionCertsJob& job)
    {
        triggers[ConnectionCerts].set(1);
        ASSERT_TRUE(job.runOnce());
    }
    // The reply with these members; a member given as null is left out.
    static std::string reply(const char* caText, const char* certText, const char* keyText)
    {
        json_object* document = json_object_new_object();
        const std::pair<const char*, const char*> members[] = {{"ca", caText}, {"cert", certText}, {"key", keyText}};
        // Null leaves the member out, while "" adds it as an empty string. The incomplete-reply
        // test needs both, for a missing certificate and an empty key.
        for (const auto& [name, value] : members)
            if (value)
                json_object_object_add(document, name, json_object_new_string(value));
        // json-c owns this text, so it's copied into a string before the document is released.
        // Releasing the document also frees the member strings, which it took over when they were
        // added.
        std::string text = json_object_to_json_string_ext(document, JSON_C_TO_STRING_PLAIN);
        json_object_put(document);
        return text;
    }
    // A line from the middle of the key's Base64 body.
    std::string keyLine() const
    {
        // Takes what lies between the first and second newline, which is the line right after the
        // BEGIN line.
        const size_t start = key.find('\n') + 1;
        return key.substr(start, key.find('\n', start) - start);
    }

    // PEM text as read from the files, set anew for each test.
    std::string ca, cert, key;
};

TEST_F(ConnectionCertsJobTest, ADirectReplyReachesTheConnectionUnchangedAndTheKeyIsNeverLogged)
{
    backend.route("POST", "/v1/agent/conCerts", TestBackend::Reply{200, reply(ca.c_str(), cert.c_str(), key.c_str())});
    ConnectionCertsJob job = makeJob();
    pass(job);

    const auto received = backend.requests();
    ASSERT_EQ(received.size(), 1u);
    // The request is a POST without a body.
    EXPECT_EQ(received[0].body, "");
    EXPECT_TRUE(received[0].hasHeader("Signature"));
    const VTVPNConn::ConnectionCerts handed = connection.connectionCerts();
    // Compared whole, so the line breaks of the PEM text have to survive being escaped in JSON and
    // read back.
    EXPECT_EQ(handed.ca, ca);
    EXPECT_EQ(handed.cert, cert);
    EXPECT_EQ(handed.key, key);
    EXPECT_EQ(triggers[ConnectionCerts].get(), 0);
    EXPECT_FALSE(triggers[ConnectionCerts].isOlderThan(10));
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr("getConnectionCerts: >>>> Fetching API conCerts"));
    EXPECT_THAT(log, HasSubstr("DDOS:conCerts:SUCCESS:call tavrin"));
    EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
    // Searched for separately, because a log could drop the BEGIN line and still show the key's
    // content.
    EXPECT_THAT(log, Not(HasSubstr(keyLine())));
}

TEST_F(ConnectionCertsJobTest, OnlyACertificateWithItsKeyIsHandedOn)
{
    // The three flags say which members the reply has; emptyKey counts only when key is true.
    // handed tells whether the connection should receive the set.
    struct Case {
        const char* name;
        bool ca, cert, key;
        bool emptyKey;
        bool handed;
    };
    const Case cases[] = {
        {"no CA: an empty one is handed on", false, true, true, false, true},
        {"an empty key", true, true, true, true, false},
        {"no certificate", true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Known old values make an untouched connection recognisable, and they wipe what the case
        // before handed over.
        connection.setConnectionCerts("old-ca", "old-cert", "old-key");
        // Without this the time check at the end could be met by the previous case's run.
        triggers[ConnectionCerts].resetTime();
        const std::string body = reply(c.ca ? ca.c_str() : nullptr, c.cert ? cert.c_str() : nullptr,
                                       c.key ? (c.emptyKey ? "" : key.c_str()) : nullptr);
        backend.route("POST", "/v1/agent/conCerts", TestBackend::Reply{200, body});
        ConnectionCertsJob job = makeJob();
        pass(job);
        const VTVPNConn::ConnectionCerts handed = connection.connectionCerts();
        EXPECT_EQ(handed.cert, c.handed ? cert : "old-cert");
        EXPECT_EQ(handed.key, c.handed ? key : "old-key");
        // The only case handed on has no CA, so "" is the right value here. A new case that hands
        // on a CA would need a different expectation.
        EXPECT_EQ(handed.ca, c.handed ? "" : "old-ca");
        // Refused replies lower the trigger and renew its time too, so an incomplete answer still
        // completes the firing.
        EXPECT_EQ(triggers[ConnectionCerts].get(), 0);
        EXPECT_FALSE(triggers[ConnectionCerts].isOlderThan(10));
    }
}

TEST_F(ConnectionCertsJobTest, AServerErrorLowersTheTriggerAtOnceAndAsksAgainAMinuteOrTwoLater)
{
    backend.route("POST", "/v1/agent/conCerts",
                  std::vector<TestBackend::Reply>{{503, "busy"}, {200, reply(ca.c_str(), cert.c_str(), key.c_str())}});
    // -1 means that no long pause has been seen, which keeps it apart from a trigger that reads 0.
    std::atomic<int> triggerDuringPause{-1};
    std::atomic<size_t> requestsBeforePause{0};
    onSleep = [&](size_t) {
        // Takes its snapshot at the first sleep of a minute or more. Shorter sleeps are passed
        // over, and once the value has left -1 later ones can't overwrite it.
        if (triggerDuringPause == -1 && !sleeps.empty() && sleeps.back() >= std::chrono::seconds(60)) {
            triggerDuringPause = triggers[ConnectionCerts].get();
            requestsBeforePause = backend.requests().size();
        }
    };
    ConnectionCertsJob job = makeJob();
    pass(job);

    // The trigger is already down while the job waits, not only once it has finished. If no long
    // pause happened, the -1 fails here.
    EXPECT_EQ(triggerDuringPause, 0);
    EXPECT_EQ(requestsBeforePause, 1u);
    EXPECT_EQ(backend.requests().size(), 2u);
    const auto waits = recordedSleeps();
    ASSERT_FALSE(waits.empty());
    // The last wait lies from 60 up to but not including 120 seconds, so 60 s passes and 120 s
    // fails.
    EXPECT_GE(waits.back(), std::chrono::seconds(60));
    EXPECT_LT(waits.back(), std::chrono::seconds(120));
    EXPECT_EQ(connection.connectionCerts().key, key);
    EXPECT_FALSE(triggers[ConnectionCerts].isOlderThan(10));
    EXPECT_THAT(logText(), HasSubstr("certificates api gave api failure response, ignoring"));
}

TEST_F(ConnectionCertsJobTest, TheBridgeRouteStaysAndItsUnauthorizedUnverifiesTheDevice)
{
    // With these settings the requests go to the bridge. The saved URL names another path, and the
    // job must still ask for /conCerts there.
    VTSettings::saveSetting("heartbeatSucceeded", "1");
    VTSettings::saveSetting("conCertsUrl", "https://%s/v9/elsewhere");
    bridge->route("POST", "/conCerts",
                  std::vector<TestBackend::Reply>{{200, reply(ca.c_str(), cert.c_str(), key.c_str())}, {401, "no"}});
    ConnectionCertsJob job = makeJob();
    pass(job);
    EXPECT_EQ(connection.connectionCerts().key, key);
    // The same job fires again and now gets the 401.
    pass(job);
    EXPECT_EQ(triggers[ConnectionCerts].get(), 0);
    EXPECT_TRUE(verifyFailed);
    // One notice of this kind from two firings, so the successful first one sent none.
    ASSERT_EQ(noticesWith(6).size(), 1u);
    EXPECT_EQ(noticesWith(6)[0].value, 0);
    ASSERT_EQ(bridge->requests().size(), 2u);
    EXPECT_EQ(bridge->requests()[0].body, "");
    // Neither firing fell back to the back end, not even after the 401.
    EXPECT_TRUE(backend.requests().empty());
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr("getConnectionCerts: kyvagentV2 returned: "));
    EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(log, Not(HasSubstr(keyLine())));
}

} // namespace
