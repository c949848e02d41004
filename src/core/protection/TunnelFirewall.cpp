/*
 * Turns a copy of the tunnel policy into packet filter sets and installs them with a single
 * replace call. Each kind of range is first paired with the interfaces it applies to, and the
 * filters are touched only when all kinds are gathered. An adapter that is not found is logged
 * while gathering; a transaction that fails is logged afterwards, from the lines kept with each
 * kind.
 */
#include "core/protection/TunnelFirewall.h"

#include "common/KYVLogger.h"
#include "core/protection/KYVPacketFilter.h"
#include "core/protection/TunnelAdapterRows.h"

#include <string>
#include <vector>

namespace {

// One kind of the document's ranges: the sets found for it and the lines
// that say it was not applied, should the transaction fail.
struct Kind {
    std::vector<KYVPacketFilter::AdapterSet> sets;
    std::vector<std::string> failures;
    // Stays null when the kind had no ranges, which keeps its closing log line from being written.
    const char* done = nullptr;
};

Kind tunnelKind(const std::vector<std::string>& ranges, bool permit, const char* none, const char* failure,
                const char* done)
{
    Kind kind;
    if (ranges.empty()) {
        KYV_LOG(LOG_INFO, none);
        return kind;
    }
    kind.done = done;
    for (const TunnelAdapterRow& row : kTunnelAdapterRows) {
        const std::string line = failure + std::string(row.label);
        std::vector<uint64_t> indexes = KYVPacketFilter::adaptersByDescription(row.description);
        if (indexes.empty()) {
            KYV_LOG(LOG_INFO, line);
            continue;
        }
        // The third value is the weight, 1 for a permit and 0 for a deny. The indexes are moved
        // away here, so the test for an empty list has to come first.
        kind.sets.push_back({std::move(indexes), ranges, static_cast<uint8_t>(permit ? 1 : 0), permit,
                             permit ? u"KYV Tunnel WFP Permit" : u"KYV Tunnel WFP Deny"});
        // Kept instead of logged, because whether this set goes in is known only after the
        // caller's transaction.
        kind.failures.push_back(line);
    }
    return kind;
}

Kind lanKind(const std::vector<std::string>& ranges)
{
    Kind kind;
    if (ranges.empty()) {
        KYV_LOG(LOG_INFO, "FIREWALL: no firewall adapter deny rules to add");
        return kind;
    }
    kind.done = "FIREWALL: Done adding tunnel WFP deny firewall rules";
    const std::string line = "FIREWALL: failed to add firewall adapter rules to WFP for LAN adapters";
    std::vector<uint64_t> indexes = KYVPacketFilter::lanAdapterIndexes();
    if (indexes.empty()) {
        KYV_LOG(LOG_INFO, line);
        return kind;
    }
    kind.sets.push_back({std::move(indexes), ranges, 0, false, u"KYV LAN Adapter WFP Deny"});
    kind.failures.push_back(line);
    return kind;
}

} // namespace

void TunnelFirewall::replaceTunnelFirewallRules(const TunnelPolicy& policy)
{
    // One copy serves all three kinds, so a policy change that arrives during the adapter look-ups
    // has no effect until the next call.
    const TunnelPolicy::Snapshot copy = policy.snapshot();
    const Kind kinds[] = {
        tunnelKind(copy.deny, false, "FIREWALL: no firewall tunnel deny rules to add",
                   "FIREWALL: failed to add firewall tunnel rules to WFP for ",
                   "FIREWALL: Done adding tunnel WFP deny firewall rules"),
        tunnelKind(copy.permit, true, "FIREWALL: no firewall tunnel permit rules to add",
                   "FIREWALL: failed to add firewall adapter rules to WFP for ",
                   "FIREWALL: Done adding tunnel WFP permit firewall rules"),
        lanKind(copy.lanAdapterDeny),
    };
    std::vector<KYVPacketFilter::AdapterSet> sets;
    for (const Kind& kind : kinds)
        sets.insert(sets.end(), kind.sets.begin(), kind.sets.end());
    // Called with an empty list too, so that a policy whose ranges were all withdrawn still
    // reaches the replace step.
    const bool committed = KYVPacketFilter::replaceTunnelWFPFirewallRules(sets);
    for (const Kind& kind : kinds) {
        if (!committed)
            for (const std::string& line : kind.failures)
                KYV_LOG(LOG_INFO, line);
        if (kind.done)
            KYV_LOG(LOG_INFO, kind.done);
    }
}
