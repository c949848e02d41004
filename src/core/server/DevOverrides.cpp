/*
 * Reads the developer settings in one pass, keeps some for the getters and pushes the others out
 * through the callbacks in Targets. One mutex covers the whole pass, so the getters see the values
 * of a finished update; only test mode is an atomic that is read without it.
 */
#include "core/server/DevOverrides.h"

#include "corelib/VTSettings.h"

// The size is also stated in the header; raising it without adding an entry here would leave a
// null name and field for update to use.
const DevOverrides::CannedSetting DevOverrides::kCannedSettings[18] = {
    {"homePath", &CannedPaths::homePath},
    {"homeCodePath", &CannedPaths::homeCodePath},
    {"certificatePath", &CannedPaths::certificatePath},
    {"ovpnPath", &CannedPaths::ovpnPath},
    {"ovpnCodePath", &CannedPaths::ovpnCodePath},
    {"lztPath", &CannedPaths::lztPath},
    {"lztCodePath", &CannedPaths::lztCodePath},
    {"conCertsPath", &CannedPaths::conCertsPath},
    {"conCertsCodePath", &CannedPaths::conCertsCodePath},
    {"updatePath", &CannedPaths::updatePath},
    {"analyzersPath", &CannedPaths::analyzersPath},
    {"identityPath", &CannedPaths::identityPath},
    {"tunnelWFPPath", &CannedPaths::tunnelWFPPath},
    {"tunnelWFPCodePath", &CannedPaths::tunnelWFPCodePath},
    {"serverNamePath", &CannedPaths::serverNamePath},
    {"subscriptionPath", &CannedPaths::subscriptionPath},
    {"pollTimePath", &CannedPaths::pollTimePath},
    {"pollTimeCodePath", &CannedPaths::pollTimeCodePath},
};

void DevOverrides::update(const Targets& targets)
{
    // Held while the callbacks run, so none of them may call a locking getter or update of this
    // object on the same thread.
    std::lock_guard lock(m_devSettingsMutex);
    const bool developer = VTSettings::getSetting(kDeveloperSwitch) == "1";

    m_forcedNode.ip = VTSettings::getSetting("forceNodeIP");
    m_forcedNode.port = VTSettings::getSetting("forceNodePort");
    m_forcedNode.publicKey = VTSettings::getSetting("forceNodePublicKey");

    m_testMode = developer;
    targets.setTestMode(developer);
    // The VPN callbacks may be empty and are tested first. The test mode, plain text and trace
    // callbacks must be set, as calling an empty std::function throws.
    if (targets.setDeveloperMode)
        targets.setDeveloperMode(developer);
    targets.setPlainText(developer);
    // With the switch off every file name is cleared, so none from an earlier developer session
    // remains.
    for (const CannedSetting& setting : kCannedSettings)
        m_paths.*setting.field = developer ? VTSettings::getSetting(setting.name) : std::string();
    if (developer) {
        if (targets.localLogLevel)
            *targets.localLogLevel = true;
        // Any other value leaves the trace as it is until the switch goes off.
        if (VTSettings::getSetting("curlDebug") == "1")
            targets.setCurlDebug(true);
        m_wipeRoutesOnDisconnect = VTSettings::getSetting("wipeRoutesOnDisconnect") == "1";
    } else {
        // The local-log-level flag stays: the front end's command raises it too.
        m_wipeRoutesOnDisconnect = false;
        targets.setCurlDebug(false);
    }

    if (targets.setVpnRestrict)
        targets.setVpnRestrict(VTSettings::getSetting("vpnRestrict"));
    if (targets.setNoWinVpnCleanup)
        targets.setNoWinVpnCleanup(VTSettings::getSetting("noWinVpnCleanup") == "1");
}

DevOverrides::CannedPaths DevOverrides::cannedPaths() const
{
    std::lock_guard lock(m_devSettingsMutex);
    // Returns a copy made under the lock, so all the names come from the same update.
    return m_paths;
}

DevOverrides::ForcedNode DevOverrides::forcedNode() const
{
    std::lock_guard lock(m_devSettingsMutex);
    return m_forcedNode;
}

bool DevOverrides::wipeRoutesOnDisconnect() const
{
    std::lock_guard lock(m_devSettingsMutex);
    return m_wipeRoutesOnDisconnect;
}
