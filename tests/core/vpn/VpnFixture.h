#pragma once

#include "TestBackends.h"

#include "core/vpn/VTVPNConn.h"
#include "corelib/VTSettings.h"
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The owner side of a connection: it answers the connection's requests and
// collects the notifications in the order they arrive.
class TestOwner : public VpnOwner {
public:
    bool requestOvpnRefresh() override
    {
        ++refreshes;
        return false;
    }
    bool startWatchingNetworkEvents() override { return watchStarts++ > 0; }
    // No bridge: every call fails as an unreachable one does.
    std::string getKyvAgentV2Response(const std::string&, const std::string&, std::string& reply,
                                      uint32_t& status) override
    {
        status = 417;
        reply.clear();
        return reply;
    }

    VTVPNConn::NotificationCallback callback()
    {
        return [this](int code, int64_t value, const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_received.push_back(VpnNotification{code, static_cast<int>(value), text});
            m_changed.notify_all();
        };
    }

    // Waits for a notification after the first `from` that matches; its
    // position, or -1 when none came within the limit (a hang guard only).
    int waitFor(const std::function<bool(const VpnNotification&)>& match, size_t from = 0)
    {
        std::unique_lock lock(m_mutex);
        int found = -1;
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (size_t i = from; i < m_received.size(); ++i) {
                if (match(m_received[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    int waitFor(int code, int value, size_t from = 0)
    {
        return waitFor([=](const VpnNotification& n) { return n.code == code && n.value == value; }, from);
    }
    std::vector<VpnNotification> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    int refreshes = 0;
    int watchStarts = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<VpnNotification> m_received;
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
