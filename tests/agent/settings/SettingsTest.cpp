/*
 * Checks how the agent's settings turn registry text into ports, flags, numbers and host lists,
 * and what they fall back to when a value is missing or unusable. Each test writes values to the
 * product key, calls a getter and compares the result, often together with the log lines the call
 * produced. The fixture collects those lines through a sink at debug level, so tests clear them
 * before the call they want to examine. Other tests delete the whole key to see getters return
 * defaults and setters report failure.
 */
#include <gtest/gtest.h>

#include <optional>

#include "agent/globalconsts/GlobalConsts.h"
#include "agent/logger/Logger.h"
#include "agent/settings/Settings.h"
#include "agent/sys/RegistrySettings.h"
#include "platform/registry/Registry.h"
#include "platform/sim/SimInstall.h"
#include "support/SimRootGuard.h"

using kyv::agent::settings::Settings;
using kyv::agent::sys::RegistrySettings;
using kyv::platform::Registry;
namespace logger = kyv::agent::logger;

namespace {
class AgentSettings : public ::testing::Test {
protected:
    SimRootGuard root;
    std::vector<std::string> lines;

    void SetUp() override
    {
        logger::Logger::install([this](std::string_view l) { lines.emplace_back(l); }, logger::Level::Debug);
    }
    // The sink captures this fixture, so it has to be replaced before the fixture is destroyed.
    void TearDown() override { logger::Logger::install(logger::Logger::Sink{}, logger::Level::Info); }

    // Sets (or with nothing, deletes) a value of the product key as the core family's 32-bit view stores it.
    void set(const std::string& name, std::optional<std::string> value)
    {
        if (value) Registry::setValue("HKLM\\SOFTWARE\\KYV\\KYV Connect", name, Registry::View::Wow32, Registry::Value::text(*value));
        else Registry::deleteValue("HKLM\\SOFTWARE\\KYV\\KYV Connect", name, Registry::View::Wow32);
    }
    // Looks for the text within one line at a time, so two calls joined by && may be satisfied by
    // different lines.
    bool logged(const std::string& text)
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};
} // namespace

TEST_F(AgentSettings, SharedPortTable)
{
    // A null warning means the call must log nothing at all. The default of 2000 is itself refused
    // when stored, with a warning, and 2001 is accepted; an empty string counts as a failed
    // conversion and not as a missing value.
    struct Case {
        std::optional<std::string> value;
        std::int64_t port;
        const char* warning;
    } cases[] = {
        {std::nullopt, 2000, "msg=\"failed to get shared port\""},
        {"", 2000, "msg=\"SharedPort: failed to convert shared port\" sharedPort=\"\""},
        {"abc", 2000, "msg=\"SharedPort: failed to convert shared port\" sharedPort=abc err.msg="},
        {"2000", 2000, "msg=\"SharedPort: illegal port\" sharedPort=2000"},
        {"80", 2000, "msg=\"SharedPort: illegal port\" sharedPort=80"},
        {"2001", 2001, nullptr},
        {"70000", 70000, nullptr},
    };
    for (const auto& c : cases) {
        // Keeps a warning from an earlier row from satisfying this one.
        lines.clear();
        set("sharedPort", c.value);
        EXPECT_EQ(Settings::SharedPort(), c.port) << c.value.value_or("<missing>");
        if (c.warning) EXPECT_TRUE(logged(c.warning)) << c.warning << " in " << (lines.empty() ? "" : lines[0]);
        else EXPECT_TRUE(lines.empty());
    }
    ASSERT_FALSE(Settings::SetSharedPort(5001));
    Registry::Value stored;
    // Reads the registry directly, to show that the setter stores the port as text in the same
    // 32-bit view that set() uses.
    ASSERT_EQ(Registry::getValue("HKLM\\SOFTWARE\\KYV\\KYV Connect", "sharedPort", Registry::View::Wow32, stored), 0u);
    EXPECT_EQ(stored.type, Registry::REG_SZ_TYPE);
    EXPECT_EQ(Settings::SharedPort(), 5001);
}

