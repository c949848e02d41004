/*
 * Checks how a NetCfg client switches protocol bindings of adapters on and off. Enable only notes
 * a change, and Apply carries it out, provided the client holds the write lock. The client must be
 * created after COM is initialized and needs Initialize before it answers queries. One long test
 * takes these steps in order, reading the adapters back from NetState after each.
 */
#include "platform/net/NetCfg.h"
#include "platform/net/NetState.h"
#include "platform/system/Com.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kyv::platform;

namespace {

uint32_t add(const std::string& alias)
{
    NetInterface interface;
    interface.alias = alias;
    uint32_t index = 0;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { index = NetState::insertInterface(tx, interface); });
    return index;
}

// An index that is not found gives a default interface, so a wrong index shows up in the
// expectations and not as an exception.
NetInterface byIndex(uint32_t index)
{
    std::optional<NetInterface> found;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { found = NetState::interfaceByIndex(tx, index); });
    return found.value_or(NetInterface{});
}

// Ties COM to a scope, so it is uninitialized also when a failed assertion leaves the test early.
struct ComScope {
    ComScope() { Com::initialize(Com::Apartment::SingleThreaded); }
    ~ComScope() { Com::uninitialize(); }
};

} // namespace

TEST(NetCfg, BindingPathsChangeAdaptersOnlyWhenAppliedUnderTheWriteLock)
{
    SimRootGuard root;
    std::unique_ptr<NetCfg> netCfg;
    EXPECT_EQ(NetCfg::create(netCfg), NetCfg::kComNotInitialized);
    ComScope com;
    ASSERT_EQ(NetCfg::create(netCfg), NetCfg::kOk);
    const uint32_t ethernet = add("Ethernet");
    const uint32_t wifi = add("Wi-Fi");

    EXPECT_EQ(netCfg->QueryNetCfgClass(NetCfg::kNetTransportClass), NetCfg::kNotInitialized);
    ASSERT_EQ(netCfg->Initialize(), NetCfg::kOk);
    EXPECT_EQ(netCfg->Initialize(), NetCfg::kAlreadyInitialized);
    EXPECT_EQ(netCfg->QueryNetCfgClass("{4D36E972-E325-11CE-BFC1-08002BE10318}"), NetCfg::kInvalidArg) << "the adapters' class";
    std::vector<NetCfg::Component> components;
    ASSERT_EQ(netCfg->EnumComponents(NetCfg::kNetTransportClass, components), NetCfg::kOk);
    ASSERT_EQ(components.size(), 2u);
    EXPECT_EQ(components[0].id, "ms_tcpip");
    ASSERT_EQ(components[1].id, "ms_tcpip6");
    ASSERT_EQ(components[1].pathsBelow.size(), 2u);
    // Copied, because components is filled again further down. The first path belongs to Ethernet,
    // which was added first, and its token joins the component's id and the adapter's guid.
    const NetCfg::BindingPath path = components[1].pathsBelow[0];
    EXPECT_EQ(path.token, "ms_tcpip6->" + byIndex(ethernet).guid);

    ASSERT_EQ(netCfg->Enable(path, false), NetCfg::kOk);
    EXPECT_TRUE(byIndex(ethernet).ipv6Enabled) << "nothing changes before Apply";
    // The refused Apply keeps the change pending: the Apply under the lock below carries it out
    // without another Enable.
    EXPECT_EQ(netCfg->Apply(), NetCfg::kNoWriteLock);
    EXPECT_TRUE(byIndex(ethernet).ipv6Enabled);

    std::string holder;
    ASSERT_EQ(netCfg->AcquireWriteLock(0, "KYV Test", &holder), NetCfg::kOk);
    EXPECT_EQ(NetCfg::lockHolder(), "KYV Test");
    {
        // A second client waits out its limit and learns who holds the lock.
        std::unique_ptr<NetCfg> other;
        ASSERT_EQ(NetCfg::create(other), NetCfg::kOk);
        EXPECT_EQ(other->AcquireWriteLock(50, "Other", &holder), NetCfg::kFalse);
        EXPECT_EQ(holder, "KYV Test");
    }
    // The other client is gone by now, and its failed attempt has not disturbed the lock held
    // here.
    ASSERT_EQ(netCfg->Apply(), NetCfg::kOk);
    EXPECT_FALSE(byIndex(ethernet).ipv6Enabled);
    EXPECT_TRUE(byIndex(wifi).ipv6Enabled);
    ASSERT_EQ(netCfg->EnumComponents(NetCfg::kNetTransportClass, components), NetCfg::kOk);
    EXPECT_FALSE(components[1].pathsBelow[0].enabled);

    // Changes not applied go with Uninitialize.
    ASSERT_EQ(netCfg->Enable(components[1].pathsBelow[1], false), NetCfg::kOk);
    EXPECT_EQ(netCfg->Uninitialize(), NetCfg::kOk);
    EXPECT_EQ(netCfg->Uninitialize(), NetCfg::kNotInitialized);
    ASSERT_EQ(netCfg->Initialize(), NetCfg::kOk);
    // Succeeds without taking the lock again, so the lock outlasts Uninitialize. Nothing is
    // pending any more, and Wi-Fi keeps IPv6.
    EXPECT_EQ(netCfg->Apply(), NetCfg::kOk);
    EXPECT_TRUE(byIndex(wifi).ipv6Enabled);

    EXPECT_EQ(netCfg->ReleaseWriteLock(), NetCfg::kOk);
    EXPECT_EQ(NetCfg::lockHolder(), "");
    // Releasing the object releases a lock it still holds.
    ASSERT_EQ(netCfg->AcquireWriteLock(0, "KYV Test", &holder), NetCfg::kOk);
    netCfg.reset();
    EXPECT_EQ(NetCfg::lockHolder(), "");
}
