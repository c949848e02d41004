/*
 * Renders the failure records as text and puts an unavailable-service record into an error chain.
 * Error::of() calls the record's text() once, as the error is made.
 */
#include "agent/typedefs/ErrorRecords.h"

namespace kyv::agent::typedefs {

std::string HTTPRequestError::text() const
{
    return "Request: " + Url + " failed: status code: " + std::to_string(StatusCode) + ": " + Message;
}

std::string toString(ServiceUnavailableReason reason)
{
    switch (reason) {
    case ServiceUnavailableReason::NetworkDownReason: return "Network Down";
    case ServiceUnavailableReason::TavrinTimeoutReason: return "Tavrin Timeout";
    case ServiceUnavailableReason::TavrinErrorReason: return "Tavrin Error";
    case ServiceUnavailableReason::BackoffActiveReason: return "Backoff Active";
    case ServiceUnavailableReason::InternalErrorReason: return "Internal Error";
    // Leaves the switch so that values outside the enumerators share the same fallback text.
    case ServiceUnavailableReason::UnknownReason: break;
    }
    return "Unknown Reason";
}

std::string ServiceUnavailableError::text() const
{
    if (!OriginalErr) return Message;
    return Message + ": " + OriginalErr.text();
}

Error serviceUnavailable(ServiceUnavailableReason reason, std::string message, const Error& originalErr)
{
    // The original goes in twice: inside the record for its text, and as the cause so that is()
    // and find() reach it.
    return Error::of(ServiceUnavailableError{reason, std::move(message), originalErr}, originalErr);
}

} // namespace kyv::agent::typedefs
