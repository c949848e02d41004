/*
 * Resolves a procedure's address once, loading its library on the way, and keeps it for later
 * calls.
 */
#include "agent/kelbrin/windowsapi/SystemProc.h"

#include "agent/kelbrin/windowsapi/WindowsError.h"
#include "platform/dll/SystemLibraries.h"

namespace kyv::agent::windowsapi {

Error SystemProc::find()
{
    if (m_address.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_address.load(std::memory_order_relaxed)) return {};
    const void* module = nullptr;
    // This lock is held while the library takes its own; load() never locks a procedure, so the
    // order cannot reverse.
    if (Error err = m_dll.load(module)) return err;
    void* address = platform::SystemLibraries::GetProcAddress(module, m_name.c_str());
    if (!address)
        return Error::make("Failed to find " + m_name + " procedure in " + m_dll.name() + ": " +
                           systemMessage(platform::LastError::get()));
    // Release pairs with the acquire above, so threads skipping the lock see a completed look-up.
    m_address.store(address, std::memory_order_release);
    return {};
}

} // namespace kyv::agent::windowsapi
