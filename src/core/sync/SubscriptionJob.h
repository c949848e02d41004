#pragma once

#include "core/sync/ApiJob.h"

#include <atomic>
#include <functional>
#include <string>

class KYVPhaseMachine;

// The subscription job: fetches which parts of the service the device's
// subscription holds and switches the tunnel (SASE) and LAN zero trust on
// and off accordingly; the document also goes to the front end (code 31)
// and to the settings database.
class SubscriptionJob {
public:
    static constexpr const char* kOvpnProfile = "c:\\ProgramData\\KYV Connect\\kyvconnect-openvpn.ovpn";

    struct Members {
        std::atomic<bool>& saseEnabled;
        std::atomic<bool>& lztDisabledBySubscription;
        std::atomic<bool>& servicesFromHome;
        std::atomic<bool>& stateChanged;
        KYVPhaseMachine& phase;
    };
    struct Hooks {
        // Stores the cleaned document where other threads read it.
        std::function<void(const std::string&)> storeDocument;
        std::function<std::string()> document;
        // Writes the settings database's "subscription".
        std::function<void(const std::string&)> persist;
        std::function<void(int code, int64_t value, const char* text)> notify;
        std::function<bool()> shouldBePaused;
        std::function<void()> stopWatchingNetworkEvents;
        std::function<void()> clearPauseUntil;
        std::function<void()> disconnect;
        // Cuts short the back-off wait of the phase in progress.
        std::function<void()> wakePhaseWait;
        std::function<bool()> lztPausedByUser;
        std::function<void(bool)> setLzt;
        std::function<void()> clearLztPause;
        std::function<std::string()> cannedReply;
        // Seconds of the back-off after this many retries.
        std::function<int(int retries)> backoff;
    };

    SubscriptionJob(JobEnvironment environment, Members members, Hooks hooks);

    void run();
    bool runOnce();

private:
    void agentPath(Conditional& trigger);
    // False when the thread is to end.
    bool directPath(Conditional& trigger);
    void sleepBackoff();
    // False when the thread is to end.
    bool apply(const std::string& text, Conditional& trigger);
    void applySase(json_object* document);
    void applyLzt(json_object* document);

    JobEnvironment m_env;
    Members m_members;
    Hooks m_hooks;
    int m_retries = 0;
    int64_t m_preconditionFailures = 0;
};
