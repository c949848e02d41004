#pragma once

#include "platform/net/IpHelperTypes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The MAC address of the default gateway, which the back end takes to tell
// the network the device sits in: from the ARP table (five reads, 250 ms
// apart), then from one ARP request. Upper-case hexadecimal without
// separators; empty when unknown. Holds no state of its own.
class GatewayMacLookup {
public:
    struct Hooks {
        std::function<uint32_t(kyv::platform::MIB_IPNETTABLE*, uint32_t*)> readTable = defaultReadTable;
        std::function<uint32_t(uint32_t, void*, uint32_t*)> sendArp = defaultSendArp;
        std::function<int()> defaultRouteInterface = defaultRouteIndex;
        std::function<void(std::chrono::milliseconds)> sleep = defaultSleep;
    };

    static constexpr int kTableAttempts = 5;
    static constexpr std::chrono::milliseconds kPause{250};

    GatewayMacLookup() = default;
    explicit GatewayMacLookup(Hooks hooks);

    // The gateway is dotted IPv4 text; a row must match it exactly.
    std::string lookup(const std::string& gateway) const;

    static uint32_t defaultReadTable(kyv::platform::MIB_IPNETTABLE* table, uint32_t* size);
    static uint32_t defaultSendArp(uint32_t destination, void* mac, uint32_t* length);
    static int defaultRouteIndex();
    static void defaultSleep(std::chrono::milliseconds length);

private:
    std::string fromTable(const std::string& gateway) const;
    std::string fromRequest(const std::string& gateway) const;

    Hooks m_hooks;
};
