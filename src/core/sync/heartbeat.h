#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto::core {

// The heartbeat to the agent's local bridge. It pings the bridge's
// "heartbeat" route every interval and keeps its verdict in the setting
// "heartbeatSucceeded": "1" from creation and after two answered pings in a
// row, "0" after four failed pings in a row (with "LastHeartbeatFailure", the
// Unix time in seconds). Everybody else reads that setting.
class Heartbeater {
public:
    virtual ~Heartbeater() = default;

    virtual std::chrono::nanoseconds interval() const = 0;
    virtual int64_t failureCount() const = 0;
    virtual int64_t successCount() const = 0;
    virtual int failureThreshold() const = 0;
    virtual int successThreshold() const = 0;
    // The bridge's CA in PEM text; the next ping trusts it.
    virtual void setAgentCertificate(const std::string& pem) = 0;
};

using UdidSource = std::function<std::string()>;
using SettingReader = std::function<std::string(const std::string& name)>;
using SettingWriter = std::function<void(const std::string& name, const std::string& value)>;
// Runs on the heartbeat's thread at the first answered ping after a failed
// one: the bridge is back, whatever the verdict says yet.
using Recovered = std::function<void()>;

// The bridge's port from the text of "sharedPort": its leading decimal
// digits; 0 when there are none or they name no port.
int portFromSetting(const std::string& text);

constexpr std::chrono::nanoseconds kHeartbeatInterval = std::chrono::seconds(5);

// The first ping goes out one interval after creation. The interval is the
// product's 5 seconds; tests pass a shorter one.
std::unique_ptr<Heartbeater> makeHeartbeater(const std::string& initialCa, UdidSource udid, SettingReader getSetting,
                                             SettingWriter saveSetting,
                                             std::chrono::nanoseconds interval = kHeartbeatInterval,
                                             Recovered recovered = {});

} // namespace velto::core
