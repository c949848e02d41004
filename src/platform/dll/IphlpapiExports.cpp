/*
 * Gives each iphlpapi procedure a function with its Windows signature and lists them by name in
 * one table. The status-returning wrappers go through unlessFaulted, which looks for a simulated
 * fault under the procedure's name and calls IpHelperRows or IpHelper only when there is none. The
 * void wrappers forward directly, having no result that could carry a fault code. No state is kept
 * here and arguments pass on unchecked, so the facility behind a wrapper decides how a null or a
 * bad value is answered.
 */
#include "platform/dll/IphlpapiExports.h"

#include "platform/net/IpHelper.h"
#include "platform/net/IpHelperRows.h"

namespace kyv::platform {
namespace {

using L = SystemLibraries;

uint32_t GetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row)
{
    // The string is the key of the fault lookup, compared exactly, and nothing ties it to the
    // function's name at compile time. With a fault of 5 set for it, the call returns 5 and the
    // row stays as the caller passed it.
    return L::unlessFaulted("GetIpInterfaceEntry", [&] { return IpHelperRows::GetIpInterfaceEntry(row); });
}

uint32_t SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row)
{
    return L::unlessFaulted("SetIpInterfaceEntry", [&] { return IpHelperRows::SetIpInterfaceEntry(row); });
}

void InitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row)
{
    // With no status to return, the fault table is not consulted; a fault set under this name
    // changes nothing here.
    IpHelperRows::InitializeUnicastIpAddressEntry(row);
}

uint32_t CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row)
{
    return L::unlessFaulted("CreateUnicastIpAddressEntry", [&] { return IpHelperRows::CreateUnicastIpAddressEntry(row); });
}

uint32_t GetIpForwardTable2(uint16_t family, MIB_IPFORWARD_TABLE2** table)
{
    // On a simulated fault the lambda does not run and *table keeps what the caller had in it, so
    // the status must be checked before the pointer is read or freed.
    return L::unlessFaulted("GetIpForwardTable2", [&] { return IpHelperRows::GetIpForwardTable2(family, table); });
}

void FreeMibTable(void* table)
{
    // Goes to IpHelper, although the route table comes through IpHelperRows; freeing takes no
    // fault, so cleanup still runs while other procedures are made to fail.
    IpHelper::FreeMibTable(table);
}

void InitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row)
{
    IpHelperRows::InitializeIpForwardEntry(row);
}

uint32_t CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row)
{
    return L::unlessFaulted("CreateIpForwardEntry2", [&] { return IpHelperRows::CreateIpForwardEntry2(row); });
}

uint32_t DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row)
{
    return L::unlessFaulted("DeleteIpForwardEntry2", [&] { return IpHelperRows::DeleteIpForwardEntry2(row); });
}

uint32_t SetIfEntry(MIB_IFROW* row)
{
    return L::unlessFaulted("SetIfEntry", [&] { return IpHelperRows::SetIfEntry(row); });
}

uint32_t GetIfEntry(MIB_IFROW* row)
{
    return L::unlessFaulted("GetIfEntry", [&] { return IpHelperRows::GetIfEntry(row); });
}

uint32_t GetIfEntry2Ex(uint32_t level, MIB_IF_ROW2_SDK* row)
{
    return L::unlessFaulted("GetIfEntry2Ex", [&] { return IpHelperRows::GetIfEntry2Ex(level, row); });
}

uint32_t ConvertInterfaceLuidToGuid(const uint64_t* luid, GUID_BYTES* guid)
{
    return L::unlessFaulted("ConvertInterfaceLuidToGuid", [&] { return IpHelperRows::ConvertInterfaceLuidToGuid(luid, guid); });
}

uint32_t ConvertInterfaceGuidToLuid(const GUID_BYTES* guid, uint64_t* luid)
{
    return L::unlessFaulted("ConvertInterfaceGuidToLuid", [&] { return IpHelperRows::ConvertInterfaceGuidToLuid(guid, luid); });
}

// The GUID is declared by value; the 64-bit Windows calling convention
// passes a 16-byte argument as the address of the caller's copy, which is
// what this signature takes.
uint32_t SetInterfaceDnsSettings(const GUID_BYTES* guid, const DNS_INTERFACE_SETTINGS* settings)
{
    return L::unlessFaulted("SetInterfaceDnsSettings", [&] { return IpHelperRows::SetInterfaceDnsSettings(guid, settings); });
}

uint32_t ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid)
{
    return L::unlessFaulted("ConvertInterfaceAliasToLuid", [&] { return IpHelperRows::ConvertInterfaceAliasToLuid(alias, luid); });
}

uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved, IP_ADAPTER_ADDRESSES* buffer, uint32_t* size)
{
    // A fault writes neither the buffer nor *size. A caller that asks for the size first learns
    // none from a faulted call, even if the code set is 111, ERROR_BUFFER_OVERFLOW.
    return L::unlessFaulted("GetAdaptersAddresses",
                            [&] { return IpHelper::GetAdaptersAddresses(family, flags, reserved, buffer, size); });
}

} // namespace

std::vector<SystemLibraries::Export> IphlpapiExports::table()
{
    // GetProcAddress finds a procedure by exact comparison with these names, so a wrapper left out
    // of the list is answered with 127.
    return {
        L::exportOf("GetIpInterfaceEntry", &GetIpInterfaceEntry),
        L::exportOf("SetIpInterfaceEntry", &SetIpInterfaceEntry),
        L::exportOf("InitializeUnicastIpAddressEntry", &InitializeUnicastIpAddressEntry),
        L::exportOf("CreateUnicastIpAddressEntry", &CreateUnicastIpAddressEntry),
        L::exportOf("GetIpForwardTable2", &GetIpForwardTable2),
        L::exportOf("FreeMibTable", &FreeMibTable),
        L::exportOf("InitializeIpForwardEntry", &InitializeIpForwardEntry),
        L::exportOf("CreateIpForwardEntry2", &CreateIpForwardEntry2),
        L::exportOf("DeleteIpForwardEntry2", &DeleteIpForwardEntry2),
        L::exportOf("SetIfEntry", &SetIfEntry),
        L::exportOf("GetIfEntry", &GetIfEntry),
        L::exportOf("GetIfEntry2Ex", &GetIfEntry2Ex),
        L::exportOf("ConvertInterfaceLuidToGuid", &ConvertInterfaceLuidToGuid),
        L::exportOf("ConvertInterfaceGuidToLuid", &ConvertInterfaceGuidToLuid),
        L::exportOf("SetInterfaceDnsSettings", &SetInterfaceDnsSettings),
        L::exportOf("ConvertInterfaceAliasToLuid", &ConvertInterfaceAliasToLuid),
        L::exportOf("GetAdaptersAddresses", &GetAdaptersAddresses),
    };
}

} // namespace kyv::platform
