/*
 * Runs a whole bring-up and its undo. Connect goes through the endpoint ports; for each,
 * PerformConnectPart1 tries up to three physical interfaces, and ConnectPart1 does the blocking
 * steps up to the first ping. After a success ConnectPart2 finishes on its own thread and stores
 * ssConnected. The steps done are collected as bits in a ConnectSteps value that disconnectHelper
 * reads to know what to undo. m_engineMu guards the steps and the undo, and cancelling part 2's
 * context before taking that lock is what keeps part 2 from starting another step.
 */
#include <cstdio>
#include <map>

#include "agent/components/sase/DnsWindows.h"
#include "agent/components/sase/IPNet.h"
#include "agent/components/sase/UtilsWindows.h"
#include "agent/components/sase/WireGuardManagement.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/kelbrin/windowsapi/Iphlpapi.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "agent/net/nettools/Ping.h"
#include "agent/settings/Settings.h"
#include "agent/sys/PowerShell.h"
#include "common/Utf16.h"

namespace kyv::agent::sase {
namespace {

constexpr int kTunnelPingSeconds = 10;
constexpr int kGatewayPingSeconds = 2;
constexpr auto kRouteTableDelay = std::chrono::milliseconds(500);

std::string ipv4(const std::uint8_t* addr)
{
    return byteSlicetoIpv4String(std::vector<std::uint8_t>(addr, addr + 4));
}

} // namespace

void connectStepsParser(ConnectSteps cs)
{
    logger::debug("connectStepsParser: " + connectStepsText(cs), {{"cs", cs}});
}

Result<bool> pingTest(const ContextPtr& ctx, const std::string& address, int seconds)
{
    auto ping = nettools::Ping::NewPing();
    // The time-out goes first: the requester refuses a wait below its time-out.
    if (Error err = ping->SetTimeout(std::chrono::milliseconds(200))) return {false, err};
    if (Error err = ping->SetWaitime(std::chrono::milliseconds(200))) return {false, err};
    ping->SetTargetIP(address);
    if (ping->TargetIP().empty()) return {false, Error::make("pingTest: invalid address: " + address)};
    auto [limited, cancel] = Context::withTimeout(ctx, std::chrono::seconds(seconds));
    struct Cancel {
        CancelFunc& f;
        ~Cancel() { f(); }
    } end{cancel};
    while (!limited->done()) {
        // Five echoes of 200 ms fill a second, so one unanswered round is about as long as the
        // time limit: 10 seconds give 50 echoes. A round that ends early with an error is repeated
        // after half a second until the limit.
        auto echo = ping->EchoReq(limited, seconds * 5, true);
        if (!echo.err && echo.replies > 0) return {true, {}};
        limited->waitFor(std::chrono::milliseconds(500));
    }
    return {false, limited->err()};
}

wireGuardManagement::wireGuardManagement(const ContextPtr& ctx, Options options) : wireGuardManagement()
{
    m_options = std::move(options);
    m_ctx = ctx;
    // The default path has to be in place before the route and SMB managers are built, as both
    // take it.
    if (m_options.routeDbPath.empty()) m_options.routeDbPath = globalconsts::kRouteDb;
    if (!m_options.ping) m_options.ping = pingTest;
    if (!m_options.setNetConnectionProfile)
        m_options.setNetConnectionProfile = [](const std::string& alias) { return sys::PowerShell::SetNetConnectionProfile(alias); };
    m_routeManager = std::make_unique<routeManager>(m_options.routeDbPath);
    m_firewallManagement.setTransactionWait(m_options.filterTransactionWait);
    m_smbManagement = std::make_unique<windowsSMBManager>(ctx, m_options.routeDbPath, m_options.smbRunner);
}

void wireGuardManagement::background(std::string name, std::function<void()> body)
{
    std::lock_guard lock(m_backgroundMu);
    // Finished tasks are joined here, so a long-running agent keeps none.
    for (auto it = m_background.begin(); it != m_background.end();) {
        // A task raises this flag as its last act, so the join is short. Joining only flagged
        // tasks also avoids a deadlock: an abandoned part 2 may still call background and wait for
        // this lock.
        if (it->done->load()) {
            it->thread.join();
            it = m_background.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_background.push_back({logger::go(std::move(name), [body = std::move(body), done] {
                                body();
                                done->store(true);
                            }),
                            done});
}

void wireGuardManagement::waitForBackgroundTasks()
{
    std::vector<Task> tasks;
    {
        std::lock_guard lock(m_backgroundMu);
        tasks.swap(m_background);
    }
    // Joined outside the lock, because a task such as an abandoned part 2 may itself call
    // background and need it.
    for (auto& task : tasks) task.thread.join();
}

// Cancels part 2 and joins it when it ends within part2StopWait. Afterwards m_part2 is not
// joinable in either case, which Connect needs: assigning to a joinable std::thread ends the
// process.
void wireGuardManagement::stopPart2()
{
    if (m_part2Cancel) m_part2Cancel();
    m_part2Cancel = nullptr;
    if (!m_part2.joinable()) return;
    if (m_part2Done->waitFor(m_options.part2StopWait)) {
        m_part2.join();
        return;
    }
    // A step that does not end must not hold every later request: the
    // second part is left to end by itself, and is joined once it has.
    logger::warn("Disconnect: the second part of the bring-up did not stop in time; it is abandoned");
    std::lock_guard lock(m_backgroundMu);
    m_background.push_back({std::move(m_part2), m_part2Finished});
}

void wireGuardManagement::settleOwedUndo(AtomicSaseState* state)
{
    // The exchange clears the flag as it reads it, so an owed undo is run by one caller only,
    // whichever comes first.
    if (!m_owedUndo.exchange(false)) return;
    logger::info("Disconnect: the abandoned second part has ended; undoing the connect now");
    disconnectHelper(csMaxConfigured, state);
}

void wireGuardManagement::waitForPart2()
{
    if (m_part2Done) m_part2Done->wait();
}

Error wireGuardManagement::Connect(const ContextPtr& ctx, const wireGuardConfig& config, AtomicSaseState* state)
{
    if (!m_smbManagement) return Error::make("Connect: the engine was made without its SMB manager");
    // A bring-up never overlaps the second part of the one before.
    stopPart2();
    m_config = config;
    logRouteTable(std::chrono::milliseconds(0), "Before Connect");
    Error last = Error::make("no endpoint port");
    std::optional<ConnectSteps> reached;
    for (int port : m_config.EndpointPorts) {
        if (auto ended = HandleContextError(ctx, "Connect"); ended.ended) {
            state->Store(ssDisconnected);
            return ended.err;
        }
        // Each port starts over with all interfaces, so two ports can mean up to six attempts.
        auto attempt = PerformConnectPart1(ctx, port, m_config.EndpointIP, state);
        if (!attempt.err) {
            reached = attempt.value;
            break;
        }
        last = attempt.err;
    }
    if (!reached) {
        // The undo of a failed attempt leaves the state at ssDisconnecting, so the final state is
        // set here.
        state->Store(ssDisconnected);
        return Error::make("Connect: failed part1 " + last.text(), last);
    }
    // Part 2 outlives the request, so its context comes from the engine's and not from ctx, which
    // could cancel it when the request ends.
    auto [token, cancel] = Context::withCancel(m_ctx ? m_ctx : Context::background());
    m_part2Cancel = cancel;
    m_part2Done = std::make_shared<broker::OneShot>();
    m_part2Finished = std::make_shared<std::atomic<bool>>(false);
    // The thread signals through its own copies: the next Connect replaces the members, and an
    // abandoned part 2 must not report itself as the newer one.
    auto done = m_part2Done;
    auto finished = m_part2Finished;
    ConnectSteps cs = *reached;
    // The state word stays at ssConnecting until part 2 stores the outcome. It is captured as a
    // plain pointer, so it must outlive the thread.
    m_part2 = logger::go("ConnectPart2", [this, token, cs, state, done, finished] {
        ConnectPart2(token, cs, state);
        done->fire();
        finished->store(true);
    });
    return {};
}

Result<ConnectSteps> wireGuardManagement::PerformConnectPart1(const ContextPtr& ctx, int port, const std::string& endpoint,
                                                              AtomicSaseState* state)
{
    std::set<std::uint64_t> tried;
    Error last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        state->Store(ssConnecting);
        if (ctx->done()) return {0, ctx->err()};
        auto primary = getPrimaryInterfaceLUID(tried);
        if (primary.err || primary.value == 0) {
            Error cause = primary.err ? primary.err : Error::make("primary interface LUID is 0");
            if (attempt == 0)
                return {0, Error::make("PerformConnectPart1: failed to get primary interface LUID: " + cause.text(), cause)};
            // No further interface is left: attempt equals the number already tried, and the last
            // connect error is reported in place of the failed lookup. With one network card the
            // second round ends here with "tried 1 interfaces".
            return {0, Error::make("PerformConnectPart1: failed to connect, tried " + std::to_string(attempt) + " interfaces: " + last.text(), last)};
        }
        m_primaryLUID = primary.value;
        logger::info("PerformConnectPart1: connecting to Vorsel", {{"ip", endpoint}, {"port", port}, {"luid", m_primaryLUID}});
        auto steps = ConnectPart1(port, state);
        if (!steps.err) {
            logger::info("PerformConnectPart1: connect to Vorsel success", {{"ip", endpoint}, {"port", port}, {"luid", m_primaryLUID}});
            return steps;
        }
        last = steps.err;
        logger::error("PerformConnectPart1: connect to Vorsel failed",
                      {{"luid", m_primaryLUID}, {"ip", endpoint}, {"port", port}, {"error", last}});
        // This ping only feeds the log: it tells whether the gateway answers at all, and the
        // result changes nothing below. It comes after ConnectPart1 has run its undo.
        auto gateway = m_options.ping(ctx, endpoint, kGatewayPingSeconds);
        if (!gateway.err && gateway.value)
            logger::info("PerformConnectPart1: gateway answered the ping", {{"ip", endpoint}});
        else
            logger::error("PerformConnectPart1: gateway did not answer the ping", {{"ip", endpoint}, {"error", gateway.err}});
        if (!settings::Settings::MultiInterface())
            return {0, Error::make("PerformConnectPart1: failed to connect, not trying additional interfaces: " + last.text(), last)};
        logger::info("PerformConnectPart1: trying next interface");
        tried.insert(m_primaryLUID);
    }
    return {0, Error::make("PerformConnectPart1: failed to connect, tried max number of interfaces: " + last.text(), last)};
}

Result<ConnectSteps> wireGuardManagement::ConnectPart1(int port, AtomicSaseState* state)
{
    // Held for the whole part, the 10-second ping included, so no undo can come between the steps.
    std::lock_guard lock(m_engineMu);
    // An owed undo belongs to the previous connect and removes routes and the adapter, so run any
    // later it would tear down what this connect sets up.
    settleOwedUndo(state);
    ConnectSteps cs = csDisconnected;
    // cs is captured by reference, so the undo covers the steps recorded up to the failure: if
    // configureAdapter fails, these are the exception routes and the adapter.
    auto fail = [&](Error err) -> Result<ConnectSteps> {
        logger::info("ConnectPart1 error occurred; now calling disconnectHelper");
        disconnectHelper(cs, state);
        return {cs, err};
    };
    logger::debug("ConnectPart1", {{"port", port}});
    removeStaleAdapter();
    clearPreviousConfiguration();
    logger::debug("Connect: configure exception routes");
    if (Error err = configureExceptionRoutes()) logger::error("ConnectPart1: failed to configure exception routes", {{"error", err}});
    logger::debug("Connect: configured exception routes");
    // Recorded even after an error, since some routes may have been added before it; the undo then
    // removes them. The same holds for the allowed IP routes below.
    cs |= csConfigureExceptionRoutes;
    auto present = isAdapterStillPresent(defaultStaleAdapterRetries);
    if (present.err)
        logger::error("ConnectPart1: isAdapterStillPresent has error", {{"error", present.err}});
    else if (present.value)
        logger::warn("ConnectPart1: stale adapter exists from previous configuration");
    logger::debug("ConnectPart1: create adapter");
    if (Error err = constructAdapter()) return fail(Error::make("ConnectPart1: failed to create adapter: " + err.text(), err));
    logger::debug("ConnectPart1: created adapter");
    cs |= csConstructAdapter;
    logger::debug("ConnectPart1: configure adapter");
    if (Error err = configureAdapter(port)) return fail(Error::make("Connect: failed to configure adapter: " + err.text(), err));
    logger::debug("ConnectPart1: configured adapter");
    logger::debug("ConnectPart1: setup adapter logging");
    if (Error err = setupLogging(&wireguardLoggingCB)) logger::warn("ConnectPart1: failed to setup adapter logging", {{"error", err}});
    logger::debug("ConnectPart1: adapter logging setup");
    logger::debug("ConnectPart1: configure allowed IP routes");
    if (Error err = configureAllowedIpRoutes()) logger::error("ConnectPart1: failed to configure allowed IP routes", {{"error", err}});
    logger::debug("ConnectPart1: configured allowed IP routes");
    cs |= csConfigureAllowedIPRoutes;
    logger::debug("ConnectPart1: Printing routes table after adding routes");
    logRouteTable(kRouteTableDelay, "After ConnectPart1");
    logger::debug("ConnectPart1: ping test");
    // An adapter that accepted its settings proves nothing about the gateway, so only an answer
    // through the tunnel counts as success. The ping uses the engine's context; the request's own
    // is checked between attempts.
    auto ping = m_options.ping(m_ctx ? m_ctx : Context::background(), kTunnelTestAddress, kTunnelPingSeconds);
    if (!ping.err && ping.value) {
        logger::debug("ConnectPart1: ping test success");
        return {cs, {}};
    }
    logger::debug("ConnectPart1: ping test fail", {{"err", ping.err}});
    return fail(Error::make("ConnectPart1: failed ping check"));
}

void wireGuardManagement::ConnectPart2(ContextPtr ctx, ConnectSteps cs, AtomicSaseState* state)
{
    // A disconnect cancels ctx and undoes everything itself; part 2 then just stops.
    bool failed = false;
    // Runs one step under the engine lock and returns false only when the context was cancelled; a
    // step's own failure is told through failed. The check comes after the lock is taken, because
    // Disconnect cancels before it locks: a step that had to wait for the undo sees the cancel and
    // does not run its body. Releasing the lock between steps gives Disconnect its chance.
    auto step = [&](const std::function<void()>& body) {
        std::lock_guard lock(m_engineMu);
        if (ctx->done()) {
            settleOwedUndo(state);
            return false;
        }
        body();
        return true;
    };
    // The cancel is tested again under the lock, so a stopped part 2 cannot store ssConnected over
    // the state a disconnect has set.
    auto finish = [&] {
        std::lock_guard lock(m_engineMu);
        if (ctx->done()) {
            settleOwedUndo(state);
            return;
        }
        if (failed) {
            logger::info("ConnectPart2: error occurred; now calling disconnectHelper");
            disconnectHelper(cs, state);
            state->Store(ssDisconnected);
        } else {
            state->Store(ssConnected);
        }
    };
    // With local DNS kept, the DNS servers, the filters and the network profile are all skipped,
    // and their bits stay clear in cs.
    if (!m_config.UseLocalDNS) {
        bool ran = step([&] {
            logger::debug("ConnectPart2: configure dns");
            if (Error err = configureDNS()) {
                logger::error("ConnectPart2: failed to configure dns", {{"error", err}});
                failed = true;
                return;
            }
            logger::debug("ConnectPart2: configured dns");
            cs |= csConfigureDNS;
        });
        if (!ran) return;
        if (failed) return finish();
        ran = step([&] {
            logger::debug("ConnectPart2: configure wfp");
            if (Error err = m_firewallManagement.applyTramvexRules()) {
                logger::error("ConnectPart2: failed to configure wfp", {{"error", err}});
                failed = true;
                return;
            }
            logger::debug("ConnectPart2: configured wfp");
            cs |= csConfigureWFP;
            logger::debug("ConnectPart2: setting network connection profile");
            // Goes to a background task, so the engine lock is not held while the profile is set;
            // a failure there is only a warning.
            setNetConnectionProfileAsync(kAdapterName);
        });
        if (!ran) return;
        if (failed) return finish();
    }
    bool ran = step([&] {
        logger::debug("ConnectPart2: configure smb");
        if (Error err = m_smbManagement->DisableSMBAsync(nullptr))
            logger::error("ConnectPart2: failed to configure smb: " + err.text(), {{"err", err}});
        logger::debug("ConnectPart2: configured smb");
        // SMB trouble does not fail the connect, and the bit is set either way so that the undo
        // calls the restore.
        cs |= csConfigureSMB;
    });
    if (!ran) return;
    logger::debug("ConnectPart2: ping check");
    // Runs outside step and without the lock: it can take 10 seconds, and a disconnect should not
    // have to wait for it. Cancelling the context ends pingTest early.
    auto ping = m_options.ping(ctx, kTunnelTestAddress, kTunnelPingSeconds);
    if (!ping.err && ping.value) {
        logger::debug("ConnectPart2: ping check succeeded");
    } else {
        logger::debug("ConnectPart2: ping test fail", {{"err", ping.err}});
        failed = true;
    }
    finish();
}

void wireGuardManagement::Disconnect(AtomicSaseState* state)
{
    if (!m_smbManagement) {
        logger::error("Disconnect: the engine was made without its SMB manager");
        return;
    }
    stopPart2();
    std::unique_lock lock(m_engineMu, std::defer_lock);
    if (!lock.try_lock_for(m_options.part2StopWait)) {
        // Its undo is owed: the abandoned part runs it when its step ends,
        // or the next request before anything else.
        logger::warn("Disconnect: a step of the abandoned second part still holds the tunnel; its undo follows when it ends");
        state->Store(ssDisconnecting);
        m_owedUndo = true;
        // The step may have ended just now, after its part looked for an owed undo.
        if (!lock.try_lock()) return;
    }
    settleOwedUndo(state);
    // Asks for every undo step, because the bits really reached are known only to part 2. Each
    // step must therefore cope with work that was never done, as shutdownAdapter does with an
    // empty m_adapter.
    disconnectHelper(csMaxConfigured, state);
}

// Undoes the steps in cs, latest first: SMB, filters, both kinds of routes, then the adapter. An
// error is logged and the next step still runs, so one failure does not keep the rest in place.
// Callers hold m_engineMu. The state is left at ssDisconnecting; Connect and ConnectPart2 store
// ssDisconnected after a failed bring-up.
void wireGuardManagement::disconnectHelper(ConnectSteps cs, AtomicSaseState* state)
{
    connectStepsParser(cs);
    state->Store(ssDisconnecting);
    if (cs & csConfigureSMB) {
        logger::debug("disconnectHelper: restoreSMB");
        // Restoring needs no context of its own: the manager's task carries it out.
        if (Error err = m_smbManagement->RestoreSMBAsync(nullptr))
            logger::error("disconnectHelper: failed to restore smb", {{"error", err}});
    }
    if (cs & csConfigureWFP) {
        logger::debug("disconnectHelper: restoreWFP");
        if (Error err = m_firewallManagement.clearAllRules()) logger::error("disconnectHelper: failed to restore wfp", {{"error", err}});
    }
    if (cs & (csConfigureAllowedIPRoutes | csConfigureExceptionRoutes)) {
        logger::debug("disconnectHelper: restore allowed IP routes");
        auto removed = m_routeManager->disconnectRoutes();
        if (removed.err) logger::error("disconnectHelper: failed to restore all set routes IP routes", {{"error", removed.err}});
    }
    logger::debug("disconnectHelper: Printing routes table after removing routes");
    logRouteTable(kRouteTableDelay, "After Disconnect");
    if (cs & csConstructAdapter) {
        logger::debug("disconnectHelper: shutdownAdapter");
        shutdownAdapter();
    }
}

// An adapter of an earlier run (an agent killed or stopped while connected)
// would refuse the new one its name: it goes first, and the routes recorded
// on it go with its interface, so the route clearing below drops them.
void wireGuardManagement::removeStaleAdapter()
{
    // This run's own adapter, from a connect that was not torn down.
    if (m_adapter && m_adapter->Handle != 0) {
        shutdownAdapter();
        return;
    }
    // A single search without a wait: in the usual case nothing is there and the connect loses no
    // time.
    auto present = isAdapterStillPresent(0);
    if (present.err || !present.value) return;
    logger::warn("ConnectPart1: stale adapter exists from previous configuration");
    // This engine holds no handle to the leftover, so it is opened by name to get one that can be
    // closed.
    auto stale = m_wg.OpenAdapter(kAdapterName);
    if (stale.err) {
        logger::error("removeStaleAdapter: failed to open the stale adapter", {{"error", stale.err}});
        return;
    }
    if (Error err = m_wg.CloseAdapter(&stale.value))
        logger::error("removeStaleAdapter: failed to close the stale adapter", {{"error", err}});
    present = isAdapterStillPresent(defaultStaleAdapterRetries);
    if (present.err || present.value)
        logger::error("removeStaleAdapter: the stale adapter is still present", {{"luid", stale.value.LUID}});
    else
        logger::info("removeStaleAdapter: stale adapter removed", {{"luid", stale.value.LUID}});
}

// Uses the same call as the undo, so routes recorded by an earlier run go before new ones are
// added. A failure is logged and the connect goes on.
void wireGuardManagement::clearPreviousConfiguration()
{
    logger::debug("clearPreviousConfiguration: clearing previous route configuration");
    auto removed = m_routeManager->disconnectRoutes();
    if (removed.err)
        logger::error("clearPreviousConfiguration: failed to clear previous route configuration", {{"error", removed.err}});
    else
        logger::debug("clearPreviousConfiguration: cleared previous route configuration",
                      {{"deleted", removed.value.deleted}, {"failed", removed.value.failed}});
}

Error wireGuardManagement::configureExceptionRoutes()
{
    if (m_primaryLUID == 0) return Error::make("configureExceptionRoutes: primaryLUID not initialized");
    auto gateway = gatewayIPForInterface(m_primaryLUID);
    if (gateway.err) return Error::wrap("failed to get gateway IP for primary interface", gateway.err);
    std::vector<Route> routes;
    for (const std::string& entry : m_config.Routes) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            std::size_t space = entry.find(' ', start);
            fields.push_back(entry.substr(start, space - start));
            if (space == std::string::npos) break;
            start = space + 1;
        }
        if (fields.size() != 3) {
            logger::error("configureExceptionRoutes: can't handle this route", {{"route", entry}});
            continue;
        }
        routes.push_back({fields[0], fields[1], "250", gateway.value});
    }
    if (Error err = m_routeManager->applyRoutes(routes, m_primaryLUID))
        return Error::make("configureExceptionRoutes: failed to add routes: " + err.text(), err);
    return {};
}

