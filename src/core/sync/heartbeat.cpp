/*
 * Pings the agent at a fixed interval and turns the results into a stored up or down verdict that
 * other code reads as a setting. Each timer tick re-arms the timer, pings, then counts the result
 * under the verdict lock; only a run of equal results changes the verdict. Two pool threads serve
 * the ticks, so a slow ping can overlap the next one.
 */
#include "core/sync/heartbeat.h"

#include "common/KYVLogger.h"
#include "corelib/VTCurl.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <ctime>
#include <mutex>

namespace velto::core {

namespace {

constexpr const char* kHeartbeatSucceeded = "heartbeatSucceeded";
constexpr const char* kLastHeartbeatFailure = "LastHeartbeatFailure";
// Four failures in a row set the verdict to "0" and two successes in a row set it back to "1", so
// three failures and then a success leave it at "1".
constexpr int kFailureThreshold = 4;
constexpr int kSuccessThreshold = 2;

class _heartbeater_impl final : public Heartbeater {
public:
    _heartbeater_impl(const std::string& initialCa, UdidSource udid, SettingReader getSetting, SettingWriter saveSetting,
                      std::chrono::nanoseconds interval, Recovered recovered)
        : _timer(_pool), _get_udid(std::move(udid)), _get_setting(std::move(getSetting)),
          _save_setting(std::move(saveSetting)), _recovered(std::move(recovered)), _interval(interval)
    {
        // The link counts as up from the start until pings have failed in a row.
        _save_setting(kHeartbeatSucceeded, _verdict);
        _curl.setKyvAgentV2CA(initialCa);
        // Armed last, because the handler runs on a pool thread and needs the settings functions
        // and the certificate in place.
        _arm_timer();
        KYV_LOG(LOG_DEBUG, "_heartbeater_impl: starting Heartbeat timer");
    }

    ~_heartbeater_impl() override
    {
        {
            // The flag is set under the timer lock, so a tick that is already running cannot
            // re-arm afterwards. The join then waits for it to finish before the members it uses
            // are destroyed.
            std::lock_guard lock(_timerMutex);
            _stopping = true;
            _timer.cancel();
        }
        _pool.stop();
        _pool.join();
    }

    std::chrono::nanoseconds interval() const override { return _interval; }
    int64_t failureCount() const override { return _failures; }
    int64_t successCount() const override { return _successes; }
    int failureThreshold() const override { return kFailureThreshold; }
    int successThreshold() const override { return kSuccessThreshold; }
    void setAgentCertificate(const std::string& pem) override { _curl.setKyvAgentV2CA(pem); }

private:
    void _arm_timer()
    {
        // The timer is not thread-safe, and a tick on a pool thread can meet the destructor here.
        std::lock_guard lock(_timerMutex);
        if (_stopping)
            return;
        _timer.cancel();
        _timer.expires_after(_interval);
        _timer.async_wait([this](const asio::error_code& error) { _on_timer_timeout(error); });
    }

    void _on_timer_timeout(const asio::error_code& error)
    {
        if (error == asio::error::operation_aborted)
            return;
        // Re-armed first, so ticks keep their pace however long a ping takes.
        _arm_timer();

        const int port = portFromSetting(_get_setting("sharedPort"));
        const std::string udid = _get_udid();
        const bool ok = _curl.pingKyvAgentV2(udid, port, udid);

        std::lock_guard lock(_verdictMutex);
        bool written = false;
        if (ok) {
            _failures = 0;
            const int64_t successes = ++_successes;
            // Equality makes the write happen once per recovery, not on each later success.
            if (successes == kSuccessThreshold) {
                KYV_LOG(LOG_DEBUG, "_on_timer_timeout: setting kHeartbeatSucceeded to 1");
                _verdict = "1";
                _save_setting(kHeartbeatSucceeded, _verdict);
                written = true;
            } else if (successes == 1) {
                KYV_LOG(LOG_DEBUG, "_on_timer_timeout: heartbeat succeeded after failure");
                // Runs after the first success that follows a failure, even if the verdict never
                // fell to "0". The verdict lock is held, so a slow callback holds up the next
                // result.
                if (_recovered)
                    _recovered();
            }
        } else {
            _successes = 0;
            if (++_failures == kFailureThreshold) {
                KYV_LOG(LOG_DEBUG, "_on_timer_timeout: setting kHeartbeatSucceeded to 0");
                _verdict = "0";
                _save_setting(kHeartbeatSucceeded, _verdict);
                // Records when the link was declared down, in Unix seconds; later failures of the
                // same outage do not move it.
                _save_setting(kLastHeartbeatFailure, std::to_string(static_cast<int64_t>(std::time(nullptr))));
                written = true;
            }
        }
        // Another writer may have changed the stored verdict since the last
        // transition; the link must follow what the pings say.
        if (!written && _get_setting(kHeartbeatSucceeded) != _verdict) {
            KYV_LOG(LOG_DEBUG, "_on_timer_timeout: restoring kHeartbeatSucceeded to " + _verdict);
            _save_setting(kHeartbeatSucceeded, _verdict);
        }
    }

    // Declared before the timer, which is built on it and must be destroyed first.
    asio::thread_pool _pool{2};
    std::mutex _timerMutex;
    bool _stopping = false;
    asio::steady_timer _timer;
    UdidSource _get_udid;
    SettingReader _get_setting;
    SettingWriter _save_setting;
    Recovered _recovered;
    const std::chrono::nanoseconds _interval;
    // Starts at the threshold, so successes right after the start count 3, 4 and so on, and
    // trigger neither the write nor the callback.
    std::atomic<int64_t> _successes{kSuccessThreshold};
    std::atomic<int64_t> _failures{0};
    std::mutex _verdictMutex;
    std::string _verdict = "1";
    VTCurl _curl;
};

} // namespace

// Reads leading digits and stops at the first other character: "8443x" gives 8443, "" and "abc"
// give 0. "70000" gives 0 because the range check runs after each digit, which also keeps the int
// from overflowing.
int portFromSetting(const std::string& text)
{
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        if (value > 65535)
            return 0;
    }
    return value;
}

// The constructor arms the timer, so pings may begin before the caller has the pointer; releasing
// it stops them.
std::unique_ptr<Heartbeater> makeHeartbeater(const std::string& initialCa, UdidSource udid, SettingReader getSetting,
                                             SettingWriter saveSetting, std::chrono::nanoseconds interval,
                                             Recovered recovered)
{
    return std::make_unique<_heartbeater_impl>(initialCa, std::move(udid), std::move(getSetting),
                                               std::move(saveSetting), interval, std::move(recovered));
}

} // namespace velto::core
