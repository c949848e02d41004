#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kyv::platform {

// The network configuration object of the simulated host (INetCfg with its
// INetCfgLock, INetCfgClass, INetCfgComponentBindings and binding paths),
// as far as the IPv6 transport goes: the network-transport class holds
// "ms_tcpip" and "ms_tcpip6", and "ms_tcpip6" has one binding path below it
// per present adapter. A path's token is "ms_tcpip6->" followed by the
// adapter's GUID, as Windows chains the bind names of a path.
//
// The write lock is one for the machine: it is kept in the host state with
// its holder's description and process, and goes when that process ends.
// Enabling or disabling a path changes nothing until Apply, which needs the
// write lock and then binds or unbinds IPv6 on the adapter in the host state.
class NetCfg {
public:
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kFalse = 1;
    static constexpr int32_t kAlreadyInitialized = static_cast<int32_t>(0x8004A020u); // NETCFG_E_ALREADY_INITIALIZED
    static constexpr int32_t kNotInitialized = static_cast<int32_t>(0x8004A021u); // NETCFG_E_NOT_INITIALIZED
    static constexpr int32_t kNoWriteLock = static_cast<int32_t>(0x8004A024u); // NETCFG_E_NO_WRITE_LOCK
    static constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u); // E_INVALIDARG
    static constexpr int32_t kComNotInitialized = static_cast<int32_t>(0x800401F0u); // CO_E_NOTINITIALIZED

    static constexpr const char* kNetTransportClass = "{4D36E975-E325-11CE-BFC1-08002BE10318}";
    static constexpr const char* kTcpip6 = "ms_tcpip6";

    struct BindingPath {
        std::string token;
        bool enabled = true;
    };
    struct Component {
        std::string id;
        std::vector<BindingPath> pathsBelow; // EBP_BELOW
    };

    // CoCreateInstance(CLSID_CNetCfg): CO_E_NOTINITIALIZED when the calling
    // thread has no COM.
    static int32_t create(std::unique_ptr<NetCfg>& created);
    ~NetCfg();
    NetCfg(const NetCfg&) = delete;
    NetCfg& operator=(const NetCfg&) = delete;

    // S_OK when this object holds the lock; S_FALSE when another holder kept
    // it for timeoutMs, with its description in *holder.
    int32_t AcquireWriteLock(uint32_t timeoutMs, const std::string& clientDescription, std::string* holder);
    int32_t ReleaseWriteLock();

    // S_OK, or NETCFG_E_ALREADY_INITIALIZED for a second call.
    int32_t Initialize();
    // Drops changes not applied; NETCFG_E_NOT_INITIALIZED when not initialised.
    int32_t Uninitialize();

    // QueryNetCfgClass: E_INVALIDARG for a class other than the network
    // transports, NETCFG_E_NOT_INITIALIZED before Initialize.
    int32_t QueryNetCfgClass(const std::string& classGuid);
    // The class's components with their binding paths (EnumComponents).
    int32_t EnumComponents(const std::string& classGuid, std::vector<Component>& components);
    // INetCfgBindingPath::Enable of one of this object's paths.
    int32_t Enable(const BindingPath& path, bool enable);
    // Writes the enabled paths' state to the adapters; NETCFG_E_NO_WRITE_LOCK
    // without the write lock.
    int32_t Apply();

    // The holder's description of a write lock held now; empty when free.
    static std::string lockHolder();
    // The network setting (NetState::setting) that, as "0", leaves the IPv6
    // transport uninstalled.
    static constexpr const char* kTcpip6InstalledSetting = "ms_tcpip6_installed";

private:
    NetCfg();
    bool holdsLock() const;

    uint64_t m_serial;
    bool m_initialized = false;
    bool m_locked = false;
    std::map<std::string, bool> m_pending; // adapter GUID -> IPv6 bound
};

} // namespace kyv::platform
