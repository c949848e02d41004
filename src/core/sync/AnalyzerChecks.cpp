/*
 * Holds the local checks in a table from name to function, all with one signature, so that a
 * caller can look one up by the name in a list and run it without knowing its kind. The checks
 * read the machine's state through the Notifyer, and a failing one shows the given text on the
 * front end before it returns the error code. Built-in checks pass silently, while those made from
 * a condition announce a pass as well. No state is kept between calls.
 */
#include "core/sync/AnalyzerChecks.h"

#include "common/CommandSocketProtocol.h"
#include "core/server/Notifyer.h"
#include "corelib/AdapterInfo.h"

#include <json-c/json.h>

#include <cstdlib>
#include <sstream>

namespace {

// Null when the member is missing or is not a string. The pointer belongs to the JSON object and
// is valid only while that object lives.
const char* textMember(json_object* object, const char* name)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

// The shared ending of a failed check: show the text, then hand the code back for the caller to
// return.
int fail(Notifyer& server, int errorCode, const std::string& text)
{
    server.notifyGUI(notifyAnalyzerFailed, 0, text.c_str());
    return errorCode;
}

} // namespace

AnalyzerChecks::Table AnalyzerChecks::table(const Conditions& conditions)
{
    Table table{
        {"service_conflict", &AnalyzerChecks::checkConflictingServices},
        {"dns_conflict", &AnalyzerChecks::checkDnsListenAddresses},
        {"dnsforwarders", &AnalyzerChecks::checkDnsForwarders},
        {"dnsnoforwarder", &AnalyzerChecks::checkNoDnsForwarder},
        {"ipv6_check", &AnalyzerChecks::checkIpv6Enabled},
        {"needReboot", &AnalyzerChecks::checkNeedsReboot},
    };
    // emplace keeps an existing entry, so a condition named like a built-in check, or like an
    // earlier condition, is ignored.
    for (const auto& [name, condition] : conditions)
        table.emplace(name, flagAnalyzer(condition));
    return table;
}

// The condition is stored in the callback and asked again at each run, so whatever it captured
// must live as long as the table. An empty function would throw std::bad_function_call when the
// check runs.
AnalyzerChecks::Callback AnalyzerChecks::flagAnalyzer(std::function<bool()> condition)
{
    return [condition = std::move(condition)](Notifyer& server, json_object*, int errorCode, const std::string& text) {
        if (condition())
            return fail(server, errorCode, text);
        server.notifyGUI(notifyAnalyzerPassed, 0, text.c_str());
        return 0;
    };
}

bool AnalyzerChecks::isInRfc1918Range(Notifyer& server, const std::string& address)
{
    server.logDebug("Checking ip " + address + " for RFC1918 range");
    if (address.starts_with("10.") || address.starts_with("192.168."))
        return true;
    if (!address.starts_with("172."))
        return false;
    std::vector<std::string> pieces;
    std::stringstream stream(address);
    for (std::string piece; std::getline(stream, piece, '.');)
        if (!piece.empty())
            pieces.push_back(piece);
    // "172.16.1" yields three pieces and counts as not private.
    if (pieces.size() < 4) {
        server.logError("Ip " + address + " doesn't have 4 parts when split by '.' skipping");
        return false;
    }
    // At most three digits are let through, so atoi cannot overflow.
    if (pieces[1].empty() || pieces[1].size() > 3 || pieces[1].find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int second = std::atoi(pieces[1].c_str());
    return second >= 16 && second <= 31;
}

// Expects params to be an array of objects with the service name in "value" and a display name in
// "name". Anything but an array passes, and a malformed element is skipped with a warning.
int AnalyzerChecks::checkConflictingServices(Notifyer& server, json_object* params, int errorCode, const std::string& text)
{
    if (!params || !json_object_is_type(params, json_type_array))
        return 0;
    bool found = false;
    for (size_t i = 0; i < json_object_array_length(params); ++i) {
        json_object* element = json_object_array_get_idx(params, i);
        const char* service = element && json_object_is_type(element, json_type_object) ? textMember(element, "value") : nullptr;
        const char* display = element && json_object_is_type(element, json_type_object) ? textMember(element, "name") : nullptr;
        if (!service || !display) {
            server.logWarning("Json object conflict service_name or display_name isn't string type");
            continue;
        }
        // The loop goes on after a hit: two running services send two notifications with the same
        // text, but the error code is returned once.
        if (server.isServiceRunning(service)) {
            server.logWarning(std::string("Conflicting service ") + service + " found running, notifying gui");
            server.notifyGUI(notifyAnalyzerFailed, 0, text.c_str());
            found = true;
        }
    }
    return found ? errorCode : 0;
}

int AnalyzerChecks::checkDnsListenAddresses(Notifyer& server, json_object*, int errorCode, const std::string& text)
{
    // The mere presence of the value fails the check; its contents are not read.
    if (!server.machineRegistryValueExists(kDnsParameters, "ListenAddresses"))
        return 0;
    server.logWarning("dns isn't listening on all adapters, notifying gui and portal");
    return fail(server, errorCode, text);
}

int AnalyzerChecks::checkDnsForwarders(Notifyer& server, json_object*, int errorCode, const std::string& text)
{
    const std::vector<std::string> forwarders = server.getMachineMultiString(kDnsParameters, "Forwarders");
    if (forwarders.empty())
        return 0;
    server.logInfo("Got " + std::to_string(forwarders.size()) + " forwarders from registry");
    bool inRange = false;
    // The call stands to the left of ||, so every forwarder is examined and logged even after one
    // has matched.
    for (const std::string& forwarder : forwarders)
        inRange = isInRfc1918Range(server, forwarder) || inRange;
    if (!inRange)
        return 0;
    server.logInfo("Found forwarder that is in RFC1918, notifying portal and gui");
    return fail(server, errorCode, text);
}

// The counterpart of checkDnsForwarders: an empty list passes there and fails here.
int AnalyzerChecks::checkNoDnsForwarder(Notifyer& server, json_object*, int errorCode, const std::string& text)
{
    if (!server.getMachineMultiString(kDnsParameters, "Forwarders").empty())
        return 0;
    server.logWarning("No forwarders set, notifying portal and gui");
    return fail(server, errorCode, text);
}

int AnalyzerChecks::checkIpv6Enabled(Notifyer& server, json_object*, int errorCode, const std::string& text)
{
    server.logInfo("calling getConnectedAdapters");
    bool found = false;
    for (const auto& adapter : server.getConnectedAdapters()) {
        if (!adapter)
            continue;
        if (adapter->isExcluded()) {
            server.logInfo("skipping local adapter " + adapter->getName());
            continue;
        }
        // The VPN's own adapter may have IPv6 without failing the check. The others are all gone
        // through so that each offender is logged, while the front end is told once, after the
        // loop.
        if (!adapter->isVpnAdapter() && adapter->isIPv6Enabled()) {
            server.logInfo("Adapter " + adapter->toString() + " has ipv6 enabled, notifying of this fact");
            found = true;
        }
    }
    if (!found)
        return 0;
    server.logWarning("Found IPV6 on at least one connected adapter, notifying portal and gui");
    return fail(server, errorCode, text);
}

int AnalyzerChecks::checkNeedsReboot(Notifyer& server, json_object*, int errorCode, const std::string& text)
{
    return server.needsReboot() ? fail(server, errorCode, text) : 0;
}
