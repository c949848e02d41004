/*
 * Gives policy tests a set of server members and hooks whose effects can be checked afterwards.
 * homeMembers() and homeHooks() wire a HomePolicy to this state, and its calls end up as notices,
 * as strings in effects or as rows in the settings database. The re-authentication timer works on
 * the pool's thread and reads the atomic SSO fields through its hooks, while its MFA requests are
 * counted under a mutex of their own. SetUp() must run before the hooks are used, and TearDown()
 * ends the timer and the pool before the state they reach goes away.
 */
#pragma once

#include "JobFixture.h"

#include "core/vpn/VTVPNConn.h"
#include "core/server/KYVDatabase.h"
#include "core/sync/HomePolicy.h"
#include "core/sync/ReauthTimer.h"
#include "support/ShellOutput.h"

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdio>
#include <memory>

namespace jobtest {

// The server's policy members and the effects of the policy jobs, recorded:
// the re-authentication timer runs on a strand of its own over the tests'
// calendar clock, the connection object is the interim one (it keeps what
// it is given), and the settings database is the real one of the test's
// simulated root.
class PolicyFixture : public JobFixture {
protected:
    void SetUp() override
    {
        JobFixture::SetUp();
        // The clock is set before the timer is created, so the timer cannot start on another one.
        ReauthClock::set(&fakeClock);
        settingsDb = std::make_unique<KYVDatabase>(Settings);
        ReauthTimer::Hooks reauth;
        reauth.ssoEnabled = [this] { return ssoEnabled.load(); };
        reauth.ssoExpiry = [this] { return ssoExpiry.load(); };
        reauth.connecting = [this] { return phase.getPhase() == Connecting; };
        reauth.requestMfa = [this] {
            std::lock_guard lock(mfaMutex);
            ++mfaRequests;
            mfaWake.notify_all();
            return true;
        };
        // The hooks capture this and can run on the pool's thread, so the fixture has to outlive
        // all work of the timer.
        timer = ReauthTimer::create(asio::make_strand(pool.get_executor()), reauth);
    }

    void TearDown() override
    {
        // The timer stops before the join: a wait that is still armed counts as work, and join()
        // returns only when no work is left.
        timer->stop();
        timer.reset();
        pool.join();
        // With the pool joined no handler can run, so the database and the clock can go. Leaving
        // the join to the pool's destructor would be too late, since the members declared after
        // pool are destroyed before it.
        settingsDb.reset();
        ReauthClock::set(nullptr);
        JobFixture::TearDown();
    }

    HomePolicy::Members homeMembers()
    {
        // The list is positional and many neighbours share a type: icmpTimeout and icmpFailCount
        // could be swapped and it would still compile.
        return {ssoEnabled, vpnModes, dnsSuffix, addKyvIpToAdDns, dnsIP,
                dnsBackupIP, vpnIp, fileScan, eventLog, disableUI,
                dnsServerMode, zeroTrust, disableIPv6, icmpHealthCheck, icmpTimeout,
                icmpFailCount, icmpPerformance, showQuality, httpHealthCheck, httpTimeout,
                httpFailCount, healthChecksMutex, healthChecks, pauseConnection, saseEnabled,
                servicesFromHome, stateChanged, localLogLevel, testMode, lztEnforcing,
                phase};
    }
    HomePolicy::Hooks homeHooks()
    {
        HomePolicy::Hooks hooks;
        hooks.notify = [this](int code, int64_t value, const char* text) { notice(code, value, text); };
        hooks.sendHomeData = [this] { notice(5, 0, "home"); };
        // This hook dereferences settingsDb, so it may be called only between SetUp() and
        // TearDown().
        hooks.storeSetting = [this](const std::string& name, const std::string& value) {
            settingsDb->setSetting(name, value);
        };
        hooks.connection = [this] { return &connection; };
        hooks.setUseLocalDNS = [this](bool on) { effect(on ? "useLocalDns 1" : "useLocalDns 0"); };
        hooks.requestConnectionRefresh = [this] { effect("refresh"); };
        hooks.reconnect = [this] { effect("reconnect"); };
        hooks.clearPauseUntil = [this] { effect("clearPauseUntil"); };
        hooks.disconnect = [this] { effect("disconnect"); };
        hooks.stopWatchingNetworkEvents = [this] { effect("stopWatching"); };
        // With the defaults, pauseConnection false and saseEnabled true, the answer is that of
        // userPaused alone.
        hooks.shouldBePaused = [this] { return userPaused || pauseConnection || !saseEnabled; };
        hooks.queueIpv6 = [this](bool disable) { effect(disable ? "ipv6 disable" : "ipv6 enable"); };
        // std::to_string() takes the uint8_t as an integer, so state 2 is recorded as "removeAdDns
        // 2".
        hooks.setRemoveAdDnsTrigger = [this](uint8_t state) { effect("removeAdDns " + std::to_string(state)); };
        hooks.dnsServiceRunning = [this] { return dnsServiceRunning; };
        hooks.addDnsARecord = [this] { effect("addDnsARecord"); };
        hooks.removeDnsARecord = [this] { effect("removeDnsARecord"); };
        hooks.trigger = env.trigger;
        hooks.now = [] { return fakeNow.load(); };
        return hooks;
    }

