/*
 * Counts initialisations per thread and remembers process-wide whether security was set.
 */
#include "platform/system/Com.h"

#include <atomic>

namespace kyv::platform {

namespace {

thread_local int t_count = 0;
thread_local Com::Apartment t_apartment = Com::Apartment::Multithreaded;
std::atomic<bool> g_securitySet{false};

} // namespace

int32_t Com::initialize(Apartment apartment)
{
    // A refused call leaves the count alone, so it needs no matching uninitialize. Once the count
    // is back at 0, either apartment may be chosen.
    if (t_count > 0 && t_apartment != apartment)
        return RPC_E_CHANGED_MODE_CODE;
    t_apartment = apartment;
    return t_count++ == 0 ? S_OK_CODE : S_FALSE_CODE;
}

void Com::uninitialize()
{
    if (t_count > 0)
        --t_count;
}

int32_t Com::initializeSecurity()
{
    return g_securitySet.exchange(true) ? RPC_E_TOO_LATE_CODE : S_OK_CODE;
}

} // namespace kyv::platform
