/*
 * Shows and edits the state held by DnsServerState, and sets or clears injected failures in
 * MiClient and DnsApi, all under the "dns" verb. The handler tests the word patterns one after
 * another and each match returns at once. It returns 0 on success, 1 when the state refuses a
 * change and 2 for wrong syntax.
 */
#include "KyvsimVerb.h"

#include "platform/dnsserver/DnsApi.h"
#include "platform/dnsserver/DnsServerState.h"
#include "platform/wmi/MiClient.h"

#include <iostream>

namespace {
using namespace kyv::platform;

const char* const kUsage = "show | zone add NAME [TYPE [auto]] | record add ZONE OWNER A|AAAA DATA [TTL [SCOPE]] | del | "
                           "fault mi STEP CODE | fault dnsapi STATUS | fault clear";

int usage()
{
    std::cerr << "usage: kyvsim dns " << kUsage << "\n";
    return 2;
}

// One line per zone, zone scope, record and policy, then the counters; a
// record of a zone's default scope shows "-" as its scope.
int show()
{
    for (const auto& zone : DnsServerState::zones()) {
        std::cout << "zone " << zone.name << " " << zone.type << (zone.autoCreated ? " auto" : "") << "\n";
        for (const auto& scope : DnsServerState::zoneScopes(zone.name))
            std::cout << "scope " << zone.name << " " << scope << "\n";
    }
    for (const auto& record : DnsServerState::records())
        std::cout << "record " << record.zone << " " << (record.scope.empty() ? "-" : record.scope) << " "
                  << record.owner << " " << record.type << " " << record.data << " " << record.ttl << "\n";
    for (const auto& policy : DnsServerState::policies())
        std::cout << "policy " << policy.name << " " << policy.zone << " ServerInterfaceIP=" << policy.serverInterfaceIp
                  << " FQDN=" << policy.fqdn << " ZoneScope=" << policy.zoneScope << "\n";
    std::cout << "clearcache " << DnsServerState::cacheClears() << "\n"
              << "resetlistenaddresses " << DnsServerState::listenResets() << "\n";
    return 0;
}

// For requests that are well formed but that the state does not accept, which keeps them apart
// from the 2 of usage().
int refused(const char* what)
{
    std::cerr << "kyvsim dns: " << what << "\n";
    return 1;
}

KyvsimVerb dnsVerb("dns", kUsage, [](const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "show")
        return show();
    if (args.size() == 1 && args[0] == "del") {
        DnsServerState::clear();
        return 0;
    }
    if (args.size() == 2 && args[0] == "fault" && args[1] == "clear") {
        MiClient::clearFaults();
        DnsApi::clearFault();
        return 0;
    }
    // Once this branch is entered it never reaches the zone and record tests: an unknown step, a
    // wrong count or an unreadable number leaves through the usage() at its end.
    if (args.size() >= 3 && args[0] == "fault") {
        try {
            // The step name is looked up here first so that the dereference on the next line has a
            // value.
            if (args.size() == 4 && args[1] == "mi" && MiClient::stepNamed(args[2])) {
                MiClient::setFault(*MiClient::stepNamed(args[2]), static_cast<uint32_t>(std::stoul(args[3], nullptr, 0)));
                return 0;
            }
            if (args.size() == 3 && args[1] == "dnsapi") {
                // The status is parsed as a signed number, so negative values can be given; base 0
                // also accepts the 0x form.
                DnsApi::setFault(static_cast<int32_t>(std::stol(args[2], nullptr, 0)));
                return 0;
            }
        } catch (const std::exception&) {
        }
        return usage();
    }
    // Options are positional: "zone add example Primary auto" has five words, so auto can be given
    // only after an explicit TYPE. Without TYPE the zone becomes "Primary".
    if (args.size() >= 3 && args.size() <= 5 && args[0] == "zone" && args[1] == "add") {
        if (args.size() == 5 && args[4] != "auto")
            return usage();
        DnsServerState::Zone zone{args[2], args.size() > 3 ? args[3] : "Primary", args.size() == 5};
        return DnsServerState::addZone(zone) == DnsServerState::Outcome::Done ? 0 : refused("the zone exists");
    }
    if (args.size() >= 6 && args.size() <= 8 && args[0] == "record" && args[1] == "add") {
        if (args[4] != "A" && args[4] != "AAAA")
            return usage();
        // The initializer puts the scope second, although SCOPE is the last word on the command
        // line; OWNER, args[3], comes after it. A SCOPE therefore needs a TTL before it, and
        // without a TTL the record keeps the default of its type.
        DnsServerState::Record record{args[2], args.size() > 7 ? args[7] : "", args[3], args[4], args[5]};
        try {
            if (args.size() > 6)
                record.ttl = static_cast<uint32_t>(std::stoul(args[6]));
        } catch (const std::exception&) {
            return usage();
        }
        switch (DnsServerState::addRecord(record)) {
        case DnsServerState::Outcome::Done:
            return 0;
        case DnsServerState::Outcome::Exists:
            return refused("the record exists");
        default:
            return refused("no such zone or zone scope");
        }
    }
    return usage();
});

} // namespace
