#pragma once

#include "common/ProductSettings.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

// The settings with which a developer or tester changes the core without a
// new build. The forced tunnel node, the tunnel-type restriction and the
// Windows VPN clean-up switch always apply; test mode with canned back-end
// replies, plain-text logs, a fixed log level, libcurl's trace and route
// wiping apply only while the developer switch holds exactly "1". Re-read
// before every direct back-end request, so a change needs no restart.
class DevOverrides {
public:
    // The registry value of the product key that is the developer switch.
    static constexpr const char* kDeveloperSwitch = ProductSettings::kDeveloperSwitch;

    // Canned-reply file names: a ...Path names the reply body, a ...CodePath
    // the file with its status code.
    struct CannedPaths {
        std::string homePath, homeCodePath;
        std::string certificatePath;
        std::string ovpnPath, ovpnCodePath;
        std::string lztPath, lztCodePath;
        std::string conCertsPath, conCertsCodePath;
        std::string updatePath;
        std::string analyzersPath;
        std::string identityPath;
        std::string tunnelWFPPath, tunnelWFPCodePath;
        std::string serverNamePath;
        std::string subscriptionPath;
        std::string pollTimePath, pollTimeCodePath;
    };

    struct ForcedNode {
        std::string ip;
        std::string port;
        std::string publicKey;
    };

    // Where the overrides go. The VPN connection's three are left empty
    // while no connection object exists.
    struct Targets {
        std::function<void(bool)> setTestMode;          // the server's HTTPS client
        std::function<void(bool)> setCurlDebug;         // process-wide libcurl trace
        std::function<void(bool)> setPlainText;         // the logger's file form
        // Raised in developer mode, so the home policy's level stays away;
        // the level itself is whatever a front end or the policy last set.
        std::atomic<bool>* localLogLevel = nullptr;
        std::function<void(bool)> setDeveloperMode;     // VPN connection
        std::function<void(const std::string&)> setVpnRestrict;
        std::function<void(bool)> setNoWinVpnCleanup;
    };

    // Reads the settings and applies them; callers on several threads are
    // served one at a time.
    void update(const Targets& targets);

    bool testMode() const { return m_testMode; }
    CannedPaths cannedPaths() const;
    ForcedNode forcedNode() const;
    bool wipeRoutesOnDisconnect() const;

    // The canned-reply settings, by name, with the field each fills.
    struct CannedSetting {
        const char* name;
        std::string CannedPaths::*field;
    };
    static const CannedSetting kCannedSettings[18];

private:
    mutable std::mutex m_devSettingsMutex;
    std::atomic<bool> m_testMode{false};
    ForcedNode m_forcedNode;
    bool m_wipeRoutesOnDisconnect = false;
    CannedPaths m_paths;
};
