/*
 * Answers DNS Server PowerShell commands from DnsServerState. dnsServerCmdlet takes a pipeline
 * already split into stages and serves single cmdlets that change zone scopes, records and
 * policies. dnsServerScript takes raw script text and serves two scripts, a zone listing and a
 * removal of records by address, the second read with a Cursor. In both, nullopt leaves the
 * command to the caller, while unrecognised() claims it and refuses its form. A change is made
 * only after the whole command has been checked.
 */
#include "DnsServerCmdlets.h"

#include "platform/dnsserver/DnsServerState.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fnmatch.h>
#include <sys/socket.h>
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
    // Names are lowered before the lookup, so the sets passed in must be lower case: "-ZoneName"
    // is sought as "zonename".
    std::map<std::string, std::string> out;
    for (size_t i = 1; i < stage.size(); ++i) {
        const PowerShellWord& word = stage[i];
        // A quoted word cannot be a parameter name. The value after a name is not tested this way,
        // so it may be quoted or begin with a dash.
        if (word.literal || word.text.size() < 2 || word.text[0] != '-')
            return std::nullopt;
        const std::string name = lower(word.text.substr(1));
        if (out.count(name))
            return std::nullopt;
        if (switches.count(name)) {
            // Stored with no value, so that the switch counts below and a second one is seen as a
            // repeat.
            out[name];
        } else if (valued.count(name) && i + 1 < stage.size()) {
            out[name] = stage[++i].text;
        } else {
            return std::nullopt;
        }
    }
    // Only known names get in, each once, so equal counts prove that none is missing and callers
    // can use at() freely. A scope removal without -Force has 2 against 3 and is refused.
    if (out.size() != valued.size() + switches.size())
        return std::nullopt;
    return out;
}

// Builds PowerShell's error text for the error stream, with exit code 1. The category also picks
// the number: "ResourceExists" gives 9609, any other 9601.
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

