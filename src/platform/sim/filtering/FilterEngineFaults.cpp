/*
 * Hands each filtering-engine fault to FilterStore, which holds it until clear(); nothing is kept
 * here.
 */
#include "platform/sim/filtering/FilterEngineFaults.h"

namespace kyv::platform {

void FilterEngineFaults::set(FilterOperation operation, const Guid* layer, uint32_t code)
{
    FilterStore::setFault(operation, layer, code);
}

void FilterEngineFaults::clear()
{
    FilterStore::clearFaults();
}

} // namespace kyv::platform
