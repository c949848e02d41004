#pragma once

#include "corelib/http/HttpFixture.h"
#include "support/BridgeSecret.h"

#include "corelib/KYVConstants.h"
#include "platform/sockets/LoopbackSocket.h"

#include <filesystem>
#include <memory>

namespace bridgetest {

// A back end on loopback as in the HTTP tests, plus the agent's bridge: a
// TLS server whose certificate names the UDID, signed by a CA of its own
// that travels wrapped in "sharedSecret" as the agent stores it.
class CurlBridgeFixture : public httptest::BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        workDir = sim.root() / "bridge-work";
        std::filesystem::create_directories(workDir);
        bridgeAuthority = TestBackend::makeAuthority(workDir, "KYV Bridge CA");
        bridge = std::make_unique<TestBackend>(bridgeAuthority, httptest::kUdid, kyv::platform::LoopbackSocket::localHost());
        VTSettings::saveSetting("UDID", httptest::kUdid);
        VTSettings::saveSetting("sharedPort", std::to_string(bridge->port()));
        VTSettings::saveSetting("sharedSecret", BridgeSecret::wrap(workDir, bridgeAuthority.pem(), httptest::kUdid,
                                                                   KYVConstants::sharedConstant()));
        curl->setKyvAgentV2CA(BridgeSecret::unwrap(workDir, VTSettings::getSetting("sharedSecret"), httptest::kUdid,
                                                   KYVConstants::sharedConstant()));
    }

    std::string expectedAuthorization() const
    {
        return httptest::sha256Hex(httptest::kUdid + KYVConstants::sharedConstant());
    }

    std::string askBridge(const std::string& route, const std::string& body, bool refreshCache, uint32_t& status)
    {
        return curl->getKyvAgentV2Response(httptest::kUdid, bridge->port(), route, body, refreshCache, status);
    }

    std::filesystem::path workDir;
    TestBackend::Authority bridgeAuthority;
    std::unique_ptr<TestBackend> bridge;
};

} // namespace bridgetest
