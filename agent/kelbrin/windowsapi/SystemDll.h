#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "agent/typedefs/Error.h"

namespace kyv::agent::windowsapi {

// A system library bound on first use, and only from the Windows system
// folder, never from the program's folder or the search path. A full path
// names one library of the product's own, whose dependencies still come
// from the system folder alone. A successful
// load is kept for the life of the process; a failed one is tried again on
// the next use.
class SystemDll {
public:
    explicit SystemDll(std::u16string name);
    SystemDll(const SystemDll&) = delete;
    SystemDll& operator=(const SystemDll&) = delete;

    // The module, or "Failed to load NAME: TEXT".
    Error load(const void*& module);
    const std::string& name() const { return m_name; }

private:
    std::u16string m_wide;
    std::string m_name;
    std::mutex m_mutex;
    std::atomic<const void*> m_module{nullptr};
};

} // namespace kyv::agent::windowsapi
