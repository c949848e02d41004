/*
 * Wraps IP Helper calls on routes, interfaces, addresses, DNS settings and adapters. A wrapper
 * takes its entry from the shared table, runs find() to load the library and resolve the address,
 * then calls it with the exact signature. Status-returning calls become an Error through judged().
 * Where elevation is checked, that comes before find(), so a refused call loads nothing. Memory
 * for route tables and adapter lists is released here, by a guard or by shared ownership, not by
 * the caller.
 */
#include "agent/kelbrin/windowsapi/Iphlpapi.h"

#include <cstring>

#include "agent/kelbrin/windowsapi/SystemProc.h"
#include "agent/kelbrin/windowsapi/WindowsApi.h"
#include "agent/kelbrin/windowsapi/WindowsError.h"
#include "platform/host/Win32Error.h"

namespace kyv::agent::windowsapi {
namespace {

// dll must stay first: members are built in order, and each SystemProc refers to it.
struct Procs {
    SystemDll dll{u"iphlpapi.dll"};
    SystemProc getIpInterfaceEntry{dll, "GetIpInterfaceEntry"};
    SystemProc setIpInterfaceEntry{dll, "SetIpInterfaceEntry"};
    SystemProc initializeUnicastIpAddressEntry{dll, "InitializeUnicastIpAddressEntry"};
    SystemProc createUnicastIpAddressEntry{dll, "CreateUnicastIpAddressEntry"};
    SystemProc getIpForwardTable2{dll, "GetIpForwardTable2"};
    SystemProc freeMibTable{dll, "FreeMibTable"};
    SystemProc initializeIpForwardEntry{dll, "InitializeIpForwardEntry"};
    SystemProc createIpForwardEntry2{dll, "CreateIpForwardEntry2"};
    SystemProc deleteIpForwardEntry2{dll, "DeleteIpForwardEntry2"};
    SystemProc setIfEntry{dll, "SetIfEntry"};
    SystemProc getIfEntry{dll, "GetIfEntry"};
    SystemProc getIfEntry2Ex{dll, "GetIfEntry2Ex"};
    SystemProc convertInterfaceLuidToGuid{dll, "ConvertInterfaceLuidToGuid"};
    SystemProc convertInterfaceGuidToLuid{dll, "ConvertInterfaceGuidToLuid"};
    SystemProc setInterfaceDnsSettings{dll, "SetInterfaceDnsSettings"};
    SystemProc convertInterfaceAliasToLuid{dll, "ConvertInterfaceAliasToLuid"};
    SystemProc getAdaptersAddresses{dll, "GetAdaptersAddresses"};
};

Procs& procs()
{
    // One table serves every wrapper, so an address found once is reused for the life of the
    // process.
    static Procs instance;
    return instance;
}

// The look-up error stays inside the wrapped one, so the text can still tell a library that did
// not load from a missing procedure.
Error notFound(std::string_view name, const Error& lookup)
{
    return Error::wrapText(std::string(name) + ": Error finding process in DLL", lookup);
}

// Same wrapping with other words, used by the create and delete wrappers.
Error couldNotFind(std::string_view name, const Error& lookup)
{
    return Error::wrapText(std::string(name) + ": Could not find process", lookup);
}

// Only for procedures that return a status, where 0 is success. The void ones, such as
// FreeMibTable, have no result to judge and do not come through here.
Error judged(const CallResult& result, std::string_view name)
{
    return WindowsError(result.r1, 0, result.lastError, name, SuccessCriteria::SuccessZero);
}

} // namespace

Error GetIpInterfaceEntry(MibIpInterfaceRow& row)
{
    if (!IsAdmin()) return Error::make(kNotElevated);
    SystemProc& proc = procs().getIpInterfaceEntry;
    if (Error err = proc.find()) return notFound("GetIpInterfaceEntry", err);
    if (Error err = judged(proc.call<std::uint32_t(MibIpInterfaceRow*)>(&row), "GetIpInterfaceEntry")) return err;
    // Windows can report an IPv4 site prefix such as 64, which is illegal for that family and
    // would make SetIpInterfaceEntry() fail if the row were written back. So 64 becomes 0 while 24
    // stays, and an IPv6 value of 200 becomes 128.
    if (row.Family == AF_INET_WIN && row.SitePrefixLength > 32) row.SitePrefixLength = 0;
    if (row.Family == AF_INET6_WIN && row.SitePrefixLength > 128) row.SitePrefixLength = 128;
    return {};
}

Error SetIpInterfaceEntry(MibIpInterfaceRow& row)
{
    if (!IsAdmin()) return Error::make(kNotElevated);
    SystemProc& proc = procs().setIpInterfaceEntry;
    if (Error err = proc.find()) return notFound("SetIpInterfaceEntry", err);
    return judged(proc.call<std::uint32_t(MibIpInterfaceRow*)>(&row), "SetIpInterfaceEntry");
}

Result<MibUnicastIpAddressRow> InitializeUnicastIpAddressEntry()
{
    MibUnicastIpAddressRow row{};
    SystemProc& proc = procs().initializeUnicastIpAddressEntry;
    if (Error err = proc.find()) return {row, err};
    // The procedure returns nothing, so having run counts as success. It fills in the defaults a
    // row needs before CreateUnicastIpAddressEntry().
    proc.call<void(MibUnicastIpAddressRow*)>(&row);
    return {row, {}};
}

Error CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row)
{
    if (!IsAdmin()) return Error::make(kNotElevated);
    SystemProc& proc = procs().createUnicastIpAddressEntry;
    if (Error err = proc.find()) return couldNotFind("CreateUnicastIpAddressEntry", err);
    return judged(proc.call<std::uint32_t(const MibUnicastIpAddressRow*)>(&row), "CreateUnicastIpAddressEntry");
}