Error wireGuardManagement::configureAllowedIpRoutes()
{
    std::vector<Route> routes;
    for (const std::string& text : m_config.AllowedIPs) {
        auto network = IPNet::parseCIDR(text);
        if (!network || network->IP.size() != 4) continue;
        char mask[16];
        std::snprintf(mask, sizeof mask, "%d.%d.%d.%d", network->Mask[0], network->Mask[1], network->Mask[2], network->Mask[3]);
        routes.push_back({ipv4(network->IP.data()), mask, "250", ""});
    }
    if (Error err = m_routeManager->applyRoutes(routes, m_adapter ? m_adapter->LUID : 0))
        return Error::make("configureAllowedIpRoutes: failed to add routes: " + err.text(), err);
    return {};
}

Error wireGuardManagement::configureDNS()
{
    // Servers and suffix are each optional; when both are empty nothing is changed and the step
    // counts as done.
    if (!m_config.DNS.empty()) {
        if (Error err = addDNSServer(m_config.DNS, kAdapterName)) {
            std::string joined;
            for (const auto& server : m_config.DNS) joined += (joined.empty() ? "" : ",") + server;
            return Error::make("configureDns: failed to add dns " + joined + ": " + err.text(), err);
        }
    }
    if (!m_config.DNSSuffix.empty()) {
        if (Error err = addDNSSuffix(m_config.DNSSuffix, kAdapterName))
            return Error::make("configureDns: failed to add dns suffix " + m_config.DNSSuffix + ": " + err.text(), err);
    }
    return {};
}

