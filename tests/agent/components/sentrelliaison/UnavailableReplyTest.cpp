/*
 * Pins down how a failure becomes the bridge's 503 reply. classify turns an error into a reason
 * and a message, configurationFailure first wraps errors of the cached configuration path so that
 * narrower rules apply, and document joins the reply with a network snapshot as JSON. Errors and
 * snapshots are built in place, so neither a bridge nor a network is involved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "agent/components/sentrelliaison/UnavailableReply.h"
#include "agent/typedefs/Context.h"

using kyv::agent::Context;
using kyv::agent::Error;
using kyv::agent::sentrelliaison::UnavailableReply;
using kyv::agent::typedefs::HTTPRequestError;
using kyv::agent::typedefs::NetworkState;
using kyv::agent::typedefs::ServiceUnavailableReason;
using kyv::agent::typedefs::serviceUnavailable;
using namespace std::chrono_literals;

namespace {

// One table row: the error put in, then the reason and the exact message expected from it.
struct Case {
    Error err;
    ServiceUnavailableReason reason;
    const char* message;
};

Error httpError(const std::string& message)
{
    // Only the message text shows up in the expected replies; the 500 and the URL must not leak
    // into them.
    return Error::of(HTTPRequestError{message, 0, 500, "https://api/v1/x"});
}

} // namespace

TEST(UnavailableReply, ClassifiesByTheFirstRuleThatFits)
{
    // The rows go from specific to general. An error that already carries a reason keeps it, even
    // with an HTTP error as its cause: "held" wins over "x". Then come typed errors found through
    // their wrapping, then errors known only by their text, and finally the internal error for
    // what nothing else fits.
    const Case cases[] = {
        {serviceUnavailable(ServiceUnavailableReason::BackoffActiveReason, "held", httpError("x")),
         ServiceUnavailableReason::BackoffActiveReason, "held"},
        {Error::wrap("call", Context::deadlineExceeded()), ServiceUnavailableReason::TavrinTimeoutReason,
         "Request to Tavrin timed out"},
        {Error::wrap("call", Context::canceled()), ServiceUnavailableReason::InternalErrorReason,
         "Request was canceled"},
        {Error::wrap("network call", httpError("oops")), ServiceUnavailableReason::TavrinErrorReason,
         "Tavrin returned an error: oops"},
        {Error::make("dial tcp: connect: network is unreachable"), ServiceUnavailableReason::NetworkDownReason,
         "Network connectivity issue detected"},
        {Error::make("backoff active for api"), ServiceUnavailableReason::BackoffActiveReason,
         "Service temporarily unavailable due to backoff"},
        {Error::make("saseHandler: unknown SASE request: /sase/foo"), ServiceUnavailableReason::InternalErrorReason,
         "Internal service error"},
    };
    for (const Case& c : cases) {
        auto reply = UnavailableReply::classify(c.err);
        EXPECT_EQ(reply.reason, c.reason) << c.err.text();
        EXPECT_EQ(reply.message, c.message) << c.err.text();
    }
}

TEST(UnavailableReply, ConfigurationFailuresHaveTheirOwnThreeRules)
{
    // The backoff text outranks the HTTP error here: "oops" alone is a Tavrin error, but wrapped
    // in "backoff for OAHome" it becomes an active backoff. A cancelled request has no rule of its
    // own and gets the general message, unlike in the test above.
    const Case cases[] = {
        {Error::wrap("get", Context::deadlineExceeded()), ServiceUnavailableReason::TavrinTimeoutReason,
         "Request to Tavrin timed out"},
        {httpError("oops"), ServiceUnavailableReason::TavrinErrorReason, "Tavrin returned an error: oops"},
        {Error::wrap("backoff for OAHome", httpError("oops")), ServiceUnavailableReason::BackoffActiveReason,
         "Service temporarily unavailable due to backoff"},
        {Error::make("in backoff"), ServiceUnavailableReason::BackoffActiveReason,
         "Service temporarily unavailable due to backoff"},
        // Not network-down here: the cached path never gives that reason.
        {Error::make("network is unreachable"), ServiceUnavailableReason::InternalErrorReason, "Internal service error"},
        {Error::wrap("get", Context::canceled()), ServiceUnavailableReason::InternalErrorReason, "Internal service error"},
    };
    for (const Case& c : cases) {
        Error wrapped = UnavailableReply::configurationFailure(c.err);
        // The wrapper must keep the original error findable, so callers can still test for it.
        EXPECT_TRUE(wrapped.is(c.err));
        // classify has to respect the verdict already reached by configurationFailure. Judged
        // afresh, "network is unreachable" would come out as network down.
        auto reply = UnavailableReply::classify(wrapped);
        EXPECT_EQ(reply.reason, c.reason) << c.err.text();
        EXPECT_EQ(reply.message, c.message) << c.err.text();
    }
}

TEST(UnavailableReply, DocumentOfAnUnreachableMonitor)
{
    UnavailableReply reply{ServiceUnavailableReason::InternalErrorReason, "Internal service error"};
    // With a default snapshot no field is left out: unset times print as year 1, the round trip as
    // "0s" and the names as empty texts. The whole text is compared, so the alphabetical key order
    // counts as well.
    auto doc = reply.document(NetworkState{});
    ASSERT_FALSE(doc.err);
    EXPECT_EQ(doc.value,
              "{\"code\":503,\"message\":\"Internal service error\",\"network_state_snapshot\":{"
              "\"external_connectivity\":false,\"internal_connectivity\":false,\"last_connected_vorsel\":\"\","
              "\"last_dns_attempt\":\"0001-01-01T00:00:00Z\",\"last_dns_success\":\"0001-01-01T00:00:00Z\","
              "\"last_ms_connect_attempt\":\"0001-01-01T00:00:00Z\",\"last_ms_connect_success\":\"0001-01-01T00:00:00Z\","
              "\"last_ping_attempt\":\"0001-01-01T00:00:00Z\",\"last_ping_packetloss\":0,\"last_ping_rtt\":\"0s\","
              "\"last_ping_success\":\"0001-01-01T00:00:00Z\",\"last_state_change\":\"0001-01-01T00:00:00Z\","
              "\"last_successful_dns_domain\":\"\",\"state\":0},\"reason\":\"Internal Error\",\"status\":\"error\"}");
}

TEST(UnavailableReply, DocumentCarriesTheSnapshot)
{
    NetworkState state;
    state.State = 2;
    state.ExternalConnectivity = true;
    // 12,500 microseconds must print as "12.5ms", in the larger unit with a fraction.
    state.LastPingRTT = 12500us;
    state.LastPingPacketLoss = 12.5;
    // The inner quotes must come out escaped, or they would end the JSON string early.
    state.LastConnectedVorsel = "gw \"1\"";
    // Time{} is the Unix epoch, so this is 1,765,000,000 seconds after it. The extra 120 ms prints
    // as ".12", without the trailing zero.
    state.LastDNSSuccess = NetworkState::Time{} + 1765000000s + 120ms;
    UnavailableReply reply{ServiceUnavailableReason::NetworkDownReason, "Network connectivity issue detected"};
    auto doc = reply.document(state);
    ASSERT_FALSE(doc.err);
    EXPECT_NE(doc.value.find("\"last_ping_rtt\":\"12.5ms\""), std::string::npos) << doc.value;
    EXPECT_NE(doc.value.find("\"last_ping_packetloss\":12.5,"), std::string::npos);
    EXPECT_NE(doc.value.find("\"last_dns_success\":\"2025-12-06T05:46:40.12Z\""), std::string::npos) << doc.value;
    EXPECT_NE(doc.value.find("\"last_connected_vorsel\":\"gw \\\"1\\\"\""), std::string::npos);
    // The closing brace in the pattern also fixes state as the snapshot's last key.
    EXPECT_NE(doc.value.find("\"state\":2}"), std::string::npos);
    EXPECT_NE(doc.value.find("\"reason\":\"Network Down\""), std::string::npos);

    // JSON has no way to write NaN, so document has to return an error instead of a malformed
    // number.
    state.LastPingPacketLoss = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(reply.document(state).err);
    // The plain text takes no snapshot, so it is still available when the document can't be built.
    EXPECT_EQ(reply.plainText(), "503 - Network Down: Network connectivity issue detected");
}
