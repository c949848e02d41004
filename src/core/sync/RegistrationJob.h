#pragma once

#include "core/sync/ApiJob.h"

#include <cstdint>
#include <functional>
#include <string>

class RegistrationRequest;

// Enrolment: posts the device name with a PIN or deploy key to the back
// end, which answers with the device's UDID. It always talks to the back
// end directly and needs no UDID, no finished start-up and no verified
// device; the front end follows with notification code 10.
class RegistrationJob {
public:
    struct Hooks {
        std::function<void(int code, int64_t value, const char* text)> notify;
        // The default gateway's MAC address; empty when none is known.
        std::function<std::string()> routerMac;
        // Keeps the MAC as the server's and in the setting "gatewayMac".
        std::function<void(const std::string&)> storeGatewayMac;
        std::function<std::string()> apiHost;
        std::function<std::string()> serial;
        // Installs the new UDID; false when it is refused.
        std::function<bool(const std::string&)> installUdid;
        std::function<void()> refreshIdentity;
        std::function<void()> stateChanged;
    };

    RegistrationJob(JobEnvironment environment, RegistrationRequest& request, Hooks hooks);

    void run();
    // One answered trigger; false when the job ends with the process.
    bool runOnce();

    static constexpr const char* kRegisterUrl = "https://%s/v1/agent/register";
    static constexpr const char* kDeployUrl = "https://%s/v1/agent/deploy";
    // Seconds waited after an empty reply, by attempt (plus the jitter).
    static constexpr int64_t kWaits[8] = {0, 1, 2, 4, 8, 8, 8, 60};

private:
    // The reply text of the front end's unreachable-server message.
    static std::string unreachableMessage();
    static std::string retryMessage(int64_t seconds);
    bool exitingDuring(bool logIt);

    JobEnvironment m_env;
    RegistrationRequest& m_request;
    Hooks m_hooks;
    // Grows over the life of the thread; a success does not reset it.
    uint32_t m_attempt = 0;
};
