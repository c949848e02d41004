#pragma once

#include <cstdint>

namespace kyv::platform {

// The COM run-time's bookkeeping as programs see it: a per-thread
// initialisation count and the once-per-process security set-up. No COM
// object exists here; the facilities that Windows reaches through COM have
// their own stand-ins.
class Com {
public:
    static constexpr int32_t S_OK_CODE = 0;
    static constexpr int32_t S_FALSE_CODE = 1;
    static constexpr int32_t RPC_E_CHANGED_MODE_CODE = static_cast<int32_t>(0x80010106u);
    static constexpr int32_t RPC_E_TOO_LATE_CODE = static_cast<int32_t>(0x80010119u);

    enum class Apartment { Multithreaded, SingleThreaded };

    // S_OK the first time on a thread, S_FALSE when already initialised
    // in the same apartment, RPC_E_CHANGED_MODE in the other one.
    static int32_t initialize(Apartment apartment);
    static void uninitialize();
    // S_OK once per process, RPC_E_TOO_LATE afterwards.
    static int32_t initializeSecurity();
};

} // namespace kyv::platform
