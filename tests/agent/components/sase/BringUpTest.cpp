/*
 * Connects and disconnects the tunnel engine on a simulated host and checks that each ending, good
 * or bad, leaves adapters, routes, stored routes and filters as they were. Connect returns after
 * the first part of the bring-up, and a second part goes on in the background, so tests call
 * waitForPart2() before they read its outcome. Failures come from fault switches, from numbered
 * ping answers, from a killed helper process or from a filter transaction held by another session.
 * The engine's callbacks write into the fixture, so an engine must not outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <functional>

#include "SaseFixture.h"
#include "TunnelHost.h"
#include "agent/components/sase/WireGuardManagement.h"
#include "agent/db/DB.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/kelbrin/windowsapi/Fwpuclnt.h"
#include "agent/sys/Commands.h"
#include "platform/devices/DeviceTree.h"
#include "platform/filtering/FilterStore.h"
#include "platform/sim/dll/SystemLibraryFaults.h"
#include "platform/sim/filtering/FilterEngineFaults.h"
#include "support/HelperProcess.h"

#include <iostream>

using namespace kyv::agent;
using namespace kyv::agent::sase;
using kyv::platform::FilterEngineFaults;
using kyv::platform::FilterOperation;
using kyv::platform::NetState;
using kyv::platform::SystemLibraryFaults;
using kyv::platform::WireGuardFaults;

namespace {

// The \n sequences sit in raw strings, so they reach the parser as JSON escapes and not as line
// breaks. Some entries are malformed on purpose of the test: "not-a-network" among the allowed
// networks, and routes with two and four fields next to one with the accepted three.
const std::string kDocument =
    R"({"wireguard":"[Interface]\nPrivateKey=yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress=10.66.0.2\n[Peer]\n)"
    R"(PublicKey=HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\nAllowedIPs=10.66.0.0/24, not-a-network, 192.168.7.0/24",)"
    R"("routes":["198.19.20.0 255.255.255.0 x","198.19.21.0 255.255.255.0","198.19.22.0 255.255.255.0 y z"],)"
    R"("dns":["198.18.5.1","198.18.5.2"],"dnsSuffix":"corp.example",)"
    R"("connection":{"connect":["198.18.9.1"]},"ports":["51820"]})";

// A parse error is reported but doesn't end the test, because an EXPECT lets the function go on
// and return the value.
wireGuardConfig document()
{
    auto config = wireguardfileToConfig(kDocument);
    EXPECT_FALSE(config.err) << config.err.text();
    return config.value;
}

// Counts routes and not keys, since one key can hold an encoded list of several. A database that
// can't be opened counts as holding none.
size_t storedRoutes()
{
    auto db = db::DB::GetDB(globalconsts::kRouteDb);
    if (db.err) return 0;
    size_t n = 0;
    auto keys = db.value->GetBucketKeys(routeDb::bucketKey);
    for (const auto& key : keys.value) {
        auto routes = decodeRoutes(db.value->GetBucketKeyValue(routeDb::bucketKey, key).value);
        n += routes.value.size();
    }
    db.value->TeardownDB();
    return n;
}

class BringUpTest : public SaseFixture {
protected:
    void SetUp() override
    {
        SaseFixture::SetUp();
        lan = tunnelhost::physical("Ethernet", 25, "198.18.1");
        // Taken after the physical interface is added, so the routes that come with that interface
        // belong to the baseline.
        routesBefore = tunnelhost::routes().size();
    }

    // Builds an engine whose outside effects the test can steer or watch. The answers callback
    // gets the running number of the tunnel ping, starting at 1, so a test can let the first part
    // pass and fail the second. The number keeps rising across connects until a test resets it.
    std::unique_ptr<wireGuardManagement> engine(std::function<bool(int tunnelPing, const ContextPtr&)> answers,
                                                std::function<void(wireGuardManagementOptions&)> tweak = {})
    {
        wireGuardManagementOptions options;
        options.ping = [this, answers](const ContextPtr& c, const std::string& address, int) -> Result<bool> {
            // Only the tunnel's test address counts and reaches the callback; pings to other
            // addresses fail without using up a number.
            if (address != kTunnelTestAddress) return {false, Error::make("no gateway here")};
            bool up = answers(++tunnelPings, c);
            return {up, up ? Error() : Error::make("context deadline exceeded")};
        };
        options.setNetConnectionProfile = [this](const std::string& alias) {
            profiles.push_back(alias);
            return Error();
        };
        // The stand-in's SMB commands, with their texts seen by the test.
        options.smbRunner = [this](const ContextPtr& c, const std::vector<std::string>& args) {
            // The command runs before it is recorded, so a test woken by the notification finds
            // its effect already in place.
            auto out = sys::Commands::RunCommandContext(c, args);
            std::lock_guard lock(smbMu);
            smbCommands.push_back(args.back());
            smbCv.notify_all();
            return out;
        };
        // Runs last, so a test can override the defaults set above, but before the engine is built
        // from the options.
        if (tweak) tweak(options);
        auto made = std::make_unique<wireGuardManagement>(ctx, options);
        made->setSleeper(recorder());
        return made;
    }

    // Holds only after the undo has finished. After a failed or abandoned second part, call
    // waitForPart2() first.
    void expectHostAsBefore()
    {
        EXPECT_FALSE(tunnelhost::interface(kAdapterName));
        EXPECT_TRUE(WireGuardFaults::adapters().empty());
        EXPECT_EQ(tunnelhost::routes().size(), routesBefore);
        EXPECT_EQ(storedRoutes(), 0u);
        EXPECT_EQ(tunnelhost::filterCount(), 0u);
    }

    ContextPtr ctx = Context::withCancel(Context::background()).first;
    kyv::platform::NetInterface lan;
    size_t routesBefore = 0;
    std::atomic<int> tunnelPings{0};
    std::vector<std::string> profiles;
    std::mutex smbMu;
    std::condition_variable smbCv;
    std::vector<std::string> smbCommands;
    AtomicSaseState state;
};

} // namespace

TEST_F(BringUpTest, ConnectsWithEveryStepAndDisconnectUndoesThem)
{
    // Both settings start switched on, so the checks at the end can tell whether the disconnect
    // restored them.
    NetState::setSmbMultichannel(true);
    NetState::setSmbServerMultichannel(true);
    auto wg = engine([](int, const ContextPtr&) { return true; });
    ASSERT_FALSE(wg->Connect(ctx, document(), &state));
    wg->waitForPart2();
    EXPECT_EQ(state.Load(), ssConnected);

    auto tunnel = tunnelhost::interface(kAdapterName);
    ASSERT_TRUE(tunnel);
    ASSERT_EQ(tunnel->dnsServers.size(), 2u);
    EXPECT_EQ(tunnel->dnsServers[1].address, "198.18.5.2");
    EXPECT_EQ(tunnel->dnsSuffix, "corp.example");
    EXPECT_EQ(tunnelhost::filterCount(), 8u);
    // The exception route must leave through the physical interface and its gateway, while the
    // allowed network further down must go through the tunnel.
    auto exception = tunnelhost::route("198.19.20.0", 24);
    ASSERT_TRUE(exception);
    EXPECT_EQ(exception->ifIndex, lan.index);
    EXPECT_EQ(exception->nextHop, "198.18.1.1");
    EXPECT_FALSE(tunnelhost::route("198.19.21.0", 24)) << "three fields only";
    EXPECT_FALSE(tunnelhost::route("198.19.22.0", 24)) << "three fields only";
    auto allowed = tunnelhost::route("192.168.7.0", 24);
    // The lambda runs only when the assertion fails; it then gathers the log lines that mention
    // routes, and "oute" matches both "Route" and "route".
    ASSERT_TRUE(allowed) << [&] {
        std::string all;
        for (const auto& line : log.lines())
            if (line.find("oute") != std::string::npos) all += line;
        return all;
    }();
    EXPECT_EQ(allowed->ifIndex, tunnel->index);
    // Matches the usable networks of the document: two allowed networks and one exception route.
    EXPECT_EQ(storedRoutes(), 3u);
    // The profile callback runs as a background task and its list has no lock, so the list is read
    // only after these tasks have ended.
    wg->waitForBackgroundTasks();
    EXPECT_EQ(profiles, std::vector<std::string>{kAdapterName});

    wg->Disconnect(&state);
    // Disconnect leaves the state at ssDisconnecting even though its undo is complete; it doesn't
    // move on to ssDisconnected by itself.
    EXPECT_EQ(state.Load(), ssDisconnecting);
    expectHostAsBefore();
    EXPECT_EQ(log.count("msg=\"connectStepsParser: configured DNS, configured SMB, configured WFP, configured AllowedIP routes, "
                        "configured Exception routes, constructed adapter\""),
              1);
    {
        // Coalesced or not, the last change puts the settings back.
        std::unique_lock lock(smbMu);
        // The restoring command may still be on its way when Disconnect returns. The predicate is
        // tested under the lock before each wait, so a command recorded earlier isn't missed.
        ASSERT_TRUE(smbCv.wait_for(lock, std::chrono::minutes(2), [&] {
            return !smbCommands.empty() && smbCommands.back() == "Set-SmbServerConfiguration -EnableMultiChannel $true -Force";
        }));
    }
    EXPECT_TRUE(NetState::smbMultichannel());
    EXPECT_TRUE(NetState::smbServerMultichannel());
}

TEST_F(BringUpTest, AFailedStepUndoesExactlyTheStepsReached)
{
    // Each case names a fault, the part of the bring-up it hits and the steps the undo must
    // report. The failing step itself is not in the list: a DNS fault leaves out "configured DNS".
    // SMB is absent from the filters case as well, since it is reached only after the filters.
    struct Case {
        const char* step;
        std::function<void()> arm;
        int failingPing; // 0: none
        bool inPart2;
        const char* steps;
    } cases[] = {
        {"adapter creation", [] { WireGuardFaults::set("create", 5); }, 0, false, "configured Exception routes"},
        {"configuration", [] { WireGuardFaults::set("set-config", 87); }, 0, false, "configured Exception routes, constructed adapter"},
        {"address", [] { SystemLibraryFaults::fail("CreateUnicastIpAddressEntry", 5); }, 0, false,
         "configured Exception routes, constructed adapter"},
        {"part-1 ping", [] {}, 1, false, "configured AllowedIP routes, configured Exception routes, constructed adapter"},
        {"DNS", [] { SystemLibraryFaults::fail("SetInterfaceDnsSettings", 5); }, 0, true,
         "configured AllowedIP routes, configured Exception routes, constructed adapter"},
        {"filters", [] { FilterEngineFaults::set(FilterOperation::Add, nullptr, 5); }, 0, true,
         "configured DNS, configured AllowedIP routes, configured Exception routes, constructed adapter"},
        {"part-2 ping", [] {}, 2, true,
         "configured DNS, configured SMB, configured WFP, configured AllowedIP routes, configured Exception routes, constructed adapter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        log.clear();
        // Without this reset the ping numbers would run on from the case before, and failingPing
        // would match the wrong ping.
        tunnelPings = 0;
        c.arm();
        {
            // With failingPing 2, ping 1 succeeds and the first part passes, then ping 2 fails the
            // second part. With 0 no ping fails, because the numbers start at 1.
            auto wg = engine([&](int n, const ContextPtr&) { return n != c.failingPing; });
            Error err = wg->Connect(ctx, document(), &state);
            // A fault in the second part can't show in Connect's result, which has been returned
            // by then; it shows only in the final state and the log.
            EXPECT_EQ(static_cast<bool>(err), !c.inPart2) << err.text();
            if (err) {
                // Compares only the start of the text, because the reason that follows differs
                // from case to case.
                EXPECT_EQ(err.text().rfind("Connect: failed part1 PerformConnectPart1: failed to connect, not trying additional interfaces: ", 0), 0u)
                    << err.text();
            }
            wg->waitForPart2();
            EXPECT_EQ(state.Load(), ssDisconnected);
            EXPECT_EQ(log.count("msg=\"connectStepsParser: " + std::string(c.steps) + "\""), 1) << c.steps;
            // The faults are cleared before the host is inspected, so they can disturb neither
            // these checks nor the next case.
            WireGuardFaults::clear();
            SystemLibraryFaults::clear();
            FilterEngineFaults::clear();
            expectHostAsBefore();
        }
    }
}

TEST_F(BringUpTest, ADisconnectStopsTheSecondPartBeforeUndoing)
{
    // Declared before the engine, so it is destroyed after it; the ping callback refers to it.
    std::atomic<bool> pinging{false};
    auto wg = engine([&](int n, const ContextPtr& c) {
        if (n == 1) return true;
        // The second part's ping: it lasts until the disconnect stops it.
        pinging = true;
        pinging.notify_all();
        // Blocks until the context handed to the ping is cancelled, so the test gets past this
        // point only if the disconnect cancels that context.
        c->wait();
        return false;
    });
    ASSERT_FALSE(wg->Connect(ctx, document(), &state));
    // Returns once the flag is true, even if it was set earlier. The disconnect below therefore
    // always meets a second part that is inside its ping.
    pinging.wait(false);
    EXPECT_EQ(state.Load(), ssConnecting);
    wg->Disconnect(&state);
    wg->waitForPart2();
    EXPECT_EQ(state.Load(), ssDisconnecting) << "the stopped second part leaves the final state to the disconnect";
    EXPECT_EQ(log.count("ConnectPart2: error occurred; now calling disconnectHelper"), 0);
    expectHostAsBefore();
}

// An agent run of its own (HelperProcess) that connects and then only
// waits, to be killed while connected.
TEST(BringUpHelper, DISABLED_ConnectAndWait)
{
    wireGuardManagementOptions options;
    options.ping = [](const ContextPtr&, const std::string& address, int) -> Result<bool> {
        return {address == kTunnelTestAddress, {}};
    };
    options.setNetConnectionProfile = [](const std::string&) { return Error(); };
    wireGuardManagement wg(Context::background(), options);
    wg.setSleeper([](std::chrono::milliseconds) {});
    AtomicSaseState state;
    std::string line;
    // Each input line asks for one connect and gets one line in reply; the loop ends when the
    // input closes. std::endl flushes, without which the reply could stay in the buffer while the
    // parent waits for it.
    while (std::getline(std::cin, line)) {
        Error err = wg.Connect(Context::background(), document(), &state);
        wg.waitForPart2();
        std::cout << "reply " << (err ? err.text() : state.Load() == ssConnected ? "connected"
                                                                                 : "not connected")
                  << std::endl;
    }
}

// The adapter, device entry and routes of a run killed while connected are
// removed by the next run's bring-up, which then connects.
TEST_F(BringUpTest, TheAdapterOfAKilledRunIsRemovedAndTheNextConnectGoesOn)
{
    {
        HelperProcess earlier("BringUpHelper.DISABLED_ConnectAndWait");
        ASSERT_EQ(earlier.send("connect"), "connected");
        // Killed without a disconnect, so none of the undo steps run in that process.
        earlier.kill();
    }
    const auto stale = tunnelhost::interface(kAdapterName);
    // These checks prove that something was really left behind; on a clean host the rest of the
    // test would show nothing.
    ASSERT_TRUE(stale);
    ASSERT_TRUE(tunnelhost::route("192.168.7.0", 24));
    ASSERT_GT(storedRoutes(), 0u);

    auto wg = engine([](int, const ContextPtr&) { return true; });
    Error err = wg->Connect(ctx, document(), &state);
    ASSERT_FALSE(err) << err.text();
    wg->waitForPart2();
    EXPECT_EQ(state.Load(), ssConnected);
    EXPECT_EQ(log.count("removeStaleAdapter: stale adapter removed"), 1);
    auto tunnel = tunnelhost::interface(kAdapterName);
    ASSERT_TRUE(tunnel);
    // A different LUID shows that a new adapter was created and the old one not taken over; the
    // count of one below shows that the old one is gone.
    EXPECT_NE(tunnel->luid, stale->luid);
    EXPECT_EQ(WireGuardFaults::adapters().size(), 1u);

    wg->Disconnect(&state);
    EXPECT_EQ(state.Load(), ssDisconnecting);
    // The baseline dates from before the helper ran, so this also proves that the killed run's
    // routes were removed.
    expectHostAsBefore();
}

// Another filtering session that holds its write transaction (another
// program's, never ending) fails the filter step once its bound has passed:
// part 2 is undone and the engine is free for the next request.
TEST_F(BringUpTest, AFilterTransactionHeldElsewhereFailsTheStepAtItsBound)
{
    windowsapi::FwpmSession0 session{};
    windowsapi::Handle other = nullptr;
    ASSERT_FALSE(windowsapi::FwpmEngineOpen0(nullptr, windowsapi::RPC_C_AUTHN_WINNT, nullptr, &session, other));
    // The transaction stays open until the abort below, and meanwhile the engine's filter step
    // can't begin its own.
    ASSERT_FALSE(windowsapi::FwpmTransactionBegin0(other, 0));

    auto wg = engine([](int, const ContextPtr&) { return true; },
                     [](wireGuardManagementOptions& options) { options.filterTransactionWait = std::chrono::milliseconds(50); });
    ASSERT_FALSE(wg->Connect(ctx, document(), &state));
    // Waiting on another thread gives the test a limit of its own: a step that ignores its bound
    // ends in a failed check after 30 seconds instead of a hang.
    auto part2 = std::async(std::launch::async, [&] { wg->waitForPart2(); });
    const bool ended = part2.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The transaction is released before the result is asserted. A failed ASSERT leaves the
    // function at once, and the future's destructor would then block on a step that still waits
    // for this session.
    windowsapi::FwpmTransactionAbort0(other);
    windowsapi::FwpmEngineClose0(other);
    part2.wait();
    ASSERT_TRUE(ended) << "the filter step waited past its bound";
    EXPECT_EQ(log.count("ConnectPart2: failed to configure wfp"), 1);
    EXPECT_EQ(state.Load(), ssDisconnected);
    expectHostAsBefore();

    // The next request finds the engine free.
    ASSERT_FALSE(wg->Connect(ctx, document(), &state));
    wg->waitForPart2();
    EXPECT_EQ(state.Load(), ssConnected);
    wg->Disconnect(&state);
    expectHostAsBefore();
}

// A disconnect whose second part is stuck in a step (here the filter step
// waiting for another session's transaction) returns at its bound; the step's
// part runs the undo once the step ends, and the engine serves the next request.
TEST_F(BringUpTest, ADisconnectAbandonsAStuckSecondPartAtItsBound)
{
    windowsapi::FwpmSession0 session{};
    windowsapi::Handle other = nullptr;
    ASSERT_FALSE(windowsapi::FwpmEngineOpen0(nullptr, windowsapi::RPC_C_AUTHN_WINNT, nullptr, &session, other));
    ASSERT_FALSE(windowsapi::FwpmTransactionBegin0(other, 0));

    auto wg = engine([](int, const ContextPtr&) { return true; }, [](wireGuardManagementOptions& options) {
        // The two bounds are far apart: the disconnect gives up after 50 milliseconds, while the
        // filter step would wait ten minutes. The step is therefore sure to be still stuck when
        // the disconnect's bound passes.
        options.part2StopWait = std::chrono::milliseconds(50);
        options.filterTransactionWait = std::chrono::minutes(10); });
    ASSERT_FALSE(wg->Connect(ctx, document(), &state));
    // The disconnect must not start before the filter step is reached, or it could stop the second
    // part earlier and nothing would be abandoned.
    ASSERT_TRUE(log.waitFor("ConnectPart2: configure wfp", 1, std::chrono::seconds(30)));
    auto disconnect = std::async(std::launch::async, [&] { wg->Disconnect(&state); });
    const bool returned = disconnect.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Read while the step is still stuck, before the transaction is released.
    EXPECT_EQ(state.Load(), ssDisconnecting);
    // The other session ends; the stuck step goes on and its part undoes the connect.
    windowsapi::FwpmTransactionAbort0(other);
    windowsapi::FwpmEngineClose0(other);
    disconnect.wait();
    ASSERT_TRUE(returned) << "the disconnect waited for the stuck step";
    EXPECT_EQ(log.count("Disconnect: the second part of the bring-up did not stop in time; it is abandoned"), 1);
    // The undo now runs in the abandoned part and not in Disconnect, so the host may be checked
    // only after that part has ended.
    wg->waitForPart2();
    EXPECT_EQ(log.count("Disconnect: the abandoned second part has ended; undoing the connect now"), 1);
    expectHostAsBefore();

    // The same engine connects again, which shows that the abandoned part left nothing behind that
    // blocks a new request.
    ASSERT_FALSE(wg->Connect(ctx, document(), &state));
    wg->waitForPart2();
    EXPECT_EQ(state.Load(), ssConnected);
    wg->Disconnect(&state);
    expectHostAsBefore();
}