void wireGuardManagement::setNetConnectionProfileAsync(const std::string& alias)
{
    auto set = m_options.setNetConnectionProfile;
    background("setNetConnectionProfileAsync", [set, alias] {
        if (Error err = set(alias)) logger::warn("setNetConnectionProfileAsync: could not set ConnectionProfile", {{"err", err}});
    });
}

void wireGuardManagement::logRouteTable(std::chrono::milliseconds delay, const std::string& title)
{
    // Copied on the caller's thread, so a later setSleeper does not race with the running task.
    Sleeper sleep = m_sleep;
    background("logRouteTable", [sleep, delay, title] {
        sleep(delay);
        auto table = windowsapi::GetIpForwardTable2();
        if (table.err) {
            logger::warn("Failed to retrieve IP forwarding table", {{"err", table.err}});
            return;
        }
        logInterfaceList(title);
        std::map<std::uint32_t, std::string> names;
        auto list = windowsapi::GetAdapterAddresses();
        if (list.err) {
            logger::warn("createInterfaceIndexMap: Failed to get adapter addresses");
        } else {
            for (auto* a = list.value.first(); a; a = a->Next) {
                try {
                    // If the conversion throws on a malformed name, no map entry is made, and the
                    // route line falls back to the index, such as "if12".
                    names[a->IfIndex] = a->FriendlyName ? Utf16::toUtf8(a->FriendlyName) : "";
                } catch (const std::range_error&) {
                }
            }
        }
        auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d, const std::string& e) {
            return a + "  " + b + "  " + c + "  " + d + "  " + e;
        };
        std::string out = title + " | Routes List | " + line("Network Destination", "Netmask", "Gateway", "Interface", "Metric");
        for (const auto& row : table.value) {
            // The table lists both address families, while the columns below are built from IPv4
            // fields only.
            if (row.DestinationPrefix.Prefix.Family != windowsapi::AF_INET_WIN) continue;
            auto name = names.find(row.InterfaceIndex);
            out += " | " + line(ipv4(row.DestinationPrefix.Prefix.Ipv4.Addr), maskFromPrefix(row.DestinationPrefix.PrefixLength), ipv4(row.NextHop.Ipv4.Addr), name != names.end() ? name->second : "if" + std::to_string(row.InterfaceIndex), std::to_string(row.Metric));
        }
        logger::info(out);
    });
}

} // namespace kyv::agent::sase
