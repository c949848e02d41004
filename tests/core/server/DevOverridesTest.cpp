/*
 * Checks how DevOverrides turns stored settings into switches and paths. Each update reads the
 * settings and passes the results on through a set of target functions; the tests record those
 * calls in Seen and compare them with what the object itself reports. The developer switch governs
 * test mode, the canned paths and the debug output, while the forced node and the connection
 * settings work without it.
 */
#include "core/server/DevOverrides.h"

#include "corelib/VTSettings.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace {

// What the overrides last told each target.
struct Seen {
    // An empty optional means the target was not called, which is different from being told false.
    std::optional<bool> testMode, curlDebug, plainText, developerMode, noWinVpnCleanup;
    std::optional<std::string> vpnRestrict;
    std::atomic<bool> localLogLevel{false};
};

DevOverrides::Targets targetsFor(Seen& seen, bool withVpnConn)
{
    // The functions hold seen by reference, so it must outlive the targets. Without a connection
    // the last three stay empty, and update has to cope with that.
    DevOverrides::Targets targets;
    targets.setTestMode = [&seen](bool on) { seen.testMode = on; };
    targets.setCurlDebug = [&seen](bool on) { seen.curlDebug = on; };
    targets.setPlainText = [&seen](bool on) { seen.plainText = on; };
    targets.localLogLevel = &seen.localLogLevel;
    if (withVpnConn) {
        targets.setDeveloperMode = [&seen](bool on) { seen.developerMode = on; };
        targets.setVpnRestrict = [&seen](const std::string& text) { seen.vpnRestrict = text; };
        targets.setNoWinVpnCleanup = [&seen](bool on) { seen.noWinVpnCleanup = on; };
    }
    return targets;
}

TEST(DevOverrides, OnlyTheSingleCharacterOneTurnsTheSwitchOn)
{
    SimRootGuard root;
    VTSettings::saveSetting("homePath", "C:\\canned\\home.json");
    // The value is compared as a whole: a trailing blank, a second digit or a word such as "true"
    // leaves the switch off.
    for (const char* value : {"1 ", "true", "", "11"}) {
        VTSettings::saveSetting(DevOverrides::kDeveloperSwitch, value);
        DevOverrides overrides;
        Seen seen;
        overrides.update(targetsFor(seen, true));
        EXPECT_FALSE(overrides.testMode()) << value;
        // This also fails on an empty optional, so the target must have been told false and not
        // merely left alone.
        EXPECT_EQ(seen.testMode, false);
        EXPECT_EQ(overrides.cannedPaths().homePath, "");
    }
}

TEST(DevOverrides, SwitchOnThenOffWithdrawsEverything)
{
    SimRootGuard root;
    VTSettings::saveSetting(DevOverrides::kDeveloperSwitch, "1");
    // Each setting gets a path ending in its own name, so two fields mixed up in the table would
    // show in the comparison through the member pointers below.
    for (const DevOverrides::CannedSetting& setting : DevOverrides::kCannedSettings)
        VTSettings::saveSetting(setting.name, std::string("C:\\canned\\") + setting.name);
    VTSettings::saveSetting("curlDebug", "1");
    VTSettings::saveSetting("wipeRoutesOnDisconnect", "1");
    DevOverrides overrides;
    Seen seen;
    overrides.update(targetsFor(seen, true));
    EXPECT_TRUE(overrides.testMode());
    EXPECT_EQ(seen.testMode, true);
    EXPECT_EQ(seen.developerMode, true);
    EXPECT_EQ(seen.plainText, true);
    EXPECT_EQ(seen.curlDebug, true);
    EXPECT_TRUE(seen.localLogLevel);
    EXPECT_TRUE(overrides.wipeRoutesOnDisconnect());
    const DevOverrides::CannedPaths on = overrides.cannedPaths();
    for (const DevOverrides::CannedSetting& setting : DevOverrides::kCannedSettings)
        EXPECT_EQ(on.*setting.field, std::string("C:\\canned\\") + setting.name);

    // curlDebug removed with the switch still on: the trace stays.
    VTSettings::deleteSetting("curlDebug");
    // Emptied so that the next update shows whether it calls the target at all.
    seen.curlDebug.reset();
    overrides.update(targetsFor(seen, true));
    EXPECT_FALSE(seen.curlDebug.has_value());

    VTSettings::saveSetting(DevOverrides::kDeveloperSwitch, "0");
    // The same object is updated again, since withdrawing concerns what an earlier update had
    // turned on.
    overrides.update(targetsFor(seen, true));
    EXPECT_FALSE(overrides.testMode());
    EXPECT_EQ(seen.testMode, false);
    EXPECT_EQ(seen.developerMode, false);
    EXPECT_EQ(seen.plainText, false);
    // The curlDebug setting is already gone, yet turning the switch off must still end the trace
    // it started.
    EXPECT_EQ(seen.curlDebug, false);
    EXPECT_TRUE(seen.localLogLevel);   // never lowered here: the front end's command raises it too
    EXPECT_FALSE(overrides.wipeRoutesOnDisconnect());
    const DevOverrides::CannedPaths off = overrides.cannedPaths();
    for (const DevOverrides::CannedSetting& setting : DevOverrides::kCannedSettings)
        EXPECT_EQ(off.*setting.field, "") << setting.name;
}

TEST(DevOverrides, ForcedNodeAndConnectionSettingsApplyWithoutTheSwitch)
{
    SimRootGuard root;
    VTSettings::saveSetting("forceNodeIP", "203.0.113.9");
    VTSettings::saveSetting("forceNodePort", "51820");
    VTSettings::saveSetting("forceNodePublicKey", "pk=");
    VTSettings::saveSetting("vpnRestrict", "wireguard");
    VTSettings::saveSetting("noWinVpnCleanup", "1");
    // No developer switch was saved in this root, so whatever applies here does so without it.
    DevOverrides overrides;
    Seen seen;
    overrides.update(targetsFor(seen, true));
    EXPECT_EQ(overrides.forcedNode().ip, "203.0.113.9");
    EXPECT_EQ(overrides.forcedNode().port, "51820");
    EXPECT_EQ(overrides.forcedNode().publicKey, "pk=");
    EXPECT_EQ(seen.vpnRestrict, "wireguard");
    EXPECT_EQ(seen.noWinVpnCleanup, true);

    // Without a connection object only the server's own members change.
    Seen none;
    overrides.update(targetsFor(none, false));
    EXPECT_FALSE(none.vpnRestrict.has_value());
    EXPECT_FALSE(none.developerMode.has_value());
    // The forced node is kept in the object itself and is there whether or not a connection
    // exists.
    EXPECT_EQ(overrides.forcedNode().ip, "203.0.113.9");
}

} // namespace
