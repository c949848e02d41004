/*
 * Sets up the host and interface parameters that filter job tests run against, and lets them read
 * back what happened. SetUp fills the simulated host with kyvsim commands once the base fixture is
 * up, then binds the InterfaceParams hooks to that host and to the test back end. Effects are
 * appended and copied under the inherited mutex, so a job's thread and the test can share the
 * list.
 */
#pragma once

#include "JobFixture.h"

#include "core/sync/InterfaceParams.h"
#include "corelib/VTNetworking.h"
#include "support/KyvsimRun.h"

#include <algorithm>

namespace jobtest {

// A host with a default route through 192.168.1.1 (its MAC cached) and two
// connected adapters; the public address comes from the test back end. The
// interface parameters are the real ones over that host, and the network
// protection's calls are recorded in order.
class FilterJobFixture : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        for (const std::vector<std::string>& args : {
                 std::vector<std::string>{"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7",
                                          "--address", "192.168.1.20/24", "--gateway", "192.168.1.1"},
                 std::vector<std::string>{"adapter", "add", "Wi-Fi", "--type", "71", "--status", "up", "--index", "9",
                                          "--address", "10.4.0.8/16", "--gateway", "10.4.0.1"},
                 std::vector<std::string>{"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7", "--metric", "5"},
                 std::vector<std::string>{"arp", "add", "192.168.1.1", "00-15-5d-0a-0b-0c", "7"},
             }) {
            // Starts at -1 so that a run which sets no status fails the check. A fatal failure in
            // SetUp also keeps googletest from running the test body.
            int status = -1;
            runKyvsim(args, &status);
            ASSERT_EQ(status, 0) << ::testing::PrintToString(args);
        }
        backend.route("GET", "/ip", TestBackend::Reply{200, "203.0.113.7\n"});
        InterfaceParams::Hooks hooks;
        hooks.defaultGateway = [] {
            int ifIndex = 0;
            return VTNetworking::getDefaultGateway(ifIndex);
        };
        hooks.lookupMac = [](const std::string& gateway) { return VTServer::lookupGatewayMac(gateway); };
        hooks.storeMac = [](const std::string&, bool) {};
        hooks.connectedAdapters = [] { return KYVAdapters::getConnectedAdapters(false); };
        hooks.adaptersToJson = [](const KYVAdapters::AdapterList& list) { return KYVAdapters::adaptersToJson(list); };
        // The body is assigned whatever the status, so the caller must go by the result. Status
        // starts at 0, outside 200 to 299, so a request that reports none counts as failed.
        hooks.fetch = [this](const std::string& url, int32_t timeoutMs, std::string& body) {
            int32_t status = 0;
            body = curl->getNormalResponse(url, timeoutMs, status);
            return status >= 200 && status <= 299;
        };
        hooks.echoUrls = {"https://" + backend.host() + "/ip", "https://" + backend.host() + "/"};
        hooks.rawValues = [] { return false; };
        params = std::make_unique<InterfaceParams>(hooks);
    }

    // The requests to the back end's route, leaving out the public-address look-ups.
    std::vector<TestBackend::Request> posts(const TestBackend& server, const std::string& path)
    {
        std::vector<TestBackend::Request> found;
        for (const TestBackend::Request& request : server.requests())
            if (request.method == "POST" && request.path == path)
                found.push_back(request);
        return found;
    }
    std::vector<std::string> recordedEffects()
    {
        // The copy is made under the lock, so the caller can compare it while effects are still
        // being added.
        std::lock_guard lock(mutex);
        return effects;
    }
    void effect(const std::string& what)
    {
        std::lock_guard lock(mutex);
        effects.push_back(what);
    }
    static void expectStandardHeaders(const TestBackend::Request& request)
    {
        // EXPECT lets the loop name each missing header in one run; of these values only the UDID
        // is fixed here.
        for (const char* header : {"Date", "Signature", "UDID", "Authorization", "Version"})
            EXPECT_TRUE(request.hasHeader(header)) << header;
        EXPECT_EQ(request.header("UDID"), httptest::kUdid);
    }

    // The fetch hook captures this fixture, so the object must not outlive the test.
    std::unique_ptr<InterfaceParams> params;
    std::vector<std::string> effects;
};

} // namespace jobtest
