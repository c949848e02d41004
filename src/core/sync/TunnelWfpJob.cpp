/*
 * Keeps three sets of the tunnel policy (permit, deny, local adapter deny) in step with the back
 * end's lists. run() hands control to the shared ApiJob loop, which calls back into pass(); pass()
 * gives FilterFetch a route, the interface parameters and apply() as the handler for the document.
 * apply() updates the policy list by list and asks for a rebuild of the firewall rules only when
 * something changed. VTServer::getTunnelWFP() binds the hooks to the server and runs the job.
 */
#include "core/sync/TunnelWfpJob.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/AgentFetch.h"
#include "core/sync/FilterFetch.h"
#include "core/sync/FilterLists.h"

#include <json-c/json.h>

#include <memory>

namespace {

constexpr const char* kCategory = "getTunnelWFP";

// The initialisers are matched to the members of FilterFetch::Texts by position. Most of them are
// plain strings, so two swapped lines would still compile and only the log would show it.
const FilterFetch::Texts kTexts{kCategory,
                                "tunnel WFP api gave api failure response, ignoring",
                                "tunnel wfp gave malformed response",
                                "tunnel wfp gave no response, trying again",
                                "tunnel wfp gave unexpected response, trying again",
                                "tunnel wfp failed too many times, giving up",
                                true};

// Dropping the root's reference frees the whole tree, so the lists taken out of a Document must
// not be used after it is reset.
struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

// The result is borrowed from object and must not be released. json-c answers false for a null
// object too, so the caller needs no check of its own.
json_object* array(json_object* object, const char* name)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, json_type_array))
        return nullptr;
    return value;
}

} // namespace

// m_job is declared last and so is built last: it is given m_env, which has by then received the
// moved environment, and a spec whose callback points at this object.
TunnelWfpJob::TunnelWfpJob(JobEnvironment environment, TunnelPolicy& policy, Hooks hooks)
    : m_env(std::move(environment)), m_policy(policy), m_hooks(std::move(hooks)), m_job(jobSpec(), m_env)
{
}

ApiJob::Spec TunnelWfpJob::jobSpec()
{
    ApiJob::Spec spec;
    spec.id = TunnelWfp;
    spec.method = "getTunnelWFP";
    spec.logEvery = 200;
    spec.pass = [this](Conditional& trigger) { return pass(trigger); };
    return spec;
}

void TunnelWfpJob::run()
{
    m_job.run();
}

bool TunnelWfpJob::runOnce()
{
    return m_job.runOnce();
}

// On exit the trigger is cleared before false ends the thread; otherwise the result is whatever
// FilterFetch makes of the cycle.
bool TunnelWfpJob::pass(Conditional& trigger)
{
    KYV_LOG(LOG_DEBUG, "getTunnelWFP: >>>> Fetching API tunnelwfp");
    if (isExiting()) {
        trigger.set(0);
        return false;
    }
    // Empty parameters are sent as they are: the back end's answer decides.
    const std::string params = m_hooks.interfaceParams();
    return FilterFetch(m_env, kTexts).pass(route(), trigger, params, [&](const std::string& document) { return apply(trigger, document); });
}

FilterFetch::Route TunnelWfpJob::route()
{
    FilterFetch::Route route;
    route.id = TunnelWfp;
    route.urlTemplate = kUrl;
    route.urlSetting = "tunnelWFPUrl";
    route.agent.id = TunnelWfp;
    route.agent.category = kCategory;
    route.agent.method = "getTunnelWFP";
    route.agent.route = "tunnelWFP";
    // A 401 from the bridge leaves the verification state alone.
    route.agent.unauthorized = AgentFetch::Unauthorized::Recorded;
    route.agent.replyLineFirst = true;
    route.cannedReply = m_hooks.cannedReply;
    route.cannedCode = m_hooks.cannedCode;
    return route;
}

bool TunnelWfpJob::apply(Conditional& trigger, const std::string& text)
{
    // Asked again because the fetch may have taken a while; leaving here keeps the policy as it
    // was.
    if (isExiting()) {
        trigger.set(0);
        return false;
    }
    Document document(json_tokener_parse(text.c_str()));
    // A list that is missing or of another type empties its set and always
    // counts as a change.
    bool changed = false;
    if (json_object* list = array(document.get(), "tunnelPermitFilters")) {
        changed = FilterLists::parseTunnelWFPPermitExceptions(m_policy, list) || changed;
    } else {
        m_policy.replacePermit({});
        changed = true;
    }
    if (json_object* list = array(document.get(), "tunnelDenyFilters")) {
        // The parser stands left of || so that it runs even when changed is already true. With the
        // operands swapped, a changed permit list would leave this list unread.
        changed = FilterLists::parseTunnelWFPDenyExceptions(m_policy, list) || changed;
    } else {
        m_policy.replaceDeny({});
        changed = true;
    }
    if (json_object* list = array(document.get(), "adapterDenyFilters")) {
        changed = FilterLists::parseAdapterWFPDenyExceptions(m_policy, list) || changed;
    } else {
        m_policy.replaceLanAdapterDeny({});
        changed = true;
    }

    KYV_LOG(LOG_DEBUG, "<<<< Got tunnel wfp data.");
    // One rebuild after all three lists, so the rules are not rebuilt from a mixture of new and
    // old sets.
    if (changed) {
        KYV_LOG(LOG_DEBUG, "<<<< reloading tunnel wfp data.");
        m_hooks.reloadTunnelFirewallRules();
    }
    document.reset();
    trigger.updateTime();
    trigger.set(0);
    return true;
}

void VTServer::getTunnelWFP()
{
    TunnelWfpJob::Hooks hooks;
    hooks.interfaceParams = [this] { return getInterfaceParams(false); };
    hooks.reloadTunnelFirewallRules = [this] { addTunnelFirewallRules(); };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().tunnelWFPPath; };
    hooks.cannedCode = [this] { return m_devOverrides.cannedPaths().tunnelWFPCodePath; };
    TunnelWfpJob(jobEnvironment(), m_tunnelPolicy, std::move(hooks)).run();
}
