/*
 * Checks registry change notifications: a registration on an open key signals an event when a
 * matching change is made, and a wait on that event takes the signal. The changes come from
 * kyvsim, so they reach the test from another process. Each registration covers one signal, so the
 * tests register again before every change they expect to see. The fixture creates the keys, opens
 * the watched one for reading and creates the event.
 */
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/host/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryChangeNotify.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

using kyv::platform::Registry;
using kyv::platform::RegistryChangeNotify;
using kyv::platform::Win32Error;

namespace {

constexpr const char* kWatched = "HKLM\\SOFTWARE\\Test\\Watched";
constexpr const char* kSubkey = "HKLM\\SOFTWARE\\Test\\Watched\\Inner";
constexpr const char* kSibling = "HKLM\\SOFTWARE\\Test\\Sibling";
// Long enough that a wait which ends on it would show as a time-out, never
// as the answer a case expects.
constexpr uint32_t kLongWaitMs = 20000;

// m_root comes first among the members, so the simulated root is set up before the key and the
// event and is removed after them.
class RegistryChangeNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The keys exist before any registration, so creating them cannot be taken for a change
        // under test.
        for (const char* key : {kWatched, kSubkey, kSibling})
            ASSERT_EQ(Win32Error::kSuccess, Registry::createKey(key, Registry::View::Native64));
        ASSERT_EQ(Win32Error::kSuccess, Registry::openKey(Registry::Root::LocalMachine, "SOFTWARE\\Test\\Watched", Registry::View::Native64, Registry::Access::Read, m_key));
        ASSERT_TRUE(m_notify.createEvent());
    }

    SimRootGuard m_root;
    Registry::Key m_key;
    RegistryChangeNotify m_notify;
};

} // namespace

TEST_F(RegistryChangeNotifyTest, AWriteByAnotherProcessWakesAWaitingCall)
{
    // Registered before the write starts. The waiting thread may begin later than the write, as
    // the signal stays until a wait takes it.
    ASSERT_EQ(Win32Error::kSuccess, m_notify.notifyChangeKeyValue(m_key, false, RegistryChangeNotify::kChangeLastSet));
    auto waited = std::async(std::launch::async, [this] { return m_notify.wait(RegistryChangeNotify::kInfinite); });
    runKyvsim({"reg", "set", kWatched, "winCoreListPort", "5000"});
    EXPECT_EQ(RegistryChangeNotify::kWaitObject0, waited.get());
    // One signal per registration: the next change needs a new one.
    runKyvsim({"reg", "set", kWatched, "winCoreListPort", "5001"});
    EXPECT_EQ(RegistryChangeNotify::kWaitTimeout, m_notify.wait(0));
    ASSERT_EQ(Win32Error::kSuccess, m_notify.notifyChangeKeyValue(m_key, false, RegistryChangeNotify::kChangeLastSet));
    // The write of 5001 fell between two registrations, and the new one does not report it
    // afterwards.
    EXPECT_EQ(RegistryChangeNotify::kWaitTimeout, m_notify.wait(0));
    // Deleting a value counts as a change of values too, so kChangeLastSet covers it.
    runKyvsim({"reg", "del", kWatched, "winCoreListPort"});
    EXPECT_EQ(RegistryChangeNotify::kWaitObject0, m_notify.wait(kLongWaitMs));
}

