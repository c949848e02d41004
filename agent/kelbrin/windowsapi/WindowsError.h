#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/kelbrin/windowsapi/SuccessCriteria.h"
#include "agent/typedefs/Error.h"
#include "platform/host/Win32Error.h"

namespace kyv::agent::windowsapi {

// A Win32 error code that a failed call carries, found along an error's
// chain (Error::find) by callers that act on the code.
struct Errno {
    std::uint32_t code = 0;
    std::string text() const;
};

// The one rule by which a bound procedure's return value and the last-error
// code read right after it become nothing or an error naming the operation.
// A last-error code other than 0 and ERROR_IO_PENDING fails the call
// whatever it returned; otherwise the criterion judges the return value.
// r2, the procedure's second return register, is not judged.
Error WindowsError(std::uintptr_t r1, std::uintptr_t r2, std::uint32_t lastError, std::string_view operation,
                   SuccessCriteria criteria);

// The system's text of a Win32 error code, as the wrappers print it.
std::string systemMessage(std::uint32_t code);

} // namespace kyv::agent::windowsapi
