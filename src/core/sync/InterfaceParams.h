#pragma once

#include "corelib/KYVAdapters.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The form text in which the core tells the back end where the device sits
// in its local network: the default gateway and its MAC address, the
// connected adapters' address ranges and gateways, the primary address and
// the public address. The home job sends the short form (gateway only), the
// profile and policy jobs the full form.
class InterfaceParams {
public:
    struct Hooks {
        // The next hop of the default route; empty when there is none.
        std::function<std::string()> defaultGateway;
        // The gateway's MAC address (upper-case hexadecimal); empty when unknown.
        std::function<std::string(const std::string& gateway)> lookupMac;
        // Keeps the MAC (also when empty), writes the setting and tells the
        // front end; called only for a MAC that was found.
        std::function<void(const std::string& mac, bool found)> storeMac;
        std::function<KYVAdapters::AdapterList()> connectedAdapters;
        std::function<std::string(const KYVAdapters::AdapterList&)> adaptersToJson;
        // A GET without back-end headers: the body, and whether it was a 2xx.
        std::function<bool(const std::string& url, int32_t timeoutMs, std::string& body)> fetch;
        // The two public IP-echo services; the first is asked for "/ip".
        std::vector<std::string> echoUrls;
        // Values go into the form as they are when set (a back end that
        // reads the raw text).
        std::function<bool()> rawValues;
    };

    explicit InterfaceParams(Hooks hooks) : m_hooks(std::move(hooks)) { }

    // Empty when no default gateway appeared within 30 seconds or the
    // process began exiting meanwhile.
    std::string build(bool gatewayOnly);
    // True when a public IPv4 address was found; "0.0.0.0" is kept otherwise.
    bool updateNetworkIP();

    std::string primaryIP() const;
    std::string publicIP() const;

    // "%", "&", "=" and "+" percent-encoded, everything else as it is.
    static std::string encodeValue(const std::string& value);

    static constexpr int kGatewayWaitSeconds = 30;

private:
    void append(std::string& text, const std::string& name, const std::string& value) const;

    Hooks m_hooks;
    mutable std::mutex m_mutex;
    std::string m_primaryIP;
    std::string m_publicIP;
};
