#include "core/protection/TunnelFirewall.h"

#include "common/KYVLogger.h"
#include "core/protection/KYVPacketFilter.h"
#include "core/protection/TunnelAdapterRows.h"

void TunnelFirewall::addTunnelFirewallRules(const TunnelPolicy& policy)
{
    const TunnelPolicy::Snapshot copy = policy.snapshot();

    if (copy.deny.empty()) {
        KYV_LOG(LOG_INFO, "FIREWALL: no firewall tunnel deny rules to add");
    } else {
        for (const TunnelAdapterRow& row : kTunnelAdapterRows) {
            if (!KYVPacketFilter::createAdapterBlockRules(row.description, copy.deny, 0, u"KYV Tunnel WFP Deny"))
                KYV_LOG(LOG_INFO, std::string("FIREWALL: failed to add firewall tunnel rules to WFP for ") + row.label);
        }
        KYV_LOG(LOG_INFO, "FIREWALL: Done adding tunnel WFP deny firewall rules");
    }

    if (copy.permit.empty()) {
        KYV_LOG(LOG_INFO, "FIREWALL: no firewall tunnel permit rules to add");
    } else {
        for (const TunnelAdapterRow& row : kTunnelAdapterRows) {
            if (!KYVPacketFilter::createAdapterPermitRules(row.description, copy.permit, 1, u"KYV Tunnel WFP Permit"))
                KYV_LOG(LOG_INFO, std::string("FIREWALL: failed to add firewall adapter rules to WFP for ") + row.label);
        }
        KYV_LOG(LOG_INFO, "FIREWALL: Done adding tunnel WFP permit firewall rules");
    }

    if (copy.lanAdapterDeny.empty()) {
        KYV_LOG(LOG_INFO, "FIREWALL: no firewall adapter deny rules to add");
    } else {
        if (!KYVPacketFilter::setCIDRBlockRulesForAdapter(copy.lanAdapterDeny, 0, u"KYV LAN Adapter WFP Deny"))
            KYV_LOG(LOG_INFO, "FIREWALL: failed to add firewall adapter rules to WFP for LAN adapters");
        KYV_LOG(LOG_INFO, "FIREWALL: Done adding tunnel WFP deny firewall rules");
    }
}
