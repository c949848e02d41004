#pragma once

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/components/elasticmgr/ElasticManager.h"
#include "agent/components/elasticmgr/ElasticPrograms.h"
#include "agent/sys/RegistrySettings.h"
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/sim/StandinCommands.h"
#include "support/HermesFixture.h"
#include "support/ManualTicker.h"

namespace elastictest {

using tickertest::ManualTicker;
using tickertest::TickControl;

using namespace std::chrono_literals;
using kyv::agent::elasticmgr::ElasticPrograms;
using SCM = kyv::platform::ServiceControlManager;

// The requester in front of the local back end as the fleet host (by the
// agent's own setting), and the Elastic stand-ins at hand.
class ElasticFixture : public backendtest::HermesFixture {
protected:
    static constexpr const char* kElasticfilePath = "/v3/agent/elasticfile";

    void SetUp() override
    {
        // Runs first, because the settings below take their host names from what the base fixture
        // sets up.
        HermesFixture::SetUp();
        unsetenv("KYV_SIM_ACCOUNT");
        // Both settings must be written before FromSettings() reads them, or the requests would
        // not go to the local back end.
        ASSERT_FALSE(kyv::agent::sys::RegistrySettings::SetSharedSetting("fleetServerHostName", fleetHost()));
        ASSERT_FALSE(kyv::agent::sys::RegistrySettings::SetSharedSetting("apiServerHostName", backend.host()));
        auto hosts = kyv::agent::httpapi::BackendHosts::FromSettings();
        api = std::make_shared<kyv::agent::httpapi::HTTPAPI>("https://", hosts.api, hosts.fleet);
        startHermes();
    }

    void TearDown() override
    {
        // The manager stops before the services, so no pass can see them going down, and the base
        // fixture goes last.
        stopManager();
        stopServices();
        HermesFixture::TearDown();
    }

    void startManager()
    {
        kyv::agent::elasticmgr::ElasticManager::Options options;
        // The factory ignores the interval it is given, so passes start only when the test ticks.
        // It captures the shared pointer by value, which keeps the control alive as long as the
        // factory.
        options.newTicker = [control = ticks](std::chrono::steady_clock::duration) {
            return std::make_unique<ManualTicker>(control);
        };
        manager = std::make_shared<kyv::agent::elasticmgr::ElasticManager>(kyv::agent::parceler::Parceler::New(dispatcher),
                                                                           kyv::agent::parceler::Parceler::New(dispatcher), options);
        auto [ctx, cancel] = kyv::agent::Context::withCancel(kyv::agent::Context::background());
        // Stored before the assertions, so stopManager() can cancel even if one of them ends this
        // method early.
        cancelManager = cancel;
        ASSERT_FALSE(manager->Start(ctx));
        // The first wait shows that the run loop is ready for a tick; waits_ starts at 1 to count
        // it.
        ASSERT_TRUE(ticks->waitForWaits(1));
    }

    void stopManager()
    {
        // Makes the call harmless in TearDown for a test that never started a manager or has
        // already stopped it.
        if (!manager) return;
        cancelManager();
        EXPECT_TRUE(manager->Stopped()->waitFor(30s));
        manager.reset();
    }

    // Both programs in place and both services created (not started).
    static void installStandins()
    {
        for (const auto& [program, service] : {std::pair{ElasticPrograms::elasticAgentFullPath, ElasticPrograms::kAgentService},
                                               std::pair{ElasticPrograms::elasticEndpointFullPath, ElasticPrograms::kEndpointService}}) {
            auto host = kyv::platform::WinPath::toHost(program);
            std::filesystem::create_directories(host.parent_path());
            // The same test binary serves as both programs.
            std::filesystem::copy_file(KYV_TEST_ELASTIC, host, std::filesystem::copy_options::overwrite_existing);
            SCM::Config config;
            config.startType = SCM::kDemandStart;
            config.binaryPathName = std::string("\"") + program + "\"";
            SCM::Handle handle;
            ASSERT_EQ(0u, SCM::createService(service, config, 0xF01FF, handle));
        }
    }

    // Gives 0 if the service cannot be opened or queried, so waitForState() treats a missing
    // service as one that has not got there yet.
    static uint32_t serviceState(const std::string& name)
    {
        SCM::Handle handle;
        SCM::Status status;
        if (SCM::openService(name, 0xF01FF, handle) != 0 || SCM::queryStatus(handle, status) != 0) return 0;
        return status.currentState;
    }

    // Looks every 5 ms for at most 30 seconds, and returns false instead of failing so that the
    // caller can decide.
    static bool waitForState(const std::string& name, uint32_t state)
    {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (serviceState(name) == state) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Needs installStandins() first. The agent must be running before the endpoint is started.
    static void startServices()
    {
        for (const std::string name : {ElasticPrograms::kAgentService, ElasticPrograms::kEndpointService}) {
            SCM::Handle handle;
            ASSERT_EQ(0u, SCM::openService(name, 0xF01FF, handle));
            ASSERT_EQ(0u, SCM::startService(handle));
            ASSERT_TRUE(waitForState(name, SCM::kRunning)) << name;
        }
    }

    // Whatever a test left running ends with its root.
    static void stopServices()
    {
        // Goes through all services, not just the two set up here, so one that a test or the
        // manager added is stopped too.
        for (const auto& name : SCM::listServices()) {
            SCM::Handle handle;
            SCM::Status status;
            if (SCM::openService(name, 0xF01FF, handle) != 0 || SCM::queryStatus(handle, status) != 0 ||
                status.currentState == SCM::kStopped)
                continue;
            // Asks for a stop first; the process is ended by force only if the request is refused
            // or the service has not stopped within 30 seconds.
            if (SCM::controlService(handle, SCM::kControlStop, status) == 0 && waitForState(name, SCM::kStopped)) continue;
            kyv::platform::Process::open(status.processId).terminate(1);
        }
    }

    // The elasticfile exchanges the back end received, in order.
    std::vector<std::string> exchanges() const
    {
        std::vector<std::string> bodies;
        for (const auto& request : backend.requests())
            if (request.method == "POST" && request.path == kElasticfilePath) bodies.push_back(request.body);
        return bodies;
    }

    // Ticks once and waits until that pass is over.
    std::vector<std::string> pass()
    {
        ticks->tick();
        // The loop waits again only after its work is done, including a report sent at once, so a
        // pass adds one wait even when it makes two exchanges. The first pass waits for a count of
        // 2.
        EXPECT_TRUE(ticks->waitForWaits(++waits_));
        // These are all bodies since the test began, not just this pass's: after two passes
        // without actions there are two.
        return exchanges();
    }

    static rapidjson::Document parse(const std::string& text)
    {
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        // A parse error is recorded but does not stop the test, and the text is printed with it.
        EXPECT_FALSE(doc.HasParseError()) << text;
        return doc;
    }

    static std::vector<kyv::platform::StandinCommands::Run> runs(const std::string& program)
    {
        return kyv::platform::StandinCommands::journal(program);
    }

    std::shared_ptr<TickControl> ticks = std::make_shared<TickControl>();
    std::shared_ptr<kyv::agent::elasticmgr::ElasticManager> manager;
    kyv::agent::CancelFunc cancelManager;
    int waits_ = 1; // the run loop's waits so far
};

} // namespace elastictest
