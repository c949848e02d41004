#include "DnsServerCmdlets.h"

#include "platform/dnsserver/DnsServerState.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace {
using namespace kyv::platform;
using Outcome = DnsServerState::Outcome;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The stage's parameters when they are exactly the form's: each valued name
// once with its value, each switch once. None for anything else.
std::optional<std::map<std::string, std::string>> form(const PowerShellStage& stage,
                                                       const std::set<std::string>& valued,
                                                       const std::set<std::string>& switches = {})
{
    std::map<std::string, std::string> out;
    for (size_t i = 1; i < stage.size(); ++i) {
        const PowerShellWord& word = stage[i];
        if (word.literal || word.text.size() < 2 || word.text[0] != '-')
            return std::nullopt;
        const std::string name = lower(word.text.substr(1));
        if (out.count(name))
            return std::nullopt;
        if (switches.count(name)) {
            out[name];
        } else if (valued.count(name) && i + 1 < stage.size()) {
            out[name] = stage[++i].text;
        } else {
            return std::nullopt;
        }
    }
    if (out.size() != valued.size() + switches.size())
        return std::nullopt;
    return out;
}

StandinResult failed(const std::string& cmdlet, const std::string& message, const std::string& category)
{
    return StandinResult{1, "",
                         cmdlet + " : " + message + "\r\n" + "    + CategoryInfo          : " + category + ": (:) [" + cmdlet +
                             "], CimException\r\n" + "    + FullyQualifiedErrorId : WIN32 " +
                             (category == "ResourceExists" ? "9609" : "9601") + "," + cmdlet + "\r\n"};
}

// The answer to an outcome of a change: success prints nothing, as the
// cmdlets do without -PassThru.
StandinResult answer(const std::string& cmdlet, Outcome outcome, const std::string& zone, const std::string& what)
{
    switch (outcome) {
    case Outcome::Done:
        return StandinResult{};
    case Outcome::NoZone:
        return failed(cmdlet, "The zone " + zone + " was not found on server.", "ObjectNotFound");
    case Outcome::NoScope:
        return failed(cmdlet, "The zone scope of " + what + " was not found in zone " + zone + " on server.",
                      "ObjectNotFound");
    case Outcome::Exists:
        return failed(cmdlet, "Failed to add " + what + " to zone " + zone + " on server: it already exists.",
                      "ResourceExists");
    case Outcome::Missing:
        break;
    }
    return failed(cmdlet, what + " was not found in zone " + zone + " on server.", "ObjectNotFound");
}

std::optional<StandinResult> single(const PowerShellStage& stage)
{
    const std::string cmdlet = stage[0].text;
    const std::string name = lower(cmdlet);
    if (name == "add-dnsserverzonescope") {
        auto p = form(stage, {"zonename", "name"});
        if (!p)
            return StandinCommand::unrecognised();
        return answer(cmdlet, DnsServerState::addZoneScope(p->at("zonename"), p->at("name")), p->at("zonename"),
                      "zone scope " + p->at("name"));
    }
    if (name == "remove-dnsserverzonescope") {
        auto p = form(stage, {"zonename", "name"}, {"force"});
        if (!p)
            return StandinCommand::unrecognised();
        return answer(cmdlet, DnsServerState::removeZoneScope(p->at("zonename"), p->at("name")), p->at("zonename"),
                      "zone scope " + p->at("name"));
    }
    if (name == "add-dnsserverresourcerecord") {
        auto p = form(stage, {"zonename", "name", "ipv4address", "zonescope"}, {"a"});
        if (!p)
            return StandinCommand::unrecognised();
        DnsServerState::Record record{p->at("zonename"), p->at("zonescope"), p->at("name"), "A", p->at("ipv4address")};
        return answer(cmdlet, DnsServerState::addRecord(record), record.zone,
                      "the A record " + record.owner + " " + record.data + " in zone scope " + record.scope);
    }
    if (name == "remove-dnsserverresourcerecord") {
        auto p = form(stage, {"zonename", "zonescope", "name", "rrtype"}, {"force"});
        if (!p || (lower(p->at("rrtype")) != "a" && lower(p->at("rrtype")) != "aaaa"))
            return StandinCommand::unrecognised();
        const std::string type = lower(p->at("rrtype")) == "a" ? "A" : "AAAA";
        return answer(cmdlet, DnsServerState::removeRecords(p->at("zonename"), p->at("zonescope"), p->at("name"), type),
                      p->at("zonename"), "The " + type + " record " + p->at("name") + " in zone scope " + p->at("zonescope"));
    }
    if (name == "add-dnsserverqueryresolutionpolicy") {
        auto p = form(stage, {"name", "serverinterfaceip", "action", "fqdn", "zonescope", "zonename"});
        if (!p)
            return StandinCommand::unrecognised();
        DnsServerState::Policy policy{p->at("name"), p->at("zonename"), p->at("serverinterfaceip"), p->at("fqdn"),
                                      p->at("zonescope"), p->at("action")};
        return answer(cmdlet, DnsServerState::addPolicy(policy), policy.zone, "policy " + policy.name);
    }
    if (name == "set-dnsserverqueryresolutionpolicy") {
        auto p = form(stage, {"name", "serverinterfaceip", "fqdn", "zonescope", "zonename"});
        if (!p)
            return StandinCommand::unrecognised();
        DnsServerState::Policy policy{p->at("name"), p->at("zonename"), p->at("serverinterfaceip"), p->at("fqdn"),
                                      p->at("zonescope"), ""};
        return answer(cmdlet, DnsServerState::setPolicy(policy), policy.zone, "Policy " + policy.name);
    }
    if (name == "remove-dnsserverqueryresolutionpolicy") {
        auto p = form(stage, {"name", "zonename"}, {"force"});
        if (!p)
            return StandinCommand::unrecognised();
        return answer(cmdlet, DnsServerState::removePolicy(p->at("zonename"), p->at("name")), p->at("zonename"),
                      "Policy " + p->at("name"));
    }
    return std::nullopt;
}

} // namespace

std::optional<StandinResult> dnsServerCmdlet(const std::vector<PowerShellStage>& stages)
{
    bool dnsServer = false;
    for (const auto& stage : stages)
        dnsServer = dnsServer || (!stage[0].literal && lower(stage[0].text).find("-dnsserver") != std::string::npos);
    if (!dnsServer)
        return std::nullopt;
    if (stages.size() == 1) {
        if (auto done = single(stages[0]))
            return done;
    }
    return StandinCommand::unrecognised();
}
