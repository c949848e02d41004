#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/components/sase/FirewallMgr.h"
#include "agent/components/sase/RouteManager.h"
#include "agent/components/sase/SMBManager.h"
#include "agent/components/sase/SaseState.h"
#include "agent/components/sase/SaseStats.h"
#include "agent/components/sase/WireGuardConfig.h"
#include "agent/components/sase/WireGuardHandler.h"
#include "agent/components/sase/WireGuardNT.h"
#include "agent/messenger/broker/OneShot.h"
#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sase {

// The tunnel adapter's fixed identity.
inline constexpr const char* kAdapterName = "KYVTramvex";
inline constexpr windowsapi::Guid kyvTramvexGuid{0xD28F4DEE, 0x2CA6, 0x4E75, {0x85, 0xF9, 0xD9, 0xEF, 0x88, 0x88, 0x2C, 0x67}};
// The address inside the tunnel that proves it carries traffic.
inline constexpr const char* kTunnelTestAddress = "192.0.0.1";

// Log forms of the library's records; keys are cut to their first 8 hex
// digits and the private key never appears.
std::string interfaceLogForm(const WireGuardInterface& interface);
std::string peerLogForm(const WGMPeer& peer);

// Windows time (100 ns since 1601) as Unix seconds; 0 for no time or one
// before 1970.
std::uint64_t windowsToUnixTimeConverter(std::uint64_t windowsTime);

// True when the address answered an ICMP echo within the seconds given;
// a fresh requester per check, 200 ms per reply.
Result<bool> pingTest(const ContextPtr& ctx, const std::string& address, int seconds);

// What the bring-up reaches outside the agent, for tests to replace.
struct wireGuardManagementOptions {
    // The ping checks (the tunnel's test address and the gateway).
    std::function<Result<bool>(const ContextPtr&, const std::string& address, int seconds)> ping;
    // The network profile of the tunnel adapter.
    std::function<Error(const std::string& alias)> setNetConnectionProfile;
    // The SMB manager's PowerShell runs.
    windowsSMBManager::Runner smbRunner;
    std::string routeDbPath;
    // How long a disconnect waits for the second part to stop at its next step.
    std::chrono::milliseconds part2StopWait = std::chrono::seconds(60);
    // How long a filter transaction waits for another session's.
    std::chrono::milliseconds filterTransactionWait = std::chrono::seconds(60);
};

// The bring-up engine. It brings the WireGuard-NT tunnel up over one of the
// machine's physical interfaces in a fixed order of steps, records each
// finished step, proves the tunnel with a ping through it and undoes exactly
// the recorded steps on failure or disconnect. Part 1 (routes, adapter,
// address, peer, ping) runs in the connect request, part 2 (DNS, filters,
// network profile, SMB, a second ping) on its own task. Steps and undo are
// serialised, and a disconnect stops part 2 at its next step before undoing,
// so the two never work on the machine at once.
//
// The adapter steps: create the "KYVTramvex" adapter, give it its peer and
// address, switch the library's log on, remove it again (also when it
// lingers in the device tree) and read its statistics.
class wireGuardManagement : public WireGuardHandler {
public:
    static constexpr int defaultStaleAdapterRetries = 3;
    static constexpr std::uint32_t MaxMTU = 1420;

    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    using Options = wireGuardManagementOptions;

    // The adapter steps alone: no SMB manager, so Connect refuses.
    wireGuardManagement();
    // The whole engine; the SMB manager reads the SMB settings now.
    wireGuardManagement(const ContextPtr& ctx, Options options);
    ~wireGuardManagement() override;
    wireGuardManagement(const wireGuardManagement&) = delete;
    wireGuardManagement& operator=(const wireGuardManagement&) = delete;

    // Part 1 in the caller's request; on success part 2 is already running.
    Error Connect(const ContextPtr& ctx, const wireGuardConfig& config, AtomicSaseState* state) override;
    // Every undo step, after part 2 has stopped.
    void Disconnect(AtomicSaseState* state) override;
    // Waits for the diagnostic tasks (route table logs, network profile).
    void waitForBackgroundTasks();
    // Waits until the second part of the latest bring-up has ended.
    void waitForPart2();

    // The waits of the presence checks and the configuration read-back,
    // and the binding's LUID waits (tests pass their own).
    void setSleeper(Sleeper sleeper);

    void setConfig(wireGuardConfig config) { m_config = std::move(config); }
    const std::optional<WinAdapter>& adapter() const { return m_adapter; }
    WireGuardNT& binding() { return m_wg; }

    Error constructAdapter();
    Error configureAdapter(int port);
    Error configureInterfaceAddress();
    Error setupLogging(WireguardLoggingFunc callback);
    void shutdownAdapter();
    Result<bool> isAdapterStillPresent(int retries);
    Result<bool> findKYVTramvexinDeviceTree();
    Error setAdapterAdminStatusDown(std::uint32_t interfaceIndex);
    Result<saseStats> GetStats() override;
    Error RecreateAdapter() override;

    std::uint64_t primaryLUID() const { return m_primaryLUID; }

private:
    Result<ConnectSteps> PerformConnectPart1(const ContextPtr& ctx, int port, const std::string& endpoint, AtomicSaseState* state);
    Result<ConnectSteps> ConnectPart1(int port, AtomicSaseState* state);
    void ConnectPart2(ContextPtr ctx, ConnectSteps cs, AtomicSaseState* state);
    void disconnectHelper(ConnectSteps cs, AtomicSaseState* state);
    void clearPreviousConfiguration();
    void removeStaleAdapter();
    Error configureExceptionRoutes();
    Error configureAllowedIpRoutes();
    Error configureDNS();
    void setNetConnectionProfileAsync(const std::string& alias);
    void logRouteTable(std::chrono::milliseconds delay, const std::string& title);
    void background(std::string name, std::function<void()> body);
    void stopPart2();

    WireGuardNT m_wg;
    wireGuardConfig m_config;
    std::optional<WinAdapter> m_adapter;
    Sleeper m_sleep;
    Options m_options;
    ContextPtr m_ctx;
    firewallMgr m_firewallManagement;
    std::unique_ptr<routeManager> m_routeManager;
    std::unique_ptr<windowsSMBManager> m_smbManagement;
    std::uint64_t m_primaryLUID = 0;

    // Runs the undo a disconnect left to an abandoned second part (under m_engineMu).
    void settleOwedUndo(AtomicSaseState* state);

    // Serialises the steps of both parts and the undo.
    std::timed_mutex m_engineMu;
    std::thread m_part2;
    CancelFunc m_part2Cancel;
    broker::OneShotPtr m_part2Done;
    std::shared_ptr<std::atomic<bool>> m_part2Finished;
    // A disconnect that could not take the engine from an abandoned step:
    // whoever takes it next runs the undo first.
    std::atomic<bool> m_owedUndo{false};
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_backgroundMu;
    std::vector<Task> m_background;
};

// "connectStepsParser: " and the texts of the set steps, at debug level.
void connectStepsParser(ConnectSteps cs);

} // namespace kyv::agent::sase