TEST_F(AgentSettings, BooleanAndNumberDefaults)
{
    // The getters are static and share one signature, so a plain function pointer lets one loop
    // cover them. The flags differ in their default: activeProbing stays on when missing or
    // unrecognised and goes off for "0", while the others shown need exactly "1", so "01", "1 "
    // and "true" all read as false.
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool (*get)();
        bool expected;
    } cases[] = {
        {"activeProbing", std::nullopt, &Settings::ActiveProbing, true},
        {"activeProbing", "0", &Settings::ActiveProbing, false},
        {"activeProbing", "no", &Settings::ActiveProbing, true},
        {"multiInterface", "1", &Settings::MultiInterface, true},
        {"multiInterface", "1 ", &Settings::MultiInterface, false},
        {"multiInterface", "true", &Settings::MultiInterface, false},
        {"overwriteRoute", "01", &Settings::OverwriteRoute, false},
        {"overwriteRoute", "1", &Settings::OverwriteRoute, true},
        {"veltoInternal", std::nullopt, &Settings::VeltoInternal, false},
        {"veltoInternal", "1", &Settings::VeltoInternal, true},
        {kyv::agent::globalconsts::kDecryptLogsValue, "1", &Settings::DecryptLogs, true},
        {kyv::agent::globalconsts::kDecryptLogsValue, std::nullopt, &Settings::DecryptLogs, false},
        {"purposefulPanic", std::nullopt, &Settings::ShouldCauseAgentPanic, false},
        {"purposefulPanic", "0", &Settings::ShouldCauseAgentPanic, false},
        {"purposefulPanic", "1", &Settings::ShouldCauseAgentPanic, true},
    };
    for (const auto& c : cases) {
        set(c.name, c.value);
        EXPECT_EQ(c.get(), c.expected) << c.name << "=" << c.value.value_or("<missing>");
    }

    // The table checked just the result; this part checks the level of the log line, a warning for
    // a missing value and plain information for one that was read.
    lines.clear();
    set("purposefulPanic", std::nullopt);
    Settings::ShouldCauseAgentPanic();
    EXPECT_TRUE(logged("level=WARN") && logged("ShouldCauseAgentPanic: failed to get cause agent panic setting"));
    lines.clear();
    set("purposefulPanic", "0");
    Settings::ShouldCauseAgentPanic();
    EXPECT_TRUE(logged("level=INFO") && logged("shouldCauseAgentPanic=0"));

    // The whole text must be an integer: "1.5" gives 0 and not 1, the same result as a missing
    // value, while a negative number passes through.
    for (auto [value, expected] : std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
             {"1733000000", 1733000000}, {"-5", -5}, {"1.5", 0}, {std::nullopt, 0}}) {
        set("lastPanicUpload", value);
        EXPECT_EQ(Settings::LastPanicUpload(), expected);
    }
    ASSERT_FALSE(Settings::SetLastPanicUpload(1734000000));
    EXPECT_EQ(Settings::LastPanicUpload(), 1734000000);

    set("lastClosestServer", "gw1.example");
    EXPECT_EQ(Settings::LastClosestServer(), "gw1.example");
    set("UDID", "abc-123");
    EXPECT_EQ(Settings::UDID().value, "abc-123");
}

TEST_F(AgentSettings, SecretIsStoredButNeverLogged)
{
    ASSERT_FALSE(Settings::SetSharedSecret("c2VjcmV0"));
    // Reading the value back proves that the first call stored it, so the silence checked below is
    // not due to a setter that does nothing.
    EXPECT_EQ(RegistrySettings::GetSetting(kyv::agent::globalconsts::kProductKeyPath, "sharedSecret").value, "c2VjcmV0");
    // Without its key the next call must fail, which takes it down the error path, where a message
    // could easily quote the value. The log is cleared so that the loop below sees that call's
    // lines.
    Registry::deleteKey(kyv::platform::SimInstall::kProductKey, Registry::View::Native64);
    lines.clear();
    auto err = Settings::SetSharedSecret("c2VjcmV0");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "SetSharedSecret: failed to set shared secret: setSetting: could not load settings/registry: "
                          "The system cannot find the file specified. err");
    for (const auto& l : lines) EXPECT_EQ(l.find("c2VjcmV0"), std::string::npos) << l;
}

