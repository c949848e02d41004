/*
 * Drives Services against the service manager of ServiceFixture: a service is created, started and
 * stopped through Services, and its state and start type are then read back directly from SCM.
 * Lookups of an absent program or service are checked too, where the installed check answers false
 * without an error while the start request fails.
 */
#include "support/ServiceFixture.h"

#include "agent/sys/Services.h"

using kyv::agent::sys::ServiceDetails;
using kyv::agent::sys::Services;

namespace {
// The empty subclass gives these tests a suite name of their own.
class AgentServices : public ServiceFixture {};
} // namespace

TEST_F(AgentServices, EnsureRunningThenStoppedWithManualStart)
{
    auto handle = create("KYV Test", commandLine("KYV Test"), SCM::kAutoStart);
    auto started = Services::EnsureServiceIsRunning({"KYV Test", false});
    ASSERT_FALSE(started.err) << started.err.text();
    // Waiting for the running state first makes the second request meet a service that already
    // runs; it must then answer true.
    waitFor(handle, SCM::kRunning);
    auto again = Services::EnsureServiceIsRunning({"KYV Test", false});
    EXPECT_TRUE(again.value);
    SCM::Status status;
    ASSERT_EQ(SCM::queryStatus(handle, status), 0u);
    EXPECT_EQ(status.currentState, SCM::kRunning);

    auto stopped = Services::EnsureServiceIsStopped({"KYV Test", true});
    EXPECT_FALSE(stopped) << stopped.text();
    SCM::Config config;
    std::size_t needed = 0;
    ASSERT_EQ(SCM::queryConfig(handle, 8192, config, needed), 0u);
    // The service was created with kAutoStart, so kDemandStart shows that the start type was
    // changed as well.
    EXPECT_EQ(config.startType, SCM::kDemandStart);
    ASSERT_EQ(SCM::queryStatus(handle, status), 0u);
    // The stop request may return before the service has ended, so a pending stop is accepted too.
    EXPECT_TRUE(status.currentState == SCM::kStopped || status.currentState == SCM::kStopPending);
    // Stopping a service that is already stopping or stopped is not an error.
    EXPECT_FALSE(Services::EnsureServiceIsStopped({"KYV Test", true}));
}

TEST_F(AgentServices, InstalledNeedsProgramAndService)
{
    create("KYV Test", commandLine("KYV Test"));
    EXPECT_TRUE(Services::IsServiceInstalled(kProgram, "KYV Test").value);
    auto noProgram = Services::IsServiceInstalled("C:\\Program Files\\KYV Connect\\missing.exe", "KYV Test");
    EXPECT_FALSE(noProgram.value);
    EXPECT_FALSE(noProgram.err);
    auto noService = Services::IsServiceInstalled(kProgram, "Nope");
    EXPECT_FALSE(noService.value);
    EXPECT_FALSE(noService.err);

    auto missing = Services::EnsureServiceIsRunning({"Nope", false});
    // Each layer puts its own name or message before the cause, and the whole chain is pinned
    // here.
    EXPECT_EQ(missing.err.text(), "EnsureServiceIsRunning: Failed to check if service is running isServiceRunning: Failed to open "
                                  "service Nope: The specified service does not exist as an installed service.");
}
