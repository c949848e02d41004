/*
 * Checks how product settings are stored, read and logged. A test writes through the settings
 * class, the raw registry layer or the kyvsim process, and reads back by another of these routes,
 * so that a cached value or a private format would show. Log output is captured around the calls,
 * partly to check its wording and partly to keep it out of the test's output. The last tests cover
 * the switches derived from stored settings, where only the exact text "1" counts as set.
 */
#include "SettingsFixture.h"

#include "corelib/VTSettings.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The product key as written out for the 64-bit view; the tool is given this path while the
// settings class finds the key by itself.
const std::string kWindowsProductKey = "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";
}

TEST_F(SettingsTest, AnotherProcessesWritesAreSeenByTheNextRead)
{
    ASSERT_EQ(kyvsim({"reg", "set", kWindowsProductKey, "sharedPort", "4321"}), 0);
    EXPECT_EQ(VTSettings::getSetting("sharedPort"), "4321");
    // Changed again after this process has already read it: the second read would still give 4321
    // if settings were cached.
    ASSERT_EQ(kyvsim({"reg", "set", kWindowsProductKey, "sharedPort", "4322"}), 0);
    EXPECT_EQ(VTSettings::getSetting32("sharedPort"), "4322");

    startCapture();
    VTSettings::saveSetting("winCoreListPort", "6634");
    capturedLog();
    std::string out;
    ASSERT_EQ(kyvsim({"reg", "get", kWindowsProductKey, "winCoreListPort"}, &out), 0);
    // The newline is added by the tool and is not part of the stored value.
    EXPECT_EQ(out, "6634\n");

    ASSERT_EQ(kyvsim({"reg", "del", kWindowsProductKey, "winCoreListPort"}), 0);
    EXPECT_EQ(VTSettings::getSetting("winCoreListPort"), "");
}

