#pragma once

#include <chrono>
#include <string>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/ErrorRecords.h"
#include "agent/typedefs/NetworkState.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sentrelliaison {

// The bridge's service-unavailable answer: why a request could not be served
// and what the connectivity monitor saw at that moment.
class UnavailableReply {
public:
    using Reason = typedefs::ServiceUnavailableReason;

    Reason reason = Reason::UnknownReason;
    std::string message;

    // The reason and message for any failure of a route.
    static UnavailableReply classify(const Error& err);
    // A failed cached-configuration call as a ServiceUnavailableError that
    // wraps it.
    static Error configurationFailure(const Error& err);

    // The compact JSON document; fails when a value has no JSON form.
    Result<std::string> document(const typedefs::NetworkState& state) const;
    // The plain-text body used when the document cannot be encoded.
    std::string plainText() const;

    // RFC 3339 in UTC with up to nine fractional digits; the zero time is
    // 0001-01-01T00:00:00Z.
    static std::string timeText(typedefs::NetworkState::Time time);
};

} // namespace kyv::agent::sentrelliaison
