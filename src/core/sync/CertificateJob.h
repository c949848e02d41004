#pragma once

#include "core/sync/ApiJob.h"

#include <cstdint>
#include <functional>
#include <string>

// The CA certificate job: fetches the CA the back end assigns the device,
// installs it in the machine's trusted roots and every Firefox profile, and
// removes it when the back end stops sending one. After every evaluated
// cycle it tells the HTTPS client whether a CA is in place, which turns
// certificate revocation checks of the back-end requests off or on.
class CertificateJob {
public:
    struct Hooks {
        std::function<bool()> testMode;
        // The canned reply of the first direct request in test mode.
        std::function<std::string()> cannedReply;
        std::function<bool()> connectingOrPaused;
        std::function<void()> checkIPSecAdapter;
        std::function<void()> removeBadRoutes;
        // The store operations; tests count them.
        std::function<bool(const std::string& certificate, const std::string& fingerprint, bool add)> addRemoveCA;
    };

    static constexpr const char* kUrl = "https://%s/v1/agent/certificate";

    // The fingerprint of a CA installed before a restart is read back from
    // "injf", so that it can still be removed when the back end withdraws it.
    CertificateJob(JobEnvironment environment, Hooks hooks);

    void run();
    // One answered trigger; false when the job ends with the process.
    bool runOnce();

    // True when the text is exactly one PEM certificate of a certificate
    // authority (basic constraints CA:TRUE).
    static bool isOneCaCertificate(const std::string& text);

    const std::string& fingerprint() const { return m_caFingerprint; }

private:
    struct Outcome {
        bool answered = true;
        bool found = false;
        bool ended = false; // the process is exiting
    };
    Outcome agentPath(const std::string& udid);
    Outcome directPath();
    void evaluate(const Outcome& outcome);
    bool endIfExiting();

    JobEnvironment m_env;
    Hooks m_hooks;
    std::string m_caCertificate;
    std::string m_caFingerprint;
    std::string m_reply;
    uint32_t m_attempt = 0;
    int64_t m_preconditionFailures = 0;
};
