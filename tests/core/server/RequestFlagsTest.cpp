#include "support/DeathTestRoot.h"

#include "core/server/CommandSender.h"
#include "core/server/VTServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The server's flags between a front end's command and the workers that
// take them; reports what failed on standard error and ends with 1 then.
[[noreturn]] void retryNowAndRefreshRequests()
{
    std::string failures;
    auto expect = [&failures](bool ok, const char* what) {
        if (!ok)
            failures += std::string(what) + "\n";
    };
    std::shared_ptr<VTServer> server = VTServer::instance();
    expect(!takeRetryNowFlag(Certificate), "no retry before the command");
    CommandSender sender;
    sender.rights = [] {
        CommandSender::Rights rights;
        rights.trusted = true;
        rights.privileged = true;
        return rights;
    };
    server->processSocketCommand("{\"cmd\":9}\n", sender);
    expect(takeRetryNowFlag(Certificate), "retry after the command");
    expect(!takeRetryNowFlag(Certificate), "taken once");
    expect(takeRetryNowFlag(Home), "every API is raised");
    expect(!takeRetryNowFlag(static_cast<ApiId>(28)), "no API past the last");
    expect(!server->requestConnectionRefresh(), "first refresh request");
    expect(server->requestConnectionRefresh(), "second refresh request");
    expect(server->takeRefreshCache(Ovpn), "the Ovpn worker sees the request");
    expect(!server->requestConnectionRefresh(), "a taken request is raised anew");
    expect(!server->startWatchingNetworkEvents(), "first watch");
    expect(server->startWatchingNetworkEvents(), "second watch");
    std::fputs(failures.c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(failures.empty() ? 0 : 1);
}

// In a child that ends without destructors; it works in the parent's root,
// which the parent removes.
TEST(RequestFlagsTest, RetryNowIsTakenOnceAndRefreshRequestsTellWhetherTheyWereRaised)
{
    DeathTestRoot root;
    EXPECT_EXIT(retryNowAndRefreshRequests(), ::testing::ExitedWithCode(0), "");
}

} // namespace
