#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

#include "agent/kelbrin/windowsapi/SystemDll.h"
#include "agent/typedefs/Error.h"
#include "platform/dll/LastError.h"

namespace kyv::agent::windowsapi {

// What one call of a bound procedure gave: its return value and the
// calling thread's last-error code, read right after the call.
struct CallResult {
    std::uintptr_t r1 = 0;
    std::uint32_t lastError = 0;
};

// A procedure of a system library, looked up by name on first use; a found
// address is kept for the life of the process, a failed look-up is tried
// again on the next use.
class SystemProc {
public:
    SystemProc(SystemDll& dll, std::string name) : m_dll(dll), m_name(std::move(name)) { }
    SystemProc(const SystemProc&) = delete;
    SystemProc& operator=(const SystemProc&) = delete;

    // "Failed to find NAME procedure in LIBRARY: TEXT" or the library's load error.
    Error find();

    // Calls the found procedure as Fn, with the last-error code cleared
    // before and read on this thread right after. find() must have succeeded.
    template <typename Fn, typename... Args>
    CallResult call(Args... args)
    {
        auto* fn = reinterpret_cast<Fn*>(m_address.load(std::memory_order_acquire));
        CallResult out;
        platform::LastError::set(0);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn*, Args...>>) {
            fn(args...);
        } else {
            auto value = fn(args...);
            if constexpr (std::is_pointer_v<decltype(value)>)
                out.r1 = reinterpret_cast<std::uintptr_t>(value);
            else
                out.r1 = static_cast<std::uintptr_t>(value);
        }
        out.lastError = platform::LastError::get();
        return out;
    }

private:
    SystemDll& m_dll;
    std::string m_name;
    std::mutex m_mutex;
    std::atomic<void*> m_address{nullptr};
};

} // namespace kyv::agent::windowsapi