TEST_F(AgentSettings, MissingKeyActsAsMissingValues)
{
    // This constant with the 64-bit view reaches the same key that set() writes through the 32-bit
    // view.
    Registry::deleteKey(kyv::platform::SimInstall::kProductKey, Registry::View::Native64);
    EXPECT_EQ(Settings::SharedPort(), 2000);
    EXPECT_TRUE(Settings::ActiveProbing());
    EXPECT_FALSE(Settings::MultiInterface());
    EXPECT_EQ(Settings::LastClosestServer(), "");
    auto udid = Settings::UDID();
    // Unlike the getters above, UDID has no default and hands its failure to the caller.
    EXPECT_EQ(udid.err.text(), "UDID failed: getSetting: could not load settings/registry: The system cannot find the file specified.");
    // An Error converts to true when it holds a failure, so this expects the setter to fail; it
    // does not create the missing key.
    EXPECT_TRUE(Settings::SetLastPanicUpload(1));
    // The prefix in this message differs from the method's name, which matters when searching the
    // code for a logged text.
    EXPECT_EQ(Settings::SetSharedPort(5001).text(),
              "SetAgentQuellixPort: failed to set port agentv2 listens on: setSetting: could not load settings/registry: "
              "The system cannot find the file specified. err");
}

TEST_F(AgentSettings, GetSettingTypes)
{
    const std::string key = kyv::agent::globalconsts::kProductKeyPath;
    // Stored as an expandable string, yet the getter returns the text as written, with %TEMP% left
    // in place.
    Registry::setValue(kyv::platform::SimInstall::kProductKey, "expand", Registry::View::Native64,
                       Registry::Value::text("%TEMP%\\x", Registry::REG_EXPAND_SZ_TYPE));
    Registry::setValue(kyv::platform::SimInstall::kProductKey, "number", Registry::View::Native64, Registry::Value::dword(7));
    EXPECT_EQ(RegistrySettings::GetSetting(key, "expand").value, "%TEMP%\\x");
    // A number is refused and not converted to text, with an error distinct from the one for an
    // absent value.
    EXPECT_EQ(RegistrySettings::GetSetting(key, "number").err.text(), "getSetting: key number is not string");
    EXPECT_EQ(RegistrySettings::GetSetting(key, "absent").err.text(), "getSetting: key absent does not exist");
}

TEST_F(AgentSettings, ProbeHostsFallBackToTheirBuiltInValues)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(Settings::RunbookLookupHost(), "www.google.com");
    EXPECT_EQ(Settings::NetworkConnectTestUrl(), "http://www.msftconnecttest.com/connecttest.txt");
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces. The single-element list at the end has no comma and does without.
    EXPECT_EQ(Settings::NetworkProbeDomains(), (List{"www.google.com", "www.msftconnecttest.com", "checkip.amazonaws.com"}));
    EXPECT_EQ(Settings::NetworkProbeInternalDomains(), (List{KYV_DEFAULT_API_HOST, KYV_DEFAULT_FLEET_HOST}));

    set("runbookProductLookupHost", "");
    // This differs from sharedPort, where an empty string is reported as a failed conversion.
    EXPECT_EQ(Settings::RunbookProductLookupHost(), "www.kyv-connect.invalid") << "empty counts as missing";
    set("runbookProductLookupHost", "site.test");
    EXPECT_EQ(Settings::RunbookProductLookupHost(), "site.test");
    set("networkProbeDomains", " one.test, two.test ,,three.test");
    // The text is split at commas, spaces around each name are trimmed and empty pieces dropped,
    // so the double comma adds no entry.
    EXPECT_EQ(Settings::NetworkProbeDomains(), (List{"one.test", "two.test", "three.test"}));
    set("networkProbeInternalDomains", "api.test");
    // A stored list replaces the built-in one entirely: one name set, one name returned.
    EXPECT_EQ(Settings::NetworkProbeInternalDomains(), List{"api.test"});
}
