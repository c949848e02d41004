#include "agent/components/sentrelliaison/UnavailableReply.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "agent/logger/LogText.h"
#include "agent/typedefs/Context.h"
#include "platform/system/UtcTime.h"

namespace kyv::agent::sentrelliaison {

using typedefs::HTTPRequestError;
using typedefs::ServiceUnavailableError;

namespace {

bool contains(const Error& err, const char* word)
{
    return err.text().find(word) != std::string::npos;
}

UnavailableReply backoffOrInternal(const Error& err)
{
    if (!contains(err, "backoff")) return {UnavailableReply::Reason::InternalErrorReason, "Internal service error"};
    return {UnavailableReply::Reason::BackoffActiveReason, "Service temporarily unavailable due to backoff"};
}

} // namespace

UnavailableReply UnavailableReply::classify(const Error& err)
{
    if (const auto* unavailable = err.find<ServiceUnavailableError>())
        return {unavailable->Reason, unavailable->Message};
    if (err.is(Context::deadlineExceeded())) return {Reason::TavrinTimeoutReason, "Request to Tavrin timed out"};
    if (err.is(Context::canceled())) return {Reason::InternalErrorReason, "Request was canceled"};
    if (const auto* failed = err.find<HTTPRequestError>())
        return {Reason::TavrinErrorReason, "Tavrin returned an error: " + failed->Message};
    if (contains(err, "network")) return {Reason::NetworkDownReason, "Network connectivity issue detected"};
    return backoffOrInternal(err);
}

Error UnavailableReply::configurationFailure(const Error& err)
{
    UnavailableReply reply;
    if (err.is(Context::deadlineExceeded())) {
        reply = {Reason::TavrinTimeoutReason, "Request to Tavrin timed out"};
    } else if (const auto* failed = err.find<HTTPRequestError>(); failed && !contains(err, "backoff")) {
        reply = {Reason::TavrinErrorReason, "Tavrin returned an error: " + failed->Message};
    } else {
        reply = backoffOrInternal(err);
    }
    return typedefs::serviceUnavailable(reply.reason, reply.message, err);
}

std::string UnavailableReply::timeText(typedefs::NetworkState::Time time)
{
    if (time == typedefs::NetworkState::Time{}) return "0001-01-01T00:00:00Z";
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = ns / 1000000000;
    std::int64_t fraction = ns % 1000000000;
    if (fraction < 0) {
        fraction += 1000000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    const std::tm tm = platform::UtcTime::of(t);
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(text, static_cast<std::size_t>(n));
    if (fraction != 0) {
        n = std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(fraction));
        std::string digits(text, static_cast<std::size_t>(n));
        while (digits.back() == '0') digits.pop_back();
        out += digits;
    }
    return out + "Z";
}

Result<std::string> UnavailableReply::document(const typedefs::NetworkState& state) const
{
    if (!std::isfinite(state.LastPingPacketLoss))
        return {{}, Error::make("json: unsupported value: " + std::to_string(state.LastPingPacketLoss))};
    char loss[32];
    const auto written = std::to_chars(loss, loss + sizeof loss, state.LastPingPacketLoss);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto key = [&](const char* name) { w.Key(name); };
    auto text = [&](const std::string& value) { w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size())); };
    auto time = [&](const char* name, typedefs::NetworkState::Time value) {
        key(name);
        text(timeText(value));
    };
    w.StartObject();
    key("code");
    w.Int(503);
    key("message");
    text(message);
    key("network_state_snapshot");
    w.StartObject();
    key("external_connectivity");
    w.Bool(state.ExternalConnectivity);
    key("internal_connectivity");
    w.Bool(state.InternalConnectivity);
    key("last_connected_vorsel");
    text(state.LastConnectedVorsel);
    time("last_dns_attempt", state.LastDNSAttempt);
    time("last_dns_success", state.LastDNSSuccess);
    time("last_ms_connect_attempt", state.LastMSConnectAttempt);
    time("last_ms_connect_success", state.LastMSConnectSuccess);
    time("last_ping_attempt", state.LastPingAttempt);
    key("last_ping_packetloss");
    w.RawValue(loss, static_cast<std::size_t>(written.ptr - loss), rapidjson::kNumberType);
    key("last_ping_rtt");
    text(logger::durationText(state.LastPingRTT));
    time("last_ping_success", state.LastPingSuccess);
    time("last_state_change", state.LastStateChange);
    key("last_successful_dns_domain");
    text(state.LastSuccessfulDNSDomain);
    key("state");
    w.Int64(state.State);
    w.EndObject();
    key("reason");
    text(typedefs::toString(reason));
    key("status");
    text("error");
    w.EndObject();
    return {std::string(buffer.GetString(), buffer.GetSize()), {}};
}

std::string UnavailableReply::plainText() const
{
    return "503 - " + typedefs::toString(reason) + ": " + message;
}

} // namespace kyv::agent::sentrelliaison
