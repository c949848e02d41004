/*
 * Checks how stored setting texts turn into updater behaviour. It starts with readDecimal, the
 * lenient number reader, and then saves settings in a simulated root and reads them back through
 * VTUpdater. The tables show which settings accept any text beginning with the right number and
 * which demand an exact value.
 */
#include "corelib/VTSettings.h"
#include "support/ConsoleLogCapture.h"
#include "support/SimRootGuard.h"
#include "common/DecimalText.h"
#include "updater/VTUpdater.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(DecimalTextTest, ReadsLeadingNumber)
{
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    // Leading white space and one sign are accepted, and reading stops at the first character that
    // is not a digit, so "30s" is 30. A digit must follow the sign directly, which rules out "-
    // 1". A number beyond the 64-bit range gives nothing instead of being clamped: INT64_MAX is
    // read, one more is not.
    const Case cases[] = {
        {"600", 600},
        {"0", 0},
        {"-5", -5},
        {"+7", 7},
        {"  \t12", 12},
        {"30s", 30},
        {"1 ", 1},
        {"1abc", 1},
        {"01", 1},
        {"abc", {}},
        {"", {}},
        {"-", {}},
        {" ", {}},
        {"s30", {}},
        {"- 1", {}},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", {}},
        {"-9223372036854775809", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, readDecimal(c.text)) << '"' << c.text << '"';
}

// GoogleTest builds a new fixture object for each test, so every test gets its own root and starts
// without the settings of another.
class UpdaterSettingsTest : public ::testing::Test {
protected:
    SimRootGuard root;
    static void set(const char* name, const char* value) { VTSettings::saveSetting(name, value); }
};

TEST_F(UpdaterSettingsTest, DeveloperSwitchGatesTheTestSettings)
{
    set("versionPath", "C:\\dev\\version.json");
    set("upgradePath", "C:\\dev\\setup.exe");
    set("simulateUpdateReady", "1");
    struct Case {
        const char* value;
        bool on;
    };
    // The switch is on when the leading number is 1, so "1abc" and " +1" count, while "2" shows
    // that being non-zero is not enough. The three test settings stay saved throughout, yet they
    // read as empty or false while the switch is off.
    for (const Case& c : {Case{"1", true}, Case{"1 ", true}, Case{"1abc", true}, Case{" +1", true}, Case{"01", true},
                          Case{"2", false}, Case{"abc", false}, Case{"", false}, Case{"true", false}}) {
        set(VTUpdater::kDeveloperSwitch, c.value);
        const auto settings = VTUpdater::settingsNow();
        EXPECT_EQ(c.on, settings.developerMode) << c.value;
        EXPECT_EQ(c.on ? "C:\\dev\\version.json" : "", settings.versionPath) << c.value;
        EXPECT_EQ(c.on ? "C:\\dev\\setup.exe" : "", settings.upgradePath) << c.value;
        EXPECT_EQ(c.on, settings.simulateUpdateReady) << c.value;
    }
    set(VTUpdater::kDeveloperSwitch, "1");
    set("simulateUpdateReady", "1 ");
    // Unlike the switch, this setting needs exactly "1"; the trailing blank is enough to turn it
    // off.
    EXPECT_FALSE(VTUpdater::settingsNow().simulateUpdateReady);
}

TEST_F(UpdaterSettingsTest, OnlyExactOneDisablesAndOneManualUpdateCounts)
{
    struct Case {
        const char* value;
        bool disabled;
        bool manual;
    };
    // The same text goes into both settings to show the difference: "1 " still counts as a manual
    // update but does not disable the updater.
    for (const Case& c : {Case{"1", true, true}, Case{"true", false, false}, Case{"yes", false, false},
                          Case{"1 ", false, true}, Case{"0", false, false}, Case{"x", false, false}}) {
        set("disableUpdater", c.value);
        set("manualUpdate", c.value);
        const auto settings = VTUpdater::settingsNow();
        EXPECT_EQ(c.disabled, settings.disabled) << c.value;
        EXPECT_EQ(c.manual, settings.manualUpdate) << c.value;
        EXPECT_EQ(c.manual, VTUpdater::manualUpdateNow()) << c.value;
    }
    // This test never sets the developer switch, so an absent switch must read as off.
    const auto none = VTUpdater::settingsNow();
    EXPECT_FALSE(none.developerMode);
}

TEST_F(UpdaterSettingsTest, WaitTimeSettingChoosesTheWait)
{
    struct Case {
        const char* value; // nullptr: no setting
        int random;
        int64_t wait;
        bool manualLine;
        bool invalidLine;
    };
    // Without a usable setting the wait is 3000 seconds plus the random number folded below 600:
    // 1234 leaves 34 after two times 600, giving 3034. Zero, negative and empty values fall back
    // to that silently, while "abc" also logs a complaint. The upper limit of 86400 seconds is 24
    // × 3600.
    const Case cases[] = {
        {nullptr, 0, 3000, false, false},
        {nullptr, 599, 3599, false, false},
        {nullptr, 1234, 3034, false, false},
        {"600", 5, 600, true, false},
        {"0", 5, 3005, false, false},
        {"-5", 5, 3005, false, false},
        {"abc", 7, 3007, false, true},
        {"30s", 7, 30, true, false},
        {"", 7, 3007, false, false},
        // Past a day the wait is a day, whatever the number.
        {"86400", 7, 86400, true, false},
        {"86401", 7, 86400, true, false},
        {"999999999999999999", 7, 86400, true, false},
        {"9223372036854775807", 7, 86400, true, false},
    };
    for (const auto& c : cases) {
        if (c.value)
            set("versionWaitTime", c.value);
        else
            VTSettings::deleteSetting("versionWaitTime");
        // The expected line is built from the resulting wait, so a setting of 86401 has to be
        // logged as 86400, not as the number that was entered.
        ConsoleLogCapture log;
        EXPECT_EQ(c.wait, VTUpdater::chooseWaitSeconds(c.random)) << (c.value ? c.value : "(none)");
        EXPECT_EQ(c.manualLine, log.contains("waitAnHour: version check wait time has been manually set to: " + std::to_string(c.wait) + " seconds"))
            << (c.value ? c.value : "(none)");
        EXPECT_EQ(c.invalidLine, log.contains("waitAnHour: invalid input for versionWaitTime"))
            << (c.value ? c.value : "(none)");
    }
}

} // namespace