TEST_F(RegistryChangeNotifyTest, SignalsOnlyTheChangesItWatches)
{
    // The subtree flag and the filter go into the registration, change holds the kyvsim reg
    // arguments, and signals tells whether the wait should succeed. A set with a key alone creates
    // that key.
    struct Case {
        const char* what;
        bool subtree;
        uint32_t filter;
        std::vector<std::string> change;
        bool signals;
    };
    // The order matters, as the cases share one registry: Inner is deleted only after the two
    // cases that write to it. The last case makes WatchedTwin, whose path begins with the watched
    // path without lying under it, so a bare prefix comparison would signal wrongly.
    const std::vector<Case> cases = {
        {"value of the key", false, RegistryChangeNotify::kChangeLastSet, {"set", kWatched, "a", "1"}, true},
        {"value of a sibling", true, RegistryChangeNotify::kChangeLastSet | RegistryChangeNotify::kChangeName, {"set", kSibling, "a", "1"}, false},
        {"value of a subkey, key only", false, RegistryChangeNotify::kChangeLastSet, {"set", kSubkey, "a", "1"}, false},
        {"value of a subkey, subtree", true, RegistryChangeNotify::kChangeLastSet, {"set", kSubkey, "a", "1"}, true},
        {"new subkey, names", false, RegistryChangeNotify::kChangeName, {"set", std::string(kWatched) + "\\New"}, true},
        {"new subkey, values only", false, RegistryChangeNotify::kChangeLastSet, {"set", std::string(kWatched) + "\\Other"}, false},
        {"deleted subkey, names", false, RegistryChangeNotify::kChangeName, {"del", kSubkey}, true},
        {"new key of a similar name", true, RegistryChangeNotify::kChangeLastSet | RegistryChangeNotify::kChangeName, {"set", std::string(kWatched) + "Twin", "a", "1"}, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Win32Error::kSuccess, m_notify.notifyChangeKeyValue(m_key, c.subtree, c.filter)) << c.what;
        std::vector<std::string> command = {"reg"};
        command.insert(command.end(), c.change.begin(), c.change.end());
        runKyvsim(command);
        // A change that signals is seen at once; one that does not leaves the
        // wait to its time-out.
        EXPECT_EQ(c.signals ? RegistryChangeNotify::kWaitObject0 : RegistryChangeNotify::kWaitTimeout,
                  m_notify.wait(c.signals ? kLongWaitMs : 0))
            << c.what;
        // A case that gave no signal leaves its registration pending. The sibling case, for
        // example, watches the whole subtree, and would answer the write to Inner in the next
        // case, which expects silence. Closing the event ends that registration.
        m_notify.closeEvent();
        ASSERT_TRUE(m_notify.createEvent());
    }
}

TEST_F(RegistryChangeNotifyTest, TheEventAndTheCallAnswerAsOnWindows)
{
    EXPECT_EQ(RegistryChangeNotify::kWaitTimeout, m_notify.wait(1));
    // SetEvent from another thread ends a wait that has no registration.
    auto waited = std::async(std::launch::async, [this] { return m_notify.wait(RegistryChangeNotify::kInfinite); });
    EXPECT_TRUE(m_notify.setEvent());
    EXPECT_EQ(RegistryChangeNotify::kWaitObject0, waited.get());
    // Auto-reset: the wait took the signal.
    EXPECT_EQ(RegistryChangeNotify::kWaitTimeout, m_notify.wait(0));

    EXPECT_EQ(Win32Error::kInvalidParameter, m_notify.notifyChangeKeyValue(m_key, false, 0));
    EXPECT_EQ(Win32Error::kInvalidParameter, m_notify.notifyChangeKeyValue(m_key, false, 0x20));
    // Watching needs read access: the fixture's key, opened for Read, is accepted, while this one
    // for the same path is refused.
    Registry::Key writeOnly;
    ASSERT_EQ(Win32Error::kSuccess, Registry::openKey(Registry::Root::LocalMachine, "SOFTWARE\\Test\\Watched", Registry::View::Native64, Registry::Access::Write, writeOnly));
    EXPECT_EQ(Win32Error::kAccessDenied,
              m_notify.notifyChangeKeyValue(writeOnly, false, RegistryChangeNotify::kChangeLastSet));
    // A copy is closed because m_key is needed once more below, where the missing event must be
    // the reason for the refusal.
    Registry::Key closed = m_key;
    closed.close();
    EXPECT_EQ(Win32Error::kInvalidHandle, m_notify.notifyChangeKeyValue(closed, false, RegistryChangeNotify::kChangeLastSet));

    // Comes last, since the steps above need the event. Without it registering, waiting and
    // setting all fail, and the wait reports failure rather than a time-out.
    m_notify.closeEvent();
    EXPECT_EQ(Win32Error::kInvalidParameter,
              m_notify.notifyChangeKeyValue(m_key, false, RegistryChangeNotify::kChangeLastSet));
    EXPECT_EQ(RegistryChangeNotify::kWaitFailed, m_notify.wait(0));
    EXPECT_FALSE(m_notify.setEvent());
}
