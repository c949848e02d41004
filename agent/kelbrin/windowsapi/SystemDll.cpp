/*
 * Loads a library once and shares the module between threads through double-checked locking.
 */
#include "agent/kelbrin/windowsapi/SystemDll.h"

#include "agent/kelbrin/windowsapi/WindowsError.h"
#include "platform/dll/LastError.h"
#include "platform/dll/SystemLibraries.h"

namespace kyv::agent::windowsapi {

using platform::SystemLibraries;

SystemDll::SystemDll(std::u16string name) : m_wide(std::move(name))
{
    // Narrowing each unit suits ASCII names; the result serves error texts, while loading uses the
    // wide name.
    for (char16_t c : m_wide) m_name += static_cast<char>(c);
}

Error SystemDll::load(const void*& module)
{
    module = m_module.load(std::memory_order_acquire);
    if (module) return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another thread may have finished the load while this one waited; the mutex already gives the
    // ordering, so relaxed is enough.
    module = m_module.load(std::memory_order_relaxed);
    if (module) return {};
    module = SystemLibraries::LoadLibraryExW(m_wide.c_str(), nullptr, SystemLibraries::LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return Error::make("Failed to load " + m_name + ": " + systemMessage(platform::LastError::get()));
    // Stored only on success, which leaves a failed load open to another try.
    m_module.store(module, std::memory_order_release);
    return {};
}

} // namespace kyv::agent::windowsapi
