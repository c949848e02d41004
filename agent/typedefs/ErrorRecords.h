#pragma once

#include <cstdint>
#include <string>

#include "agent/typedefs/Error.h"

namespace kyv::agent::typedefs {

// A failed back-end answer. Carried as the payload of an Error
// (Error::of(HTTPRequestError{...})) and found with find<HTTPRequestError>().
struct HTTPRequestError {
    std::string Message;              // the reply body, or the read error's text
    std::int64_t RetryAfterSeconds = 0; // from "Retry-After" on 429, else 0
    std::int64_t StatusCode = 0;
    std::string Url;

    std::string text() const;
};

enum class ServiceUnavailableReason : std::int64_t {
    UnknownReason = 0,
    NetworkDownReason = 1,
    TavrinTimeoutReason = 2,
    TavrinErrorReason = 3,
    BackoffActiveReason = 4,
    InternalErrorReason = 5,
};

// The reason's text; a value outside the table reads as UnknownReason.
std::string toString(ServiceUnavailableReason reason);

// A request the agent cannot serve; the bridge turns it into its 503 reply.
// Make it with serviceUnavailable(), which keeps OriginalErr in the chain.
struct ServiceUnavailableError {
    ServiceUnavailableReason Reason = ServiceUnavailableReason::UnknownReason;
    std::string Message;
    Error OriginalErr;

    std::string text() const;
};

Error serviceUnavailable(ServiceUnavailableReason reason, std::string message, const Error& originalErr = {});

} // namespace kyv::agent::typedefs
