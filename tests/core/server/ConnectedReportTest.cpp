#include "support/DeathTestRoot.h"

#include "core/server/CommandSender.h"
#include "core/server/VTServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The tunnel's Connected report reaches the server through the connection's
// queue, possibly well after the front ends saw state 2 and the user
// stopped. Reports what failed on standard error and ends with 1 then.
[[noreturn]] void reportAfterAndBeforeAStop()
{
    std::string failures;
    auto expect = [&failures](bool ok, const char* what) {
        if (!ok)
            failures += std::string(what) + "\n";
    };
    std::shared_ptr<VTServer> server = VTServer::instance();
    KYVPhaseMachine& machine = server->phaseMachine();
    machine.registerOnPhaseChange([] {});
    machine.registerSteps({});

    machine.setConnecting();
    server->onVpnNotification(notifyStateChanged, VpnConnected, "");
    expect(machine.isConnected(), "a report while connecting moves to Connected");

    // The user's stop came first; a report of the tunnel it ends arrives after it.
    CommandSender sender;
    sender.rights = [] {
        CommandSender::Rights rights;
        rights.trusted = true;
        rights.privileged = true;
        return rights;
    };
    server->processSocketCommand("{\"cmd\":2,\"minutes\":60}\n", sender);
    expect(machine.isPaused(), "the stop pauses");
    server->onVpnNotification(notifyStateChanged, VpnConnecting, "");
    server->onVpnNotification(notifyStateChanged, VpnConnected, "");
    expect(machine.isPaused(), "the stop holds against a later report");
    std::fputs(failures.c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(failures.empty() ? 0 : 1);
}

// In a child that ends without destructors; it works in the parent's root,
// which the parent removes.
TEST(ConnectedReportTest, AStopBeforeTheReportArrivesHolds)
{
    DeathTestRoot root;
    EXPECT_EXIT(reportAfterAndBeforeAStop(), ::testing::ExitedWithCode(0), "");
}

} // namespace
