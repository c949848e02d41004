#pragma once

namespace kyv::agent::windowsapi {

// How a bound procedure's return value shows success.
enum class SuccessCriteria : int {
    SuccessZero = 0, // an error or status code: 0
    SuccessNonZero = 1, // a Windows boolean: not 0
    SuccessNonNeg = 2, // the low 32 bits, signed, are not negative
    SuccessNoErr = 3, // only the last-error code decides
    SuccessHandle = 4, // a handle: not null
};

} // namespace kyv::agent::windowsapi
