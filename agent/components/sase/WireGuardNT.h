#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/components/sase/WireGuardTypes.h"
#include "agent/kelbrin/windowsapi/SystemDll.h"
#include "agent/kelbrin/windowsapi/SystemProc.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sase {

// The agent's record of one WireGuard-NT adapter; Handle is 0 once closed.
struct WinAdapter {
    std::string Name;
    std::uintptr_t Handle = 0;
    std::uint32_t InterfaceIndex = 0;
    windowsapi::Guid GUID{};
    std::uint64_t LUID = 0;
    std::string DeviceType;
    std::string TunnelType;

    // Whether the interface is operationally up.
    Result<bool> IsUp() const;
};

// "failed to NAME: ERROR" for a zero result, naming the Windows error when
// there is one; nothing for a non-zero result.
Error wireguardErr(const std::string& name, std::uintptr_t result, std::uint32_t lastError);

// One network as the library's allowed-IP record.
AllowedIP IPNetToAllowedIP(const IPNet& network);

// The peers and their networks of a configuration the library returned.
Result<std::vector<WGMPeer>> extractPeersAndAllowedIPs(const std::uint8_t* buffer, std::size_t size);

// The logger the agent registers with the library: its lines go to the
// agent's log. The library may call it on any of its threads.
std::uintptr_t wireguardLoggingCB(std::uintptr_t level, std::uintptr_t timestamp, std::uintptr_t message);

// The binding to the WireGuard-NT library in the product folder. The
// library and each procedure are bound on first use, safely against two
// tasks doing so at once; a binding that cannot be made fails the
// operation that needed it with an error naming the library or procedure.
class WireGuardNT {
public:
    static constexpr const char16_t* kLibraryPath = u"C:/Program Files/KYV Connect/wireguard.dll";

    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // NewWireGuardNT: nothing is loaded yet.
    WireGuardNT();
    WireGuardNT(const WireGuardNT&) = delete;
    WireGuardNT& operator=(const WireGuardNT&) = delete;

    // The waits between LUID questions (tests pass their own).
    void setSleeper(Sleeper sleeper) { m_sleep = std::move(sleeper); }

    Result<WinAdapter> SetupAdapter(const std::string& name, const std::string& tunnelType, const windowsapi::Guid& guid);
    Error CloseAdapter(WinAdapter* adapter);
    // A handle on an existing adapter of that name (WireGuardOpenAdapter).
    Result<WinAdapter> OpenAdapter(const std::string& name);

    struct Configuration {
        WireGuardInterface interface;
        std::vector<WGMPeer> peers;
    };
    Error SetConfiguration(WinAdapter* adapter, const WireGuardInterface* interface, const std::vector<WGMPeer>& peers);
    Result<Configuration> GetConfiguration(WinAdapter* adapter);

    Error SetAdapterState(WinAdapter* adapter, AdapterState state);
    Result<AdapterState> GetAdapterState(WinAdapter* adapter);
    Error SetLogger(WireguardLoggingFunc callback);
    Error SetAdapterLogging(WinAdapter* adapter, WireguardAdapterLogState state);

    Error validateAdapterHandle(WinAdapter* adapter);

private:
    static constexpr int kLuidQuestions = 5;
    static constexpr std::chrono::milliseconds kLuidWait{200};

    windowsapi::SystemDll m_dll;
    windowsapi::SystemProc m_createAdapter;
    windowsapi::SystemProc m_closeAdapter;
    windowsapi::SystemProc m_openAdapter;
    windowsapi::SystemProc m_getAdapterLuid;
    windowsapi::SystemProc m_setConfiguration;
    windowsapi::SystemProc m_getConfiguration;
    windowsapi::SystemProc m_setAdapterState;
    windowsapi::SystemProc m_getAdapterState;
    windowsapi::SystemProc m_setLogger;
    windowsapi::SystemProc m_setAdapterLogging;
    Sleeper m_sleep;
};

} // namespace kyv::agent::sase
