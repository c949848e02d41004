#pragma once

#include "NotificationLog.h"
#include "TestBackends.h"

#include "core/vpn/VTVPNConn.h"
#include "corelib/VTSettings.h"
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The owner side of a connection: it answers the connection's requests and
// collects the notifications in the order they arrive.
class TestOwner : public VpnOwner, public NotificationLog {
public:
    bool requestOvpnRefresh() override
    {
        ++refreshes;
        return false;
    }
    bool startWatchingNetworkEvents() override { return watchStarts++ > 0; }
    // The service's end asked for, counted.
    void shutDownService() override { ++shutdowns; }
    // No bridge: every call fails as an unreachable one does.
    std::string getKyvAgentV2Response(const std::string&, const std::string&, std::string& reply,
                                      uint32_t& status) override
    {
        status = 417;
        reply.clear();
        return reply;
    }

    int refreshes = 0;
    int watchStarts = 0;
    std::atomic<int> shutdowns{0};
};

// A fresh root with a physical adapter and its default route, and a fresh
// back-end script.
class VpnTest : public testing::Test {
protected:
    void SetUp() override
    {
        backendScript() = BackendScript{};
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

    // A connection bound to owner, its notifications polled every millisecond.
    static void start(VTVPNConn& connection, TestOwner& owner)
    {
        connection.setNotificationPollInterval(std::chrono::milliseconds(1));
        ASSERT_EQ(connection.init(&owner, owner.callback()), 0);
    }

    SimRootGuard m_root;
};
