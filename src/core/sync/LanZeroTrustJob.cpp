/*
 * Fetches the LAN zero trust document and turns it into server state, policy lists and, when
 * something changed, rebuilt routes and firewall rules. ApiJob decides when a pass runs; pass
 * builds the parameters and lets FilterFetch obtain the document, which comes back through a
 * callback to apply. There the switches are handled before the lists, because readLists runs only
 * while enforcement is on. The trigger carries the result back to the loop: lowered and stamped
 * after a complete pass, left raised when the document has to be fetched again.
 */
#include "core/sync/LanZeroTrustJob.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/FilterFetch.h"
#include "core/sync/FilterLists.h"
#include "core/sync/JobTiming.h"

#include <json-c/json.h>

#include <memory>
#include <mutex>

namespace {

constexpr const char* kCategory = "lzt";

const FilterFetch::Texts kTexts{kCategory,
                                "LZT api gave api failure response, ignoring",
                                "lzt gave malformed response",
                                "lzt gave no response, trying again",
                                "lzt gave unexpected respoinse, trying again",
                                "lzt failed too many times, giving up",
                                false};

struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Document = std::unique_ptr<json_object, JsonRelease>;

// Returns a borrowed pointer that lives only as long as its document. A null object, an absent
// name, a JSON null and a value of another type all give nullptr, so callers need no separate
// check for a document that failed to parse.
json_object* member(json_object* object, const char* name, json_type type)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

} // namespace

// m_job is built last because its spec captures this and its constructor takes m_env. The members
// are references, so the flags and the policy must outlive the job.
LanZeroTrustJob::LanZeroTrustJob(JobEnvironment environment, Members members, Hooks hooks)
    : m_env(std::move(environment)), m_members(members), m_hooks(std::move(hooks)), m_job(jobSpec(), m_env)
{
}

ApiJob::Spec LanZeroTrustJob::jobSpec()
{
    ApiJob::Spec spec;
    spec.id = LanZeroTrust;
    spec.method = "getLZT";
    spec.logEvery = 200;
    spec.pass = [this](Conditional& trigger) { return pass(trigger); };
    return spec;
}

void LanZeroTrustJob::run()
{
    m_job.run();
}

bool LanZeroTrustJob::runOnce()
{
    return m_job.runOnce();
}

bool LanZeroTrustJob::pass(Conditional& trigger)
{
    // Lowered and stamped as if a fetch had succeeded, so the request does not stay pending while
    // the subscription keeps enforcement off.
    if (m_members.lztDisabledBySubscription) {
        // The subscription switched enforcement off itself; nothing to fetch.
        JobTiming::sleep(std::chrono::milliseconds(100));
        trigger.set(0);
        trigger.updateTime();
        return true;
    }
    KYV_LOG(LOG_DEBUG, "getLZT: >>>> Fetching API lzt");
    if (isExiting()) {
        trigger.set(0);
        return false;
    }
    const std::string params = m_hooks.interfaceParams();
    // Empty parameters only end this pass: returning true keeps the thread, and the lowered
    // trigger has to be raised again before the next attempt.
    if (params.empty()) {
        KYV_LOG(LOG_ERROR, "Unable to get interface parameters, looping to try again later");
        trigger.set(0);
        trigger.updateTime();
        return true;
    }
    // Only Exiting becomes false. A paused state or a document without "enabled" also counts as
    // handled, and the trigger tells the loop what comes next.
    return FilterFetch(m_env, kTexts).pass(route(), trigger, params, [&](const std::string& document) {
        return apply(trigger, document) == Applied::Done;
    });
}

FilterFetch::Route LanZeroTrustJob::route()
{
    FilterFetch::Route route;
    route.id = LanZeroTrust;
    route.urlTemplate = kUrl;
    route.urlSetting = "lztUrl";
    route.agent.id = LanZeroTrust;
    route.agent.category = kCategory;
    route.agent.method = "getLzt";
    route.agent.route = "lzt";
    // The hooks are copied, not moved, since a new route is built for each fetching pass.
    route.cannedReply = m_hooks.cannedReply;
    route.cannedCode = m_hooks.cannedCode;
    return route;
}

