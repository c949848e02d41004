#include "support/DeathTestRoot.h"

#include "core/server/DevOverrides.h"
#include "core/server/VTServer.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string coreLog()
{
    std::ifstream in(kyv::platform::WinPath::toHost("C:\\ProgramData\\KYV Connect\\log\\core.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The server with a watchdog tick of no length, held in the Connecting
// phase: the watchdog gives up at once and shuts the service down in order.
// The child reports what failed on standard error and ends with 1 then.
[[noreturn]] void stuckConnecting()
{
    // The developer switch keeps the log in plain text.
    VTSettings::saveSetting(DevOverrides::kDeveloperSwitch, "1");
    VTServer::setWatchdogTickMs(0);
    std::shared_ptr<VTServer> server = VTServer::instance();
    server->phaseMachine().setConnecting();
    server.reset();
    // The log's writer hands lines to a thread of its own and the shutdown
    // ends it: the last join's line is in the file once it is done.
    const std::string last = "Waiting for check vital signs";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string log = coreLog();
    while (log.find(last) == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = coreLog();
    }
    std::string failures;
    size_t at = 0;
    for (const char* line : {"could not reach connected phase in time", "restarting application",
                             "Waiting for watchdogThread", "Waiting for network adatper watch", last.c_str()}) {
        const size_t found = log.find(line, at);
        if (found == std::string::npos)
            failures += std::string("missing or out of order: ") + line + "\n";
        else
            at = found;
    }
    std::fputs(failures.c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(failures.empty() ? 0 : 1);
}

} // namespace

TEST(ServerWatchdogTest, AConnectingPhaseStuckPastItsLimitShutsTheServiceDownInOrder)
{
    DeathTestRoot root;
    EXPECT_EXIT(stuckConnecting(), ::testing::ExitedWithCode(0), "");
}
