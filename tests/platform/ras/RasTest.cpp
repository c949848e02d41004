/*
 * Exercises the simulated Ras calls: the size protocol of the enumerations, the life of a
 * phonebook entry and its connection, scripted dials and the script parser. A dial reports its
 * steps to a notifier, which records them in a shared list under a mutex, and the tests wait on
 * that list. An entry needs its device to be added first, and a dial needs its entry. The kyvsim
 * tool sets the dial script from a separate process.
 */
#include "platform/host/WinPath.h"
#include "platform/ras/Ras.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using kyv::platform::Ras;
using kyv::platform::RasConnection;
using kyv::platform::RasDevice;
using kyv::platform::RasEntry;

namespace {

// What the dial's notifier saw, for the test that waits on it.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::pair<int, uint32_t>> g_seen;

void notifier(unsigned, int state, uint32_t error)
{
    std::lock_guard lock(g_mutex);
    g_seen.emplace_back(state, error);
    g_changed.notify_all();
}

// The count covers everything recorded since g_seen was last cleared, so a test that dials twice
// has to clear the list in between. False means that 30 seconds passed first.
bool waitForNotifications(size_t count)
{
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(30), [&] { return g_seen.size() >= count; });
}

RasEntry ikev2Entry()
{
    RasEntry entry;
    entry.phoneNumber = "gw1.example.net";
    entry.deviceName = "WAN Miniport (IKEv2)";
    entry.deviceType = "vpn";
    entry.type = 2;
    entry.vpnStrategy = 7;
    return entry;
}

} // namespace

class RasTest : public testing::Test {
protected:
    SimRootGuard m_root;
};

TEST_F(RasTest, TheEnumerationsFollowTheSizeProtocol)
{
    uint32_t bytes = 0;
    // Starts at a value no call should leave behind, so the 0 checked below must have been written
    // by the call.
    uint32_t count = 7;
    // Nothing to list: success with a count of 0.
    EXPECT_EQ(Ras::enumDevices(nullptr, bytes, count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Ras::enumConnections(nullptr, bytes, count), 0u);
    EXPECT_EQ(count, 0u);

    Ras::addDevice(RasDevice{"vpn", "WAN Miniport (IKEv2)"});
    Ras::addDevice(RasDevice{"vpn", "WAN Miniport (SSTP)"});
    bytes = 0;
    EXPECT_EQ(Ras::enumDevices(nullptr, bytes, count), Ras::kBufferTooSmall);
    EXPECT_EQ(count, 2u);
    // The call reports the space it needs through bytes: two devices take twice kDeviceInfoSize.
    EXPECT_EQ(bytes, 2 * Ras::kDeviceInfoSize);
    std::vector<RasDevice> devices;
    // One byte short is refused even with an output list. A separate variable keeps the full size
    // in bytes for the call that should succeed.
    uint32_t small = bytes - 1;
    EXPECT_EQ(Ras::enumDevices(&devices, small, count), Ras::kBufferTooSmall);
    EXPECT_EQ(Ras::enumDevices(&devices, bytes, count), 0u);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "WAN Miniport (IKEv2)");

    bytes = 0;
    EXPECT_EQ(Ras::getEntryProperties("", nullptr, bytes), Ras::kBufferTooSmall);
    EXPECT_EQ(bytes, Ras::kEntrySize);
    RasEntry entry;
    // bytes already holds the full entry size here, so the refusal comes from the missing entry
    // and not from the buffer.
    EXPECT_EQ(Ras::getEntryProperties("KYV Connection", &entry, bytes), Ras::kCannotFindPhonebookEntry);
    EXPECT_EQ(Ras::deleteEntry("KYV Connection"), Ras::kCannotFindPhonebookEntry);
    EXPECT_EQ(Ras::setEntryDialParams("KYV Connection"), Ras::kCannotFindPhonebookEntry);
    // A device the host lacks.
    RasEntry other = ikev2Entry();
    other.deviceName = "WAN Miniport (PPTP)";
    // Only the IKEv2 and SSTP devices were added above, so an entry that names the PPTP one is
    // refused.
    EXPECT_EQ(Ras::setEntryProperties("KYV Connection", other), 1150u);

    EXPECT_EQ(Ras::setEntryProperties("KYV Connection", ikev2Entry()), 0u);
    EXPECT_EQ(Ras::getEntryProperties("KYV Connection", &entry, bytes), 0u);
    EXPECT_EQ(entry.phoneNumber, "gw1.example.net");
    EXPECT_EQ(Ras::setEntryDialParams("KYV Connection"), 0u);
    const uint64_t handle = Ras::addConnection("KYV Connection", "100.64.0.2");
    bytes = 0;
    EXPECT_EQ(Ras::enumConnections(nullptr, bytes, count), Ras::kBufferTooSmall);
    EXPECT_EQ(count, 1u);
    std::vector<RasConnection> connections;
    EXPECT_EQ(Ras::enumConnections(&connections, bytes, count), 0u);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].handle, handle);
    // addConnection was given just the entry's name and an address, so the device name must come
    // from the stored entry.
    EXPECT_EQ(connections[0].deviceName, "WAN Miniport (IKEv2)");
    EXPECT_EQ(Ras::hangUp(handle), 0u);
    int state = 0;
    // Hanging up retires the handle: a status query and a second hang-up both find it invalid.
    EXPECT_EQ(Ras::getConnectStatus(handle, state), Ras::kInvalidHandle);
    EXPECT_EQ(Ras::hangUp(handle), Ras::kInvalidHandle);
}