TEST_F(SettingsTest, AWriterKilledMidUpdateLeavesTheOldOrTheNewValue)
{
    // A value of 256 KiB made of one repeated letter exposes a partial update, either by its
    // length or by a mix of both letters.
    const size_t size = 256 * 1024;
    startCapture();
    VTSettings::saveSetting("lastClosestServer", std::string(size, 'a'));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    if (writer == 0) {
        (void)!freopen("/dev/null", "w", stdout);
        // The child never leaves this loop, so it cannot run on into the rest of the test; the
        // signal from the parent is what ends it.
        for (unsigned i = 0;; ++i) {
            VTSettings::saveSetting("lastClosestServer", std::string(size, i % 2 ? 'a' : 'b'));
            // Signals once both letters have been saved, at i = 0 and i = 1, so the parent knows
            // that updates are under way.
            if (i == 1)
                (void)!write(ready[1], "x", 1);
        }
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // Gives the writer time for further updates, so the kill falls at an arbitrary point in one of
    // them.
    usleep(20000);
    kill(writer, SIGKILL);
    // The writer must be gone before the value is read, or a late write could hide what the kill
    // left behind.
    waitpid(writer, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    std::string value = VTSettings::getSetting("lastClosestServer");
    ASSERT_EQ(value.size(), size);
    // Either letter is right, since the kill may come before or after an update takes effect; a
    // mixture is not.
    EXPECT_TRUE(value == std::string(size, 'a') || value == std::string(size, 'b'));
    // The store must still accept writes, so nothing held by the killed process may block the next
    // one.
    VTSettings::saveSetting("lastClosestServer", "gw-1");
    EXPECT_EQ(VTSettings::getSetting("lastClosestServer"), "gw-1");
    capturedLog();
}

TEST_F(SettingsTest, SettingsAreStoredWithoutNulAndReadTheSameWithOrWithoutOne)
{
    startCapture();
    VTSettings::saveSetting("UseLocalDNS", "1");
    capturedLog();
    Registry::Value stored;
    ASSERT_EQ(Registry::getValue(kProductKey, "UseLocalDNS", Registry::View::Native64, stored), Win32Error::kSuccess);
    EXPECT_EQ(stored.type, Registry::REG_SZ_TYPE);
    // One byte: the settings class stores no closing NUL, but must accept one written by others,
    // as the table below shows.
    EXPECT_EQ(stored.data, "1");

    struct Case {
        Registry::Value value;
        std::string expected;
    };
    // Text reads the same with or without the NUL, and %TEMP% stays unexpanded. The DWORD and the
    // list are not text and read as empty, although values of those names exist.
    const std::vector<Case> cases = {
        {Registry::Value::text("gw.example", Registry::REG_SZ_TYPE, false), "gw.example"},
        {Registry::Value::text("gw.example", Registry::REG_SZ_TYPE, true), "gw.example"},
        {Registry::Value::text("", Registry::REG_SZ_TYPE, false), ""},
        {Registry::Value::text("", Registry::REG_SZ_TYPE, true), ""},
        {Registry::Value::text("%TEMP%\\x", Registry::REG_EXPAND_SZ_TYPE, true), "%TEMP%\\x"},
        {Registry::Value::dword(1), ""},
        {Registry::Value::multiText({"a", "b"}), ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Every row gets a name of its own, v0 to v6, so no row can pass on the value of an
        // earlier one.
        put("v" + std::to_string(i), cases[i].value);
        EXPECT_EQ(VTSettings::getSetting("v" + std::to_string(i)), cases[i].expected) << i;
    }
    EXPECT_EQ(VTSettings::getSetting("neverWritten"), "");

    // The same through a second process writing both forms.
    ASSERT_EQ(kyvsim({"reg", "set", "--nul", kWindowsProductKey, "gatewayMac", "aa:bb"}), 0);
    EXPECT_EQ(VTSettings::getSetting("gatewayMac"), "aa:bb");
    ASSERT_EQ(kyvsim({"reg", "set", kWindowsProductKey, "gatewayMac", "aa:cc"}), 0);
    EXPECT_EQ(VTSettings::getSetting("gatewayMac"), "aa:cc");
}

TEST_F(SettingsTest, TheThreePathsReachOnePhysicalKey)
{
    startCapture();
    VTSettings::saveSetting("pauseUntil", "1700000000");
    EXPECT_EQ(VTSettings::getSetting("pauseUntil"), "1700000000");
    VTSettings::deleteSetting("pauseUntil");
    // The repeat is deliberate: the first call deletes the value, the second finds none and must
    // log the failure checked below.
    VTSettings::deleteSetting("pauseUntil");
    std::string log = capturedLog();
    EXPECT_EQ(VTSettings::getSetting("pauseUntil"), "");
    EXPECT_NE(log.find("Sucessfully saved 1700000000 to pauseUntil with keyPath SOFTWARE\\WOW6432Node\\KYV\\KYV Connect"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Successfully deleted key pauseUntil"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to delete registry key pauseUntil"), std::string::npos) << log;

    // The 64-bit view of the short path is another key, and it does not exist.
    Registry::Key key;
    EXPECT_EQ(Registry::openKey(Registry::Root::LocalMachine, "SOFTWARE\\KYV\\KYV Connect", Registry::View::Native64,
                                Registry::Access::Read, key),
              Win32Error::kFileNotFound);
    // The same short path as above, yet here it opens: only the view differs, and the 32-bit one
    // leads to WOW6432Node.
    EXPECT_EQ(Registry::openKey(Registry::Root::LocalMachine, "SOFTWARE\\KYV\\KYV Connect", Registry::View::Wow32,
                                Registry::Access::Read, key),
              Win32Error::kSuccess);
}

TEST_F(SettingsTest, WithoutTheProductKeyWritesFailAndLogAndNothingCreatesIt)
{
    ASSERT_EQ(Registry::deleteKey(kProductKey, Registry::View::Native64), Win32Error::kSuccess);
    startCapture();
    VTSettings::saveSetting("UDID", "device-1");
    // Saving and deleting open the key by different paths, and each log line names its own, so
    // both are checked.
    VTSettings::deleteSetting("UDID");
    std::string log = capturedLog();
    EXPECT_NE(log.find("Error creating registry key for UDID from keyPath SOFTWARE\\WOW6432Node\\KYV\\KYV Connect result "
                       "error: 2"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Error opening registry key for KYV Connect from path: SOFTWARE\\KYV\\KYV Connect"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Sucessfully"), std::string::npos);
    // A failed save must not bring the key back; a missing product key stays missing until
    // something else creates it.
    EXPECT_FALSE(Registry::keyExists(kProductKey, Registry::View::Native64));
    EXPECT_EQ(VTSettings::getSetting("UDID"), "");
    EXPECT_FALSE(VTSettings::isKyvAgentV2Enabled());
}

TEST_F(SettingsTest, SecretValuesNeverReachTheLog)
{
    startCapture();
    // Three names whose values must be masked, followed by an ordinary one that must still be
    // logged in clear.
    VTSettings::saveSetting("apiBearerToken", "tok-5f1c9e");
    VTSettings::saveSetting("sharedSecret", "wrapped-ca-77");
    VTSettings::saveSetting("forceNodePublicKey", "pk-aa");
    VTSettings::saveSetting("sharedPort", "4433");
    std::string log = capturedLog();
    for (const char* secret : {"tok-5f1c9e", "wrapped-ca-77", "pk-aa"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_NE(log.find("Sucessfully saved ******** to apiBearerToken"), std::string::npos) << log;
    EXPECT_NE(log.find("Sucessfully saved 4433 to sharedPort"), std::string::npos) << log;
    // The masking applies to the log line alone; the stored value is the real one.
    EXPECT_EQ(VTSettings::getSetting("apiBearerToken"), "tok-5f1c9e");
}

TEST_F(SettingsTest, AgentLinkTruthTable)
{
    // A null pointer means that the value is absent, while "" is stored as an empty text; both
    // must count as not set.
    struct Case {
        const char* local;
        const char* remote;
        const char* heartbeat;
        bool enabled;
    };
    // The link is on when the heartbeat is exactly "1" and neither switch is exactly "1". Nothing
    // is trimmed or parsed as a number: " 1" or "01" fails as a heartbeat, and for the same reason
    // does not act as a switch.
    const Case cases[] = {
        {nullptr, nullptr, "1", true},   {"", "", "1", true},       {"0", "0", "1", true},
        {"1", nullptr, "1", false},      {nullptr, "1", "1", false}, {"1", "1", "1", false},
        {nullptr, nullptr, "0", false},  {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, " 1", false}, {nullptr, nullptr, "1 ", false}, {nullptr, nullptr, "01", false},
        {"1 ", " 1", "1", true},         {"01", nullptr, "1", true},
    };
    for (const Case& c : cases) {
        // Null entries write nothing, so values from the previous row have to go first. Otherwise
        // the local "1" of the fourth row would still count in the fifth. The result is ignored
        // because a value may not exist.
        for (const char* name : {"localForceLegacyAgent", "remoteForceLegacyAgent", "heartbeatSucceeded"})
            Registry::deleteValue(kProductKey, name, Registry::View::Native64);
        if (c.local)
            put("localForceLegacyAgent", Registry::Value::text(c.local));
        if (c.remote)
            put("remoteForceLegacyAgent", Registry::Value::text(c.remote));
        if (c.heartbeat)
            put("heartbeatSucceeded", Registry::Value::text(c.heartbeat));
        EXPECT_EQ(VTSettings::isKyvAgentV2Enabled(), c.enabled)
            << "local=" << (c.local ? c.local : "-") << " remote=" << (c.remote ? c.remote : "-")
            << " heartbeat=" << (c.heartbeat ? c.heartbeat : "-");
    }
    // A heartbeat written by a program that stores the NUL counts as well.
    Registry::deleteValue(kProductKey, "localForceLegacyAgent", Registry::View::Native64);
    Registry::deleteValue(kProductKey, "remoteForceLegacyAgent", Registry::View::Native64);
    put("heartbeatSucceeded", Registry::Value::text("1", Registry::REG_SZ_TYPE, true));
    EXPECT_TRUE(VTSettings::isKyvAgentV2Enabled());
}

TEST_F(SettingsTest, ForcedLegacyWireguardByEitherSwitch)
{
    EXPECT_FALSE(VTSettings::isForceLegacyWireguard());
    put("remoteForceLegacyWireguard", Registry::Value::text("1"));
    EXPECT_TRUE(VTSettings::isForceLegacyWireguard());
    // The remote switch is turned off before the local one is set, so the next result can come
    // from the local switch alone.
    put("remoteForceLegacyWireguard", Registry::Value::text("0"));
    put("localForceLegacyWireguard", Registry::Value::text("1"));
    EXPECT_TRUE(VTSettings::isForceLegacyWireguard());
    // With the remote switch at "0", the trailing space alone decides: "1 " is not "1", so the
    // switch is off.
    put("localForceLegacyWireguard", Registry::Value::text("1 "));
    EXPECT_FALSE(VTSettings::isForceLegacyWireguard());
}
