/*
 * Builds the "name=value&..." text that describes the device's network: gateway MAC, adapter
 * ranges, addresses, gateways and public address. Everything depends on a default gateway, so the
 * builder waits a bounded time for one and returns an empty text without it. The primary and
 * public addresses found on the way are kept under a mutex for the getters.
 */
#include "core/sync/InterfaceParams.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/Base64.h"
#include "core/sync/JobTiming.h"
#include "corelib/VTNetworking.h"

#include <json-c/json.h>

namespace {

// Text made only of blanks gives an empty string.
std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

// Escapes only the characters that would break the pair syntax: "a&b=c" becomes "a%26b%3Dc". The
// percent sign is escaped too, so a value already holding "%26" survives decoding. Other bytes
// pass unchanged.
std::string InterfaceParams::encodeValue(const std::string& value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '%':
            out += "%25";
            break;
        case '&':
            out += "%26";
            break;
        case '=':
            out += "%3D";
            break;
        case '+':
            out += "%2B";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The separator goes in front of every pair but the first, so callers need not track position.
// Names are written as they are and must not need escaping.
void InterfaceParams::append(std::string& text, const std::string& name, const std::string& value) const
{
    if (!text.empty())
        text += "&";
    const bool raw = m_hooks.rawValues && m_hooks.rawValues();
    text += name + "=" + (raw ? value : encodeValue(value));
}

std::string InterfaceParams::primaryIP() const
{
    std::lock_guard lock(m_mutex);
    return m_primaryIP;
}

std::string InterfaceParams::publicIP() const
{
    std::lock_guard lock(m_mutex);
    return m_publicIP;
}

std::string InterfaceParams::build(bool gatewayOnly)
{
    std::string gateway = m_hooks.defaultGateway();
    if (!gateway.empty()) {
        KYV_LOG(LOG_INFO, "getInterfaceParams: Calculated gateway ip from routing table as " + gateway);
    } else {
        KYV_LOG(LOG_ERROR, "getInterfaceParamas: Gateway ip address is empty, unable to calculate router mac address "
                           "yet, trying again shortly");
        // Looks again once a second, up to the limit, and checks for shutdown before each sleep so
        // that an exit is not held up by the full wait.
        for (int retry = 0; retry < kGatewayWaitSeconds && gateway.empty(); ++retry) {
            if (isExiting())
                return "";
            JobTiming::sleep(std::chrono::seconds(1));
            gateway = m_hooks.defaultGateway();
        }
        if (gateway.empty()) {
            KYV_LOG(LOG_ERROR, "getInterfaceParams: Gateway ip address still empty after " + std::to_string(kGatewayWaitSeconds) + " seconds, bailing out");
            return "";
        }
    }

    std::string text;
    const std::string mac = m_hooks.lookupMac(gateway);
    // Stored even when the lookup found nothing, with the flag then false.
    m_hooks.storeMac(mac, !mac.empty());
    if (!mac.empty())
        append(text, "gatewayMac", mac);
    if (gatewayOnly) {
        // Base64 can contain '+' and '=', which the append step escapes unless raw values are
        // asked for.
        append(text, "gatewayIp", encodeBase64(gateway));
        return text;
    }

    KYV_LOG(LOG_DEBUG, "getInterfaceParams: calling getConnectedAdapters");
    const KYVAdapters::AdapterList adapters = m_hooks.connectedAdapters();
    const std::string cidrs = m_hooks.adaptersToJson(adapters);
    if (!cidrs.empty()) {
        KYV_LOG(LOG_DEBUG, "getInterfaceParams: Adding cidr data json blob: " + cidrs);
        append(text, "interfaceCidrs", cidrs);
    }
    json_object* gateways = json_object_new_object();
    for (const auto& adapter : adapters) {
        const std::string adapterGateway = adapter->getGateway();
        if (adapterGateway.empty())
            continue;
        KYV_LOG(LOG_DEBUG, "getInterfaceParams: gateway ip is " + adapterGateway);
        // The container takes ownership of the new string, so releasing the container later frees
        // both. Adapters with the same address text share a key, and the later one replaces the
        // earlier.
        json_object_object_add(gateways, adapter->getAddressesString().c_str(),
                               json_object_new_string(adapterGateway.c_str()));
        const std::string primary = adapter->getIpAddress();
        {
            std::lock_guard lock(m_mutex);
            m_primaryIP = primary;
        }
        KYV_LOG(LOG_DEBUG, "getInterfaceParams: primary ip is " + primary);
        append(text, "primaryIP", primary);
    }
    // Copied into a string first, because the returned text belongs to the object released on the
    // next line.
    const std::string gatewaysText = json_object_to_json_string(gateways);
    json_object_put(gateways);
    KYV_LOG(LOG_DEBUG, "getInterfaceParams: Sending interfaceGateways as " + gatewaysText);
    append(text, "interfaceGateways", gatewaysText);
    updateNetworkIP();
    append(text, "networkIP", publicIP());
    return text;
}

// Tries the services in order and stops at the first valid IPv4 answer; a failed fetch or other
// text moves on to the next. The lock is taken after fetching, so readers of the addresses never
// wait on the network.
bool InterfaceParams::updateNetworkIP()
{
    for (const std::string& url : m_hooks.echoUrls) {
        std::string body;
        if (!m_hooks.fetch(url, 3000, body))
            continue;
        const std::string address = trimmed(body);
        if (VTNetworking::isValidIPv4(address)) {
            KYV_LOG(LOG_DEBUG, "Public ip address is " + address);
            std::lock_guard lock(m_mutex);
            m_publicIP = address;
            return true;
        }
    }
    std::lock_guard lock(m_mutex);
    m_publicIP = "0.0.0.0";
    return false;
}