TEST_F(RasTest, ADialRunsItsScriptAndASecondDialIsRefused)
{
    Ras::addDevice(RasDevice{"vpn", "WAN Miniport (IKEv2)"});
    uint64_t handle = 0;
    EXPECT_EQ(Ras::dial("KYV Connection", notifier, handle), Ras::kCannotFindPhonebookEntry);
    ASSERT_EQ(Ras::setEntryProperties("KYV Connection", ikev2Entry()), 0u);
    // A dial that stalls keeps its connection, so the second dial meets it
    // whatever the machine's load.
    ASSERT_EQ(runKyvsim({"ras", "script", "3 0 1, stall"}), "");
    ASSERT_EQ(Ras::dial("KYV Connection", notifier, handle), 0u);
    uint64_t second = 0;
    EXPECT_EQ(Ras::dial("KYV Connection", notifier, second), Ras::kDialAlreadyInProgress);
    ASSERT_TRUE(waitForNotifications(1));
    EXPECT_EQ(Ras::hangUp(handle), 0u);

    // Each numeric step is state, error and delay in milliseconds, so 5 0 1 reports state 5
    // without error after 1 ms. The three numeric steps give the three pairs expected below.
    ASSERT_EQ(runKyvsim({"ras", "script", "3 0 1, 5 0 1, 8192 0 1, drop 1", "100.64.0.9"}), "");
    Ras::setStatistics(Ras::Statistics{1234, 5678});
    // Created before the dial, because the scripted drop may come before the test gets round to
    // waiting for it.
    Ras::DisconnectionEvent disconnected;
    {
        std::lock_guard lock(g_mutex);
        // Without this the stalled dial's notification would still count, so the wait for three
        // could end one step early and the comparison would see an extra pair.
        g_seen.clear();
    }
    ASSERT_EQ(Ras::dial("KYV Connection", notifier, handle), 0u);
    ASSERT_TRUE(waitForNotifications(3));
    {
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(g_seen, (std::vector<std::pair<int, uint32_t>>{{3, 0}, {5, 0}, {Ras::kStateConnected, 0}}));
    }
    // The scripted drop ends the connection from the far side.
    EXPECT_TRUE(disconnected.wait(std::chrono::seconds(30)));
    int state = 0;
    EXPECT_EQ(Ras::getConnectStatus(handle, state), Ras::kInvalidHandle);
    EXPECT_EQ(runKyvsim({"adapter", "list"}).find("KYV Connection"), std::string::npos);
    // The first wait used up the signal, so one drop is reported once.
    EXPECT_FALSE(disconnected.wait(std::chrono::milliseconds(0)));
}

TEST_F(RasTest, TheScriptTextIsParsedOrRefused)
{
    auto steps = Ras::parseScript("3 0 10, 5 13801 20, stall");
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), 3u);
    EXPECT_EQ((*steps)[1].state, 5);
    EXPECT_EQ((*steps)[1].error, 13801u);
    EXPECT_EQ((*steps)[1].delayMs, 20u);
    EXPECT_EQ((*steps)[2].kind, Ras::Step::Kind::Stall);
    // In turn: a missing delay, a state that is no number, a drop without its number, a fourth
    // field, and a step after a stall, which has to come last.
    for (const char* bad : {"3 0", "x 0 1", "drop", "3 0 1 9", "stall, 5"})
        EXPECT_FALSE(Ras::parseScript(bad)) << bad;
}
