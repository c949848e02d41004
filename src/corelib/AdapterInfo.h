#pragma once

#include "corelib/VpnType.h"
#include "platform/net/IpHelperTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct json_object;

// One network adapter as the IP Helper reported it at one moment. Names and
// descriptions are bytes in the system's ANSI code page. Records travel as
// shared pointers to IAdapterInfo.
class IAdapterInfo {
public:
    virtual ~IAdapterInfo() = default;
    virtual uint64_t getIndex() const = 0;
    // Left out of the interface report, the IPv6 handling and the packet-filter rules.
    virtual bool isExcluded() const = 0;
    virtual bool isVirtual() const = 0;
    virtual void addToJson(json_object* object) const = 0;
    virtual std::string toString() const = 0;
    virtual std::string getAddressesString() const = 0;
    virtual void copyStateFrom(const std::shared_ptr<IAdapterInfo>& other) = 0;
    virtual bool isIPv6NotDisabled() const = 0;
    virtual bool isIPv6Enabled() const = 0;
    virtual bool isTap() const = 0;
    virtual bool isConnectionType(VpnType type) const = 0;
    virtual std::string getName() const = 0;
    virtual std::string getDescription() const = 0;
    virtual bool isVpnAdapter() const = 0;
    virtual bool disableIPv6() = 0;
    virtual bool enableIPv6() = 0;
    virtual std::string getIpAddress() const = 0;
    virtual bool hasGateway() const = 0;
    virtual std::string getGateway() const = 0;
    virtual bool hasDnsServers() const = 0;
    virtual std::string getDnsServers() const = 0;
    virtual void setIpv6WasDisabled() = 0;
    virtual bool equals(const IAdapterInfo& other) const = 0;
    virtual bool notEquals(const IAdapterInfo& other) const = 0;
    virtual bool hasLowerMetricThan(const IAdapterInfo& other) const = 0;
    virtual bool changeIPV6(bool enable) = 0;
};

// True on Windows Server 2008 R2 and older server editions, whose IPv6
// binding is switched through the network configuration object (no
// binding cmdlets there); also when the version cannot be read.
bool isLegacyWindowsServer();
// How long the legacy switch waits for the machine's network-configuration
// write lock: 5000 ms unless a test shortens it.
void setNetCfgLockTimeoutMs(uint32_t milliseconds);

class AdapterInfoBase : public IAdapterInfo {
public:
    AdapterInfoBase(const AdapterInfoBase&) = default;
    ~AdapterInfoBase() override = default;

    uint64_t getIndex() const override { return m_index; }
    void addToJson(json_object* object) const override;
    std::string toString() const override;
    std::string getAddressesString() const override;
    void copyStateFrom(const std::shared_ptr<IAdapterInfo>& other) override;
    bool isIPv6NotDisabled() const override { return !m_ipv6WasDisabled; }
    bool isIPv6Enabled() const override { return m_ipv6Enabled; }
    bool isTap() const override { return m_isTap; }
    bool isConnectionType(VpnType type) const override;
    std::string getName() const override { return m_name; }
    bool isVpnAdapter() const override;
    bool disableIPv6() override;
    bool enableIPv6() override;
    std::string getIpAddress() const override;
    bool hasGateway() const override { return !m_gateway.empty(); }
    std::string getGateway() const override { return m_gateway; }
    bool hasDnsServers() const override { return !m_dnsServers.empty(); }
    std::string getDnsServers() const override { return m_dnsServers; }
    void setIpv6WasDisabled() override { m_ipv6WasDisabled = true; }

protected:
    explicit AdapterInfoBase(const kyv::platform::IP_ADAPTER_ADDRESSES* entry);

    uint64_t m_index = 0;
    std::string m_name;
    std::string m_adapterGuid; // the braced GUID, the adapter's bind name
    std::vector<std::pair<std::string, std::string>> m_addresses; // (ip, mask)
    std::string m_gateway;
    std::string m_dnsServers;
    bool m_ipv6WasDisabled = false;
    bool m_ipv6Enabled = false;
    bool m_isTap = false;
};

class AdapterInfoImpl : public AdapterInfoBase {
public:
    explicit AdapterInfoImpl(const kyv::platform::IP_ADAPTER_ADDRESSES* entry);
    static std::shared_ptr<IAdapterInfo> makeShared(const kyv::platform::IP_ADAPTER_ADDRESSES* entry);

    bool isExcluded() const override { return false; }
    bool isVirtual() const override;
    std::string getDescription() const override { return m_description; }
    bool equals(const IAdapterInfo& other) const override;
    bool notEquals(const IAdapterInfo& other) const override { return !equals(other); }
    bool hasLowerMetricThan(const IAdapterInfo& other) const override;
    bool changeIPV6(bool enable) override;
    std::string toString() const override;
    void copyStateFrom(const std::shared_ptr<IAdapterInfo>& other) override;

private:
    bool changeIPV6WithPowerShell(bool enable);
    bool changeIPV6WithNetCfg(bool enable);

    std::string m_description;
    uint32_t m_type = 0;
    uint32_t m_metric = 0;
};
