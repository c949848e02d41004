/*
 * Turns the raw outcome of a Windows call into an empty error or one that names the operation. The
 * last-error code is looked at first, and the chosen criterion judges the return value only when
 * that code is 0 or pending. Where a code is known it travels in the error as an Errno, which
 * callers can search for.
 */
#include "agent/kelbrin/windowsapi/WindowsError.h"

#include <string>

#include "platform/host/Win32Error.h"

namespace kyv::agent::windowsapi {

std::string systemMessage(std::uint32_t code)
{
    auto text = platform::Win32Error::message(code);
    // A code without a system text still yields something printable, such as "Winapi error #1234".
    return text.empty() ? "Winapi error #" + std::to_string(code) : std::string(text);
}

std::string Errno::text() const
{
    return systemMessage(code);
}

Error WindowsError(std::uintptr_t r1, std::uintptr_t, std::uint32_t lastError, std::string_view operation,
                   SuccessCriteria criteria)
{
    const std::string name(operation);
    auto withMessage = [&] { return Error::wrap(name, Error::of(Errno{lastError})); };
    if (lastError != 0 && lastError != platform::Win32Error::kIoPending) return withMessage();
    // A failure judged by the criterion below is reported with the pending
    // code's message when that code is set.
    auto failed = [&](std::string text) { return lastError == platform::Win32Error::kIoPending ? withMessage() : Error::make(name + ": " + text); };
    switch (criteria) {
    case SuccessCriteria::SuccessZero:
        if (r1 == 0) return {};
        // A pending code takes precedence over the returned status. Without one, a result of 5
        // gives "unexpected non-zero result: 5" and an Errno of 5.
        if (lastError == platform::Win32Error::kIoPending) return withMessage();
        // The result is the call's status code, kept findable for callers that act on it.
        return Error::make(name + ": unexpected non-zero result: " + std::to_string(static_cast<std::uint64_t>(r1)),
                           Error::of(Errno{static_cast<std::uint32_t>(r1)}));
    case SuccessCriteria::SuccessNonZero:
        if (r1 != 0) return {};
        return failed("call returned FALSE");
    case SuccessCriteria::SuccessNonNeg: {
        // Only the low 32 bits count, read as signed: 0xFFFFFFFF becomes -1 and fails.
        auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(r1));
        if (value >= 0) return {};
        return failed("negative result: " + std::to_string(value));
    }
    case SuccessCriteria::SuccessNoErr:
        // Only 0 and the pending code get this far, so here pending is a failure.
        if (lastError == 0) return {};
        return withMessage();
    case SuccessCriteria::SuccessHandle:
        if (r1 != 0) return {};
        return failed("NULL handle returned");
    }
    return Error::make("WindowsError: invalid SuccessCriteria value: " + std::to_string(static_cast<int>(criteria)));
}

} // namespace kyv::agent::windowsapi
