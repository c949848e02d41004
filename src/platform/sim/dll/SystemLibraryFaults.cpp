/*
 * Passes simulated library faults on to SystemLibraries, which holds the state: removals through
 * setMissing(), failure codes through setFault(), while clear() and list() work on that same
 * store.
 */
#include "platform/sim/dll/SystemLibraryFaults.h"

#include "platform/dll/SystemLibraries.h"

namespace kyv::platform {

void SystemLibraryFaults::remove(std::string_view library, std::string_view procedure)
{
    SystemLibraries::setMissing(library, procedure);
}

void SystemLibraryFaults::fail(std::string_view procedure, uint32_t code)
{
    SystemLibraries::setFault(procedure, code);
}

void SystemLibraryFaults::clear()
{
    SystemLibraries::clear();
}

std::vector<std::string> SystemLibraryFaults::list()
{
    return SystemLibraries::describe();
}

} // namespace kyv::platform