Result<std::vector<MibIpForwardRow2>> GetIpForwardTable2()
{
    SystemProc& proc = procs().getIpForwardTable2;
    if (Error err = proc.find()) return {{}, notFound("GetIpForwardTable2", err)};
    // Null until the system hands over a table, which is how the guard below knows whether there
    // is anything to free.
    MibIpForwardTable2* table = nullptr;
    CallResult result = proc.call<std::uint32_t(std::uint16_t, MibIpForwardTable2**)>(AF_UNSPEC_WIN, &table);
    // The system's table goes back to it whatever happens below.
    struct Release {
        MibIpForwardTable2* table;
        ~Release()
        {
            // A destructor cannot return the Error, so it is dropped; rows already copied are
            // unaffected.
            if (table) FreeMibTable(table);
        }
    } release{table};
    // The status and last-error code were captured in result at the call, so later calls cannot
    // alter what is reported.
    if (Error err = judged(result, "GetIpForwardTable2")) return {{}, err};
    if (!table) return {{}, Error::make("GetIpForwardTable2: tablePtr is nil")};
    // The rows are copied before the guard frees the table. With NumEntries 3 the range covers
    // Table[0] to Table[2]; with 0 the vector is empty and there is no error.
    return {std::vector<MibIpForwardRow2>(table->Table, table->Table + table->NumEntries), {}};
}

// Takes only memory that the IP Helper allocated, such as the table from GetIpForwardTable2. The
// sole error possible is a failed look-up.
Error FreeMibTable(void* table)
{
    SystemProc& proc = procs().freeMibTable;
    if (Error err = proc.find()) return Error::wrapText("FreeMibTable", err);
    proc.call<void(void*)>(table);
    return {};
}

Result<MibIpForwardRow2> InitializeIpForwardEntry()
{
    MibIpForwardRow2 row{};
    // A refused caller gets an all-zero row, without the defaults. CreateIpForwardEntry2() has no
    // such check and leaves the refusal to Windows.
    if (!IsAdmin()) return {row, Error::make(kNotElevated)};
    SystemProc& proc = procs().initializeIpForwardEntry;
    if (Error err = proc.find()) return {row, err};
    proc.call<void(MibIpForwardRow2*)>(&row);
    return {row, {}};
}

Error CreateIpForwardEntry2(const MibIpForwardRow2& row)
{
    SystemProc& proc = procs().createIpForwardEntry2;
    if (Error err = proc.find()) return couldNotFind("CreateIpForwardEntry2", err);
    return judged(proc.call<std::uint32_t(const MibIpForwardRow2*)>(&row), "CreateIpForwardEntry2");
}

Error DeleteIpForwardEntry2(const MibIpForwardRow2& row)
{
    SystemProc& proc = procs().deleteIpForwardEntry2;
    if (Error err = proc.find()) return couldNotFind("DeleteIpForwardEntry2", err);
    return judged(proc.call<std::uint32_t(const MibIpForwardRow2*)>(&row), "DeleteIpForwardEntry2");
}

Error SetIfEntry(MibIfRow& row)
{
    if (!IsAdmin()) return Error::make(kNotElevated);
    SystemProc& proc = procs().setIfEntry;
    if (Error err = proc.find()) return notFound("SetIfEntry", err);
    return judged(proc.call<std::uint32_t(MibIfRow*)>(&row), "SetIfEntry");
}

Error GetIfEntry(MibIfRow& row)
{
    SystemProc& proc = procs().getIfEntry;
    if (Error err = proc.find()) return notFound("GetIfEntry", err);
    return judged(proc.call<std::uint32_t(MibIfRow*)>(&row), "GetIfEntry");
}

