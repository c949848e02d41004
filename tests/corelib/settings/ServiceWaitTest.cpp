#include "SettingsFixture.h"

#include "corelib/ServiceWait.h"

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

class ServiceWaitTest : public SettingsTest { };

} // namespace

TEST_F(ServiceWaitTest, ASettingWrittenByAnotherProcessOrAWakeEndsAWaitWithoutDeadline)
{
    // A fallback pace no wait of this test can reach.
    ServiceWait wait(24h);
    ASSERT_TRUE(wait.watching());
    auto waited = std::async(std::launch::async, [&] { wait.waitUntil(ServiceWait::Clock::time_point::max()); });
    ASSERT_EQ(0, kyvsim({"reg", "set", kProductKey, "winCoreListPort", "5000"}));
    waited.get();

    // Each change ends one wait: the registration is renewed every time.
    waited = std::async(std::launch::async, [&] { wait.waitUntil(ServiceWait::Clock::time_point::max()); });
    ASSERT_EQ(0, kyvsim({"reg", "del", kProductKey, "winCoreListPort"}));
    waited.get();

    waited = std::async(std::launch::async, [&] { wait.waitUntil(ServiceWait::Clock::time_point::max()); });
    wait.wake();
    waited.get();
    EXPECT_TRUE(wait.watching());
}

TEST_F(ServiceWaitTest, WithoutTheKeyItReadsAtItsFallbackPace)
{
    ASSERT_EQ(Win32Error::kSuccess, Registry::deleteKey(kProductKey, Registry::View::Native64));
    ServiceWait wait(1ms);
    EXPECT_FALSE(wait.watching());
    // Ends at the pace, though no deadline is given.
    wait.waitUntil(ServiceWait::Clock::time_point::max());
}
