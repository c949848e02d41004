/*
 * Gives each test its own simulated root and local back end, then builds the HTTP client against
 * them. SetUp stores the back end's root certificate, the token and the UDID before it creates
 * that client.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/httpapi/HTTPAPI.h"
#include "agent/sys/RegistrySettings.h"
#include "platform/certs/MachineCertStore.h"
#include "support/SimRootGuard.h"
#include "support/TestBackend.h"

namespace backendtest {

inline const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.agent-test-token.c2lnbmF0dXJl";
inline const std::string kUdid = "5c1d2e3f-0a1b-4c2d-9e8f-7a6b5c4d3e2f";

// A simulated machine that trusts a local back end, with the agent's client
// pointed at it: the API host by name, the fleet host by address.
class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT leaves SetUp at once and the test body does not run, so no test meets a
        // null api.
        ASSERT_TRUE(kyv::platform::MachineCertStore::addRoot(backend.caPem()));
        ASSERT_FALSE(kyv::agent::sys::RegistrySettings::SetSharedSetting("apiBearerToken", kToken));
        ASSERT_FALSE(kyv::agent::sys::RegistrySettings::SetSharedSetting("UDID", kUdid));
        api = std::make_shared<kyv::agent::httpapi::HTTPAPI>("https://", backend.host(), fleetHost());
    }

    std::string fleetHost() const { return "127.0.0.1:" + std::to_string(backend.port()); }
    std::string apiUrl(const std::string& path) const { return "https://" + backend.host() + path; }

    static kyv::agent::ContextPtr within(std::chrono::milliseconds limit)
    {
        return kyv::agent::Context::withTimeout(kyv::agent::Context::background(), limit).first;
    }

    // Members are destroyed in reverse order: the fixture's hold on the client goes first, then
    // the back end, and the simulated root last.
    SimRootGuard sim;
    TestBackend backend;
    std::shared_ptr<kyv::agent::httpapi::HTTPAPI> api;
};

} // namespace backendtest