    void effect(const std::string& what)
    {
        std::lock_guard lock(mutex);
        effects.push_back(what);
    }
    bool hadEffect(const std::string& what)
    {
        // Whole strings are compared, so "useLocalDns" does not find "useLocalDns 1". Neither the
        // order nor the number of the effects is checked.
        std::lock_guard lock(mutex);
        return std::find(effects.begin(), effects.end(), what) != effects.end();
    }
    // Waits until the timer asked for MFA this many times.
    bool waitForMfa(int count)
    {
        // The count is a total for the fixture, so after one request the next is awaited with 2.
        // The predicate is tested before sleeping, so an earlier request is not missed; false
        // means that 30 seconds passed.
        std::unique_lock lock(mfaMutex);
        return mfaWake.wait_for(lock, std::chrono::seconds(30), [&] { return mfaRequests >= count; });
    }
    int mfaCount()
    {
        std::lock_guard lock(mfaMutex);
        return mfaRequests;
    }
    // A value of the settings database as the sqlite3 program reads it.
    static std::string storedSetting(const std::string& name)
    {
        const std::string file = kyv::platform::WinPath::toHost(KYVDatabase::kSettingsFile).string();
        const std::string command = "sqlite3 '" + file + "' \"SELECT VALUE FROM SETTING WHERE NAME='" + name + "'\"";
        // The query runs in another process, so it sees only what the database has committed.
        std::string output = shellOutput(command);
        // The program ends its output with a newline. A missing row and an empty value both give
        // an empty string here.
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }

    asio::thread_pool pool{1};
    std::shared_ptr<ReauthTimer> timer;
    std::unique_ptr<KYVDatabase> settingsDb;
    VTVPNConn connection;
    std::vector<std::string> effects;
    std::mutex mfaMutex;
    std::condition_variable mfaWake;
    int mfaRequests = 0;
    bool dnsServiceRunning = false;

    // These are atomic because the timer's hooks load them on the pool's thread while a test
    // changes them.
    std::atomic<bool> ssoEnabled{false};
    std::atomic<int64_t> ssoExpiry{0};
    std::atomic<int32_t> vpnModes{0};
    GuardedText dnsSuffix, addKyvIpToAdDns, dnsIP, dnsBackupIP, vpnIp;
    std::atomic<bool> fileScan{false}, eventLog{false}, disableUI{false}, dnsServerMode{false}, zeroTrust{false},
        disableIPv6{false}, icmpHealthCheck{true}, icmpPerformance{true}, showQuality{false}, pauseConnection{false},
        saseEnabled{true}, servicesFromHome{false}, localLogLevel{false}, testMode{false}, lztEnforcing{false};
    std::atomic<int32_t> icmpTimeout{2}, icmpFailCount{10}, httpHealthCheck{1}, httpTimeout{5}, httpFailCount{1};
    std::mutex healthChecksMutex;
    std::vector<HttpHealthCheck> healthChecks;
};

} // namespace jobtest
