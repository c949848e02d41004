#pragma once

#include "platform/host/HostState.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// One address of an interface: IPv4 or IPv6 text (a ':' makes it IPv6) and
// its on-link prefix length (unused for gateways and DNS servers).
struct NetAddress {
    std::string address;
    uint32_t prefixLength = 0;

    bool isIpv6() const { return address.find(':') != std::string::npos; }
};

// One interface of the simulated host, as the IP Helper describes it.
struct NetInterface {
    uint32_t index = 0; // never reused within a root
    uint64_t luid = 0;
    std::string guid; // braced, upper case
    std::string alias; // friendly name (UTF-8)
    std::string description; // UTF-8
    uint32_t type = 6;
    uint32_t operStatus = 1;
    std::string mac; // "00-15-5D-01-02-03"; empty for none
    uint32_t mtu = 1500;
    uint32_t ipv4Metric = 25;
    uint32_t ipv6Metric = 25;
    bool ipv4Enabled = true;
    bool ipv6Enabled = true;
    std::vector<NetAddress> unicast;
    std::vector<NetAddress> gateways;
    std::vector<NetAddress> dnsServers;
    std::string dnsSuffix;
    bool registerInDns = true;
    bool hidden = false; // not present: only the interface table lists it
    // A Linux interface of the caller's network namespace that backs this
    // one: its addresses and status are read from it, route and address
    // writes are applied to it.
    std::string linuxName;
    // A Linux interface that another program configures (openvpn on a
    // Wintun adapter's device): while it exists, its status and addresses
    // are shown; writes stay simulated, and without it the stored ones show.
    std::string shownDevice;
};

// One route of the single route table (IPv4 and IPv6), in insertion order.
struct NetRoute {
    int64_t id = 0;
    std::string destination;
    uint32_t prefixLength = 0;
    std::string nextHop; // "0.0.0.0" (or "::") for on-link
    uint32_t ifIndex = 0;
    uint32_t type = 3;
    uint32_t protocol = 3;
    // The route's own metric. The interface metric is not added when it is
    // read: callers that want the effective cost add NetInterface::ipv4Metric.
    uint32_t metric = 0;
    uint32_t age = 0;
    uint32_t policy = 0;
    uint32_t nextHopAs = 0;

    bool isIpv6() const { return destination.find(':') != std::string::npos; }
};

// The network part of the host state, shared by every process of a root:
// one interface table, one route table and a change counter that every
// writer raises. The IP Helper calls and the simulator's seeding both go
// through here; Linux-backed interfaces are refreshed from their Linux side
// when read.
class NetState {
public:
    // The facility's tables (HostState::of).
    static const HostState::Tables kTables;

    static std::vector<NetInterface> interfaces(HostState::Tx& tx);
    static std::optional<NetInterface> interfaceByIndex(HostState::Tx& tx, uint32_t index);
    // Index or alias (case-insensitive).
    static std::optional<NetInterface> findInterface(HostState::Tx& tx, const std::string& nameOrIndex);
    // Stores a new interface; index, LUID and GUID are assigned when zero or
    // empty. Throws std::invalid_argument for an index or alias in use.
    static uint32_t insertInterface(HostState::Tx& tx, NetInterface interface);
    static void updateInterface(HostState::Tx& tx, const NetInterface& interface);
    static bool deleteInterface(HostState::Tx& tx, uint32_t index);

    static std::vector<NetRoute> routes(HostState::Tx& tx);
    static int64_t insertRoute(HostState::Tx& tx, const NetRoute& route);
    static void deleteRoute(HostState::Tx& tx, int64_t id);

    // Raised by every write of interfaces, addresses or routes.
    static uint64_t changeCounter();
    static void bumpChanges(HostState::Tx& tx);
    // Raised when the IPv4 addresses the host presents change: an interface
    // holding some comes, goes, goes down or up, or its addresses change.
    // What the address-change notification watches.
    static uint64_t addressChangeCounter();
    // A file beside the host state that is opened for writing and closed
    // each time a committed transaction raised the address-change counter,
    // so that a waiter in any process of the root can block on it (inotify's
    // close-after-write) rather than read the counter at a pace.
    static std::filesystem::path addressChangeMarker();

    // Global settings of the network stack ("dhcpmediasense").
    static std::string setting(HostState::Tx& tx, const std::string& name);
    static void setSetting(HostState::Tx& tx, const std::string& name, const std::string& value);

    // The SMB client's multichannel setting (on until switched off).
    static bool smbMultichannel();
    static void setSmbMultichannel(bool enable);
    // The SMB server's multichannel setting (on until switched off).
    static bool smbServerMultichannel();
    static void setSmbServerMultichannel(bool enable);

    // Simulated faults: a named fault answers `count` times, then clears.
    static void setFault(const std::string& name, uint32_t count);
    // True (and one use spent) when the fault is armed.
    static bool takeFault(HostState::Tx& tx, const std::string& name);
};

} // namespace kyv::platform
