#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/kelbrin/windowsapi/Types.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

// The IP Helper (iphlpapi.dll): routes, interface rows, unicast addresses,
// interface identifiers and per-interface DNS settings. Wrappers marked
// elevated refuse to run, without looking anything up, in a process that is
// not elevated.
namespace kyv::agent::windowsapi {

// Elevated. Fills the row named by its family and LUID or index; a site
// prefix longer than the family allows is clamped (IPv4 to 0, IPv6 to 128).
Error GetIpInterfaceEntry(MibIpInterfaceRow& row);
// Elevated.
Error SetIpInterfaceEntry(MibIpInterfaceRow& row);
// A fresh row; the error is the look-up's, unchanged.
Result<MibUnicastIpAddressRow> InitializeUnicastIpAddressEntry();
// Elevated.
Error CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row);
// Every route row, IPv4 and IPv6, in table order.
Result<std::vector<MibIpForwardRow2>> GetIpForwardTable2();
Error FreeMibTable(void* table);
// Elevated. A fresh row; the error is the look-up's, unchanged.
Result<MibIpForwardRow2> InitializeIpForwardEntry();
Error CreateIpForwardEntry2(const MibIpForwardRow2& row);
Error DeleteIpForwardEntry2(const MibIpForwardRow2& row);
// Elevated.
Error SetIfEntry(MibIfRow& row);
// The older interface row named by its Index, filled in place.
Error GetIfEntry(MibIfRow& row);
// The row named by its InterfaceLuid (else InterfaceIndex), filled in place.
Error GetIfEntry2Ex(std::uint32_t level, MibIfRow2& row);
Result<Guid> ConvertInterfaceLuidToGuid(std::uint64_t luid);
Result<std::uint64_t> ConvertInterfaceGuidToLuid(const Guid& guid);
// Elevated; reported as "setInterfaceDnsSettingsByPtr".
Error SetInterfaceDnsSettings(Guid guid, const DnsInterfaceSettings& settings);
Result<std::uint64_t> ConvertAliasToLuid(const std::u16string& alias);

// The adapter list of GetAdaptersAddresses with the buffer it lives in.
class AdapterAddresses {
public:
    const IpAdapterAddresses* first() const { return reinterpret_cast<const IpAdapterAddresses*>(m_buffer.get()); }

private:
    friend Result<AdapterAddresses> GetAdapterAddresses();
    std::shared_ptr<std::uint8_t[]> m_buffer;
};

// Every adapter with its addresses and on-link prefixes (both families).
Result<AdapterAddresses> GetAdapterAddresses();

} // namespace kyv::agent::windowsapi
