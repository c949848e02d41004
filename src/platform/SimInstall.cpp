/*
 * Creates the simulated host's folders and the product's registry key; it can be repeated, as
 * existing folders and keys are kept.
 */
#include "platform/SimInstall.h"

#include "platform/Registry.h"
#include "platform/WinPath.h"

namespace kyv::platform {

void SimInstall::init()
{
    for (const char* folder : {kProgramFolder, kDataFolder, kLogFolder, kSystemFolder, kTempFolder,
                               "C:\\Users\\Public"})
        std::filesystem::create_directories(WinPath::toHost(folder));

    Registry::createKey(kProductKey, Registry::View::Native64);
}

} // namespace kyv::platform