LanZeroTrustJob::Applied LanZeroTrustJob::apply(Conditional& trigger, const std::string& text)
{
    Document document(json_tokener_parse(text.c_str()));
    bool canDisable = false;
    if (json_object* value = member(document.get(), "canDisable", json_type_boolean)) {
        canDisable = json_object_get_boolean(value) != 0;
        KYV_LOG(LOG_DEBUG, std::string("canDisable LZT is ") + (canDisable ? "1" : "0"));
    } else {
        KYV_LOG(LOG_ERROR, "could not get canDisable from lzt response, assuming false");
    }
    // Set before the pause test below, which reads it back through lztCanDisable: a user's pause
    // counts only while the back end permits pausing. With canDisable false, a paused device goes
    // on to "enabled".
    bool changed = m_hooks.setLztCanDisable(canDisable);

    if (m_hooks.isLztPausedByUser() && m_hooks.lztCanDisable()) {
        // Not stamped: the refresh loop asks again, at its back-off's pace.
        KYV_LOG(LOG_DEBUG, "getLZT: lzt is paused by user, not doing anything else");
        trigger.set(0);
        return Applied::Done;
    }

    json_object* enabledValue = member(document.get(), "enabled", json_type_boolean);
    if (!enabledValue) {
        KYV_LOG(LOG_ERROR, "could not get enabled from lzt response");
        // The trigger stays raised, so the document is fetched again after
        // the wait; a back end that keeps answering so is not asked every
        // 100 ms.
        document.reset();
        m_missingEnabledWait.sleep();
        return isExiting() ? Applied::Exiting : Applied::Done;
    }
    // A usable document ends the series of growing waits, so a later one without "enabled" starts
    // again from the shortest.
    m_missingEnabledWait.reset();
    const bool enabled = json_object_get_boolean(enabledValue) != 0;
    KYV_LOG(LOG_DEBUG, std::string("enabled LZT is ") + (enabled ? "1" : "0"));
    // The call stands left of || so that it runs even when changed is already true; the other way
    // round, a new canDisable value would keep setLZT from being called. The list updates below
    // follow the same pattern.
    changed = m_hooks.setLZT(enabled) || changed;
    m_members.lztEnabled = enabled;
    // A pause has no meaning once the back end has switched enforcement off.
    if (!enabled)
        m_hooks.clearLztPause();

    if (isExiting()) {
        trigger.set(0);
        return Applied::Exiting;
    }
    m_hooks.sendLztStatus();

    // Asked after setLZT, so the new state decides. When it is off, the lists in the policy stay
    // as they were.
    if (m_hooks.lztEnforcing())
        changed = readLists(document.get()) || changed;
    else
        KYV_LOG(LOG_DEBUG, "not parsing adapterFilters from lzt, lzt is disabled");

    // Reached with changed set by a switch as well as by a list. The old routes go before the
    // rules are added again, and an identical document causes no rebuild.
    if (changed) {
        KYV_LOG(LOG_DEBUG, "<<<< reloading lzt data.");
        m_hooks.removeLZTRoutes();
        m_hooks.addZeroTrustFirewallRules();
    }
    document.reset();
    trigger.updateTime();
    trigger.set(0);
    return Applied::Done;
}

// Treats the document as the complete policy: a list that is absent or of the wrong type empties
// its part instead of keeping the earlier entries. The result is true when at least one of the
// four parts reported a change.
bool LanZeroTrustJob::readLists(json_object* document)
{
    LztPolicy& policy = m_members.policy;
    bool changed = false;
    if (json_object* array = member(document, "adapterFilters", json_type_array))
        changed = FilterLists::parseAdapterFilters(policy, array) || changed;
    else
        changed = policy.replaceBlackholes({}) || changed;

    if (json_object* array = member(document, "tunnelFilters", json_type_array))
        changed = FilterLists::parseAdapterExceptions(policy, array) || changed;
    else
        changed = policy.replaceTunnelRanges({}) || changed;

    if (json_object* object = member(document, "outboundPortFilters", json_type_object)) {
        changed = FilterLists::parseOutboundPortFilters(policy, object) || changed;
    } else {
        KYV_LOG(LOG_DEBUG, "outbound port filters invalid, clearing");
        changed = policy.replaceOutbound({}) || changed;
    }

    if (json_object* object = member(document, "inboundPortFilters", json_type_object))
        changed = FilterLists::parseInboundPortFilters(policy, object) || changed;
    else
        changed = policy.replaceInbound({}) || changed;
    return changed;
}

void VTServer::getLZT()
{
    // The job and these references live on this stack frame while run blocks, so capturing this in
    // the hooks needs no shared ownership.
    LanZeroTrustJob::Members members{m_lztDisabledBySubscription, m_lztEnabled, m_lztPolicy};
    LanZeroTrustJob::Hooks hooks;
    hooks.interfaceParams = [this] { return getInterfaceParams(false); };
    hooks.setLztCanDisable = [this](bool canDisable) { return setLztCanDisable(canDisable); };
    hooks.lztCanDisable = [this] { return m_lztCanDisable.load(); };
    hooks.isLztPausedByUser = [this] { return isLztPausedByUser(); };
    hooks.setLZT = [this](bool enforcing) { return setLZT(enforcing); };
    hooks.lztEnforcing = [this] { return m_lztEnforcing.load(); };
    hooks.clearLztPause = [this] { clearLztPause(); };
    hooks.sendLztStatus = [this] {
        // The lock covers just the status call, and apply reaches this hook without having taken
        // it.
        std::lock_guard lock(m_lztPause.mutex);
        sendLztStatus(false);
    };
    hooks.removeLZTRoutes = [this] { removeLZTRoutes(); };
    hooks.addZeroTrustFirewallRules = [this] { addZeroTrustFirewallRules(); };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().lztPath; };
    hooks.cannedCode = [this] { return m_devOverrides.cannedPaths().lztCodePath; };
    LanZeroTrustJob(jobEnvironment(), members, std::move(hooks)).run();
}
