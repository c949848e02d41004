/*
 * Translates the Windows path to a host path for dlopen and balances a successful load with one
 * dlclose.
 */
#include "platform/processes/LibraryModule.h"

#include "platform/host/WinPath.h"

#include <dlfcn.h>

namespace kyv::platform {

LibraryModule::LibraryModule(std::string_view windowsPath)
    : m_handle(::dlopen(WinPath::toHost(windowsPath).c_str(), RTLD_LAZY | RTLD_LOCAL))
{
}

LibraryModule::~LibraryModule()
{
    if (m_handle)
        ::dlclose(m_handle);
}

} // namespace kyv::platform
