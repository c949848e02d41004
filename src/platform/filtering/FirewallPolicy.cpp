/*
 * Creates the policy object and its rules object, reporting every outcome as a COM-style status
 * code. A simulated fault set in FirewallStore is returned in place of the object.
 */
#include "platform/filtering/FirewallPolicy.h"

#include "platform/system/Com.h"
#include "platform/filtering/FirewallStore.h"

#include <exception>

namespace kyv::platform {

int32_t FirewallPolicy::create(std::unique_ptr<FirewallPolicy>& out)
{
    // Cleared first, so a failed call leaves null and not an earlier object.
    out.reset();
    if (!Com::isInitialized())
        return Com::CO_E_NOTINITIALIZED_CODE;
    try {
        if (int32_t fault = FirewallStore::faultFor(FirewallOperation::CreatePolicy))
            return fault;
    } catch (const std::exception&) {
        // An exception from the fault lookup becomes a status code, as callers expect from COM.
        return FirewallRules::E_UNEXPECTED_CODE;
    }
    out = std::make_unique<FirewallPolicy>();
    return FirewallRules::S_OK_CODE;
}

int32_t FirewallPolicy::getRules(std::unique_ptr<FirewallRules>& out)
{
    out.reset();
    try {
        if (int32_t fault = FirewallStore::faultFor(FirewallOperation::GetRules))
            return fault;
    } catch (const std::exception&) {
        return FirewallRules::E_UNEXPECTED_CODE;
    }
    out = std::make_unique<FirewallRules>();
    return FirewallRules::S_OK_CODE;
}

} // namespace kyv::platform
