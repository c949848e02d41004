#pragma once

#include "core/vpn/NotificationLog.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"
#include "support/TestBackend.h"

#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wgtest {

inline const std::string kUdid = "5f1c2a9e-77d0-4c1b-9a3e-2b8d4e6f0a11";
inline const std::string kPrivateKey = "YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline const std::string kPeerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// The owner of a connection: its bridge call goes to a scripted bridge (a
// local HTTPS back end whose certificate names the UDID, trusted through
// the agent's CA as the server object trusts it), and it keeps the
// notifications in the order they arrive.
class BridgeOwner : public VpnOwner, public NotificationLog {
public:
    bool requestOvpnRefresh() override
    {
        ++refreshes;
        return false;
    }
    bool startWatchingNetworkEvents() override { return false; }
    // The service's end asked for, counted.
    void shutDownService() override { ++shutdowns; }
    std::string getKyvAgentV2Response(const std::string& route, const std::string& body, std::string& reply,
                                      uint32_t& status) override
    {
        if (!bridge) {
            status = 417;
            reply.clear();
            return reply;
        }
        reply = curl->getKyvAgentV2Response(kUdid, bridge->port(), route, body, true, status);
        return reply;
    }

    // The position of a byte-count report with that text followed at once
    // by the address report with that text, or -1 (hang guard).
    int waitForReport(const std::string& counts, const std::string& address, size_t from = 0)
    {
        return waitForRun(
            [&](const std::vector<VpnNotification>& all, size_t i) {
                return i + 1 < all.size() && all[i].code == VpnNotify::kByteCounts && all[i].text == counts &&
                    all[i + 1].code == VpnNotify::kAddress && all[i + 1].text == address;
            },
            from);
    }
    // The values of the status-word notifications, in order.
    std::vector<int> statusWords()
    {
        std::vector<int> words;
        for (const auto& n : received()) {
            if (n.code == VpnNotify::kStatusWord)
                words.push_back(n.value);
        }
        return words;
    }

    std::unique_ptr<VTCurl> curl;
    std::unique_ptr<TestBackend> bridge;
    int refreshes = 0;
    std::atomic<int> shutdowns{0};
};

// A fresh root with a physical adapter and its default route.
class WireguardTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--index", "7", "--address", "192.168.1.20/24",
                          "--gateway", "192.168.1.1"}),
                  0);
        ASSERT_EQ(kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7"}), 0);
    }

    static int kyvsim(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        int status = -1;
        std::string text = runKyvsim(args, &status);
        if (out)
            *out = text;
        return status;
    }
    static std::string kyvsimOut(const std::vector<std::string>& args)
    {
        std::string out;
        kyvsim(args, &out);
        return out;
    }

    // Gives the owner a scripted bridge.
    void addBridge(BridgeOwner& owner)
    {
        const std::filesystem::path dir = m_root.root() / "bridge-work";
        std::filesystem::create_directories(dir);
        const TestBackend::Authority authority = TestBackend::makeAuthority(dir, "KYV Bridge CA");
        owner.bridge = std::make_unique<TestBackend>(authority, kUdid, kyv::platform::LoopbackSocket::localHost());
        owner.curl = std::make_unique<VTCurl>();
        owner.curl->setUDID(kUdid);
        owner.curl->setKyvAgentV2CA(authority.pem());
    }

    // A connection bound to owner, its notifications polled every
    // millisecond, its WireGuard pacing shortened.
    static void start(VTVPNConn& connection, BridgeOwner& owner, VTVPNConn::WireguardPacing pacing = fastPacing())
    {
        connection.setNotificationPollInterval(std::chrono::milliseconds(1));
        connection.setWireguardPacing(pacing);
        ASSERT_EQ(connection.init(&owner, owner.callback()), 0);
    }
    static VTVPNConn::WireguardPacing fastPacing()
    {
        VTVPNConn::WireguardPacing pacing;
        pacing.statusPoll = std::chrono::milliseconds(10);
        // Long enough never to end a test's poll; the limit's own test sets its own.
        pacing.statusLimit = std::chrono::minutes(10);
        pacing.statsStep = std::chrono::milliseconds(5);
        return pacing;
    }

    // Runs the connect on a thread of its own; a failed connect waits until
    // cleanup, as the server's connect does.
    static std::future<bool> connectAsync(VTVPNConn& connection)
    {
        return std::async(std::launch::async, [&connection] {
            return connection.connectToVPN(ServerRecord{"gw.example", 51820}, "192.168.1.20");
        });
    }

    SimRootGuard m_root;
};

} // namespace wgtest