Error GetIfEntry2Ex(std::uint32_t level, MibIfRow2& row)
{
    SystemProc& proc = procs().getIfEntry2Ex;
    if (Error err = proc.find()) return notFound("GetIfEntry2Ex", err);
    return judged(proc.call<std::uint32_t(std::uint32_t, MibIfRow2*)>(level, &row), "GetIfEntry2Ex");
}

Result<Guid> ConvertInterfaceLuidToGuid(std::uint64_t luid)
{
    Guid guid{};
    SystemProc& proc = procs().convertInterfaceLuidToGuid;
    if (Error err = proc.find()) return {guid, notFound("ConvertInterfaceLuidToGuid", err)};
    Error err = judged(proc.call<std::uint32_t(const std::uint64_t*, Guid*)>(&luid, &guid), "ConvertInterfaceLuidToGuid");
    // The GUID is returned even beside an error, so test the error before using it.
    return {guid, err};
}

// The reverse of ConvertInterfaceLuidToGuid(); a failed look-up gives 0 with the error.
Result<std::uint64_t> ConvertInterfaceGuidToLuid(const Guid& guid)
{
    std::uint64_t luid = 0;
    SystemProc& proc = procs().convertInterfaceGuidToLuid;
    if (Error err = proc.find()) return {luid, notFound("ConvertInterfaceGuidToLuid", err)};
    Error err = judged(proc.call<std::uint32_t(const Guid*, std::uint64_t*)>(&guid, &luid), "ConvertInterfaceGuidToLuid");
    return {luid, err};
}

Error SetInterfaceDnsSettings(Guid guid, const DnsInterfaceSettings& settings)
{
    if (!IsAdmin()) return Error::make(kNotElevated);
    SystemProc& proc = procs().setInterfaceDnsSettings;
    // Returned without a wrapper name, unlike most look-up failures here.
    if (Error err = proc.find()) return err;
    // The GUID goes by reference, as the 64-bit calling convention passes a 16-byte argument.
    CallResult result = proc.call<std::uint32_t(const Guid*, const DnsInterfaceSettings*)>(&guid, &settings);
    return judged(result, "setInterfaceDnsSettingsByPtr");
}

Result<std::uint64_t> ConvertAliasToLuid(const std::u16string& alias)
{
    std::uint64_t luid = 0;
    SystemProc& proc = procs().convertInterfaceAliasToLuid;
    if (Error err = proc.find()) return {luid, notFound("ConvertAliasToLuid", err)};
    // Errors carry this wrapper's name, not that of the export, ConvertInterfaceAliasToLuid.
    Error err = judged(proc.call<std::uint32_t(const char16_t*, std::uint64_t*)>(alias.c_str(), &luid), "ConvertAliasToLuid");
    return {luid, err};
}

Result<AdapterAddresses> GetAdapterAddresses()
{
    using Fn = std::uint32_t(std::uint32_t, std::uint32_t, void*, IpAdapterAddresses*, std::uint32_t*);
    SystemProc& proc = procs().getAdaptersAddresses;
    if (Error err = proc.find()) return {{}, notFound("GetAdapterAddresses", err)};
    std::uint32_t size = 0;
    // With no buffer the call just stores the needed byte count in size. Its status is ignored
    // because an overflow is the expected answer; size alone decides whether to go on.
    proc.call<Fn>(AF_UNSPEC_WIN, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size);
    if (size == 0) return {{}, Error::make("could not receive size")};
    AdapterAddresses out;
    // Allocates whole max_align_t units, rounding up: with 16-byte units, a size of 100 gives (100
    // + 15) / 16 = 7 units, or 112 bytes. The deleter casts back because delete[] must see the
    // type that new[] created.
    auto attempt = [&]() {
        // Records in the buffer are laid out for the strictest alignment.
        out.m_buffer.reset(reinterpret_cast<std::uint8_t*>(new std::max_align_t[(size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]),
                           [](std::uint8_t* p) { delete[] reinterpret_cast<std::max_align_t*>(p); });
        // size goes in as the capacity and comes back as the bytes needed. It is captured by
        // reference, so a second attempt allocates by the updated value and reset() frees the
        // first buffer.
        return static_cast<std::uint32_t>(
            proc.call<Fn>(AF_UNSPEC_WIN, GAA_FLAG_INCLUDE_PREFIX, nullptr, const_cast<IpAdapterAddresses*>(out.first()), &size).r1);
    };
    std::uint32_t code = attempt();
    // The list grew between the size probe and the call: one more try at the new size.
    if (code == platform::Win32Error::kBufferOverflow) code = attempt();
    // A second overflow is not retried; it is reported like any other failure.
    if (code != 0) return {{}, Error::make("error retrieving adapter addresses: " + systemMessage(code))};
    // The records link to each other by address inside the buffer. Copies of the result share that
    // buffer, so pointers stay valid while one copy lives.
    return {out, {}};
}

} // namespace kyv::agent::windowsapi
