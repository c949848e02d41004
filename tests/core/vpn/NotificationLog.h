#pragma once

#include "core/vpn/VTVPNConn.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The notifications a connection delivered to its owner, in the order they
// arrived, for the tests' owners to wait on.
class NotificationLog {
public:
    VTVPNConn::NotificationCallback callback()
    {
        return [this](int code, int64_t value, const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_received.push_back(VpnNotification{code, static_cast<int>(value), text});
            m_changed.notify_all();
        };
    }

    // The position of the first notification from `from` on that matches,
    // or -1 when none came within the limit (a hang guard only).
    int waitFor(const std::function<bool(const VpnNotification&)>& match, size_t from = 0)
    {
        return waitForRun([&](const std::vector<VpnNotification>& all, size_t i) { return match(all[i]); }, from);
    }
    int waitFor(int code, int value, size_t from = 0)
    {
        return waitFor([=](const VpnNotification& n) { return n.code == code && n.value == value; }, from);
    }
    // The position from `from` on where the notifications, read from there,
    // satisfy the match, or -1 (a hang guard only).
    int waitForRun(const std::function<bool(const std::vector<VpnNotification>&, size_t)>& match, size_t from = 0)
    {
        std::unique_lock lock(m_mutex);
        int found = -1;
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (size_t i = from; i < m_received.size(); ++i) {
                if (match(m_received, i)) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<VpnNotification> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_received.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<VpnNotification> m_received;
};