// Maps the cmdlet name in stage[0], case ignored, to one change in DnsServerState. nullopt means
// the name is not served; a served name with parameters that differ from its form is unrecognised,
// and nothing has been changed then.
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
        // The fields run zone, scope, owner, type, data; the required -A switch is what fixes the
        // type.
        DnsServerState::Record record{p->at("zonename"), p->at("zonescope"), p->at("name"), "A", p->at("ipv4address")};
        return answer(cmdlet, DnsServerState::addRecord(record), record.zone,
                      "the A record " + record.owner + " " + record.data + " in zone scope " + record.scope);
    }
    if (name == "remove-dnsserverresourcerecord") {
        auto p = form(stage, {"zonename", "zonescope", "name", "rrtype"}, {"force"});
        if (!p || (lower(p->at("rrtype")) != "a" && lower(p->at("rrtype")) != "aaaa"))
            return StandinCommand::unrecognised();
        // Any case of the type is accepted, and the state gets it in upper case, the spelling
        // recordRemoval() compares with.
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
        // This form takes no -Action, so the last field is passed empty.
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

// Claims the pipeline when the first word of some stage is unquoted and contains "-dnsserver",
// wherever that stage stands. A claimed pipeline of two or more stages is unrecognised, since only
// single cmdlets are served here. Each stage must hold at least one word, as stage[0] is read.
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

namespace {

// Compared byte for byte in dnsServerScript(), so other spacing or case is not taken as the
// listing.
const char* const kZoneListing =
    "Get-DnsServerZone | Where-Object { $_.ZoneType -eq 'Primary' -and $_.IsAutoCreated -eq 0 }";

// Text that fills or exceeds its column still gets one blank, so it never runs into the next:
// "ZoneName" at width 36 gets 28 blanks, a 40-letter zone name gets one.
std::string padded(const std::string& text, size_t width)
{
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

StandinResult zoneListing()
{
    std::string out = "\r\n" + padded("ZoneName", 36) + padded("ZoneType", 16) + padded("IsAutoCreated", 16) +
        padded("IsDsIntegrated", 16) + padded("IsReverseLookupZone", 21) + "IsSigned\r\n" + padded("--------", 36) +
        padded("--------", 16) + padded("-------------", 16) + padded("--------------", 16) +
        padded("-------------------", 21) + "--------\r\n";
    for (const auto& zone : DnsServerState::zones()) {
        // The same filter as the script's Where-Object, which is why IsAutoCreated can be printed
        // as a fixed False.
        if (lower(zone.type) != "primary" || zone.autoCreated)
            continue;
        out += padded(zone.name, 36) + padded(zone.type, 16) + padded("False", 16) + padded("False", 16) +
            padded("False", 21) + "False\r\n";
    }
    return StandinResult{0, out + "\r\n\r\n", ""};
}

// The length of a single quote at text[i], plain or typographic (U+2018 to
// U+201B, which PowerShell takes as the same); 0 otherwise.
size_t quoteAt(const std::string& text, size_t i)
{
    if (i < text.size() && text[i] == '\'')
        return 1;
    // In UTF-8 these are E2 80 98 to E2 80 9B. The cast matters where char is signed, as 0x98
    // would be negative there and fail the range.
    if (i + 2 < text.size() && text.compare(i, 2, "\xE2\x80") == 0 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B)
        return 3;
    return 0;
}

// A cursor over a script's text.
class Cursor {
public:
    explicit Cursor(const std::string& text) : m_text(text) { }

    void blanks()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t'))
            ++m_at;
    }
    // The word, case ignored.
    bool word(const std::string& expected)
    {
        blanks();
        // On a mismatch only blanks have been passed, so the caller can try another word at the
        // same place. No blank is needed after a match: "{$_." reads as "{" and then "$_.".
        if (lower(m_text.substr(m_at, expected.size())) != lower(expected))
            return false;
        m_at += expected.size();
        return true;
    }
    // A single-quoted literal; a doubled quote stands for one.
    std::optional<std::string> literal()
    {
        blanks();
        size_t open = quoteAt(m_text, m_at);
        if (!open)
            return std::nullopt;
        m_at += open;
        std::string out;
        while (m_at < m_text.size()) {
            // 'it''s' gives it's: the quote after t is followed by another, so one is kept and
            // both are passed; the last quote has none after it and ends the literal.
            if (size_t close = quoteAt(m_text, m_at)) {
                if (size_t again = quoteAt(m_text, m_at + close)) {
                    out += m_text.substr(m_at, close);
                    m_at += close + again;
                    continue;
                }
                m_at += close;
                return out;
            }
            out += m_text[m_at++];
        }
        // The text ended before a closing quote. The cursor is already past the opening one, so
        // the caller cannot retry from here.
        return std::nullopt;
    }
    bool atEnd()
    {
        blanks();
        return m_at >= m_text.size();
    }

private:
    // Only a reference, so the text must outlive the cursor.
    const std::string& m_text;
    size_t m_at = 0;
};

// One -Like test: the address family it looks at and its wildcard pattern.
struct Clause {
    bool ipv6 = false;
    std::string pattern;
};

// "Get-DnsServerResourceRecord -ZoneName 'Z' -Name 'H' | Where-Object {
// $_.RecordData.IPv4Address -Like 'P' [-or ...] } |
// Remove-DnsServerResourceRecord -ZoneName 'Z' -force": removes the host's
// records of the zone's default scope whose address, as PowerShell shows
// it, is like one of the patterns.
std::optional<StandinResult> recordRemoval(const std::string& script)
{
    Cursor at(script);
    // Without these two words the script may be something else, hence nullopt; past them it is
    // claimed, and a deviation is unrecognised.
    if (!at.word("Get-DnsServerResourceRecord") || !at.word("-ZoneName"))
        return std::nullopt;
    auto zone = at.literal();
    if (!zone || !at.word("-Name"))
        return StandinCommand::unrecognised();
    auto host = at.literal();
    if (!host || !at.word("|") || !at.word("Where-Object") || !at.word("{"))
        return StandinCommand::unrecognised();
    std::vector<Clause> clauses;
    do {
        Clause clause;
        if (at.word("$_.RecordData.IPv4Address"))
            clause.ipv6 = false;
        else if (at.word("$_.RecordData.IPv6Address"))
            clause.ipv6 = true;
        else
            return StandinCommand::unrecognised();
        auto pattern = at.word("-Like") ? at.literal() : std::nullopt;
        if (!pattern)
            return StandinCommand::unrecognised();
        clause.pattern = *pattern;
        clauses.push_back(clause);
    } while (at.word("-or"));
    if (!at.word("}") || !at.word("|") || !at.word("Remove-DnsServerResourceRecord") || !at.word("-ZoneName"))
        return StandinCommand::unrecognised();
    auto removeZone = at.literal();
    // Both halves of the pipeline must name the same zone, and nothing may follow -force.
    if (!removeZone || lower(*removeZone) != lower(*zone) || !at.word("-force") || !at.atEnd())
        return StandinCommand::unrecognised();

    bool zoneFound = false;
    for (const auto& known : DnsServerState::zones())
        zoneFound = zoneFound || lower(known.name) == lower(*zone);
    if (!zoneFound)
        return failed("Get-DnsServerResourceRecord", "The zone " + *zone + " was not found on server.", "ObjectNotFound");
    // Holds copies, so the removals below do not disturb the list being walked. An empty scope
    // marks the zone's default scope.
    std::vector<DnsServerState::Record> owned;
    for (const auto& record : DnsServerState::records()) {
        if (record.scope.empty() && lower(record.zone) == lower(*zone) && lower(record.owner) == lower(*host))
            owned.push_back(record);
    }
    if (owned.empty())
        return failed("Get-DnsServerResourceRecord", "Failed to get " + *host + " record in " + *zone + " zone on server.",
                      "ObjectNotFound");
    for (const auto& record : owned) {
        const bool ipv6 = record.type == "AAAA";
        if (!ipv6 && record.type != "A")
            continue;
        unsigned char bytes[16];
        char shown[INET6_ADDRSTRLEN] = {};
        const int family = ipv6 ? AF_INET6 : AF_INET;
        // Parsing and printing again gives the short form: 2001:DB8:0:0:0:0:0:1 becomes
        // 2001:db8::1, which '2001:db8::*' matches. Data that is no address of its family is
        // skipped.
        if (inet_pton(family, record.data.c_str(), bytes) != 1 || !inet_ntop(family, bytes, shown, sizeof shown))
            continue;
        bool matched = false;
        // A clause speaks only for its own family: '*' on IPv4Address leaves AAAA records alone.
        // One matching clause is enough.
        for (const Clause& clause : clauses)
            matched = matched || (clause.ipv6 == ipv6 && ::fnmatch(clause.pattern.c_str(), shown, FNM_CASEFOLD) == 0);
        if (matched)
            DnsServerState::removeRecord(record.zone, record.owner, record.type, record.data);
    }
    // Also the answer when no address matched; only a missing zone or host is an error.
    return StandinResult{};
}

} // namespace

std::optional<StandinResult> dnsServerScript(const std::string& script)
{
    if (script == kZoneListing)
        return zoneListing();
    return recordRemoval(script);
}
