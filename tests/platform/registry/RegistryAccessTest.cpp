/*
 * Checks that the User account can read the machine hive but not change it, while it can still
 * write to its own hive. A value is planted with full rights, then each way of changing it is
 * tried as User, first through Registry calls and then through the kyvsim command. Reading the
 * value back shows that the refused attempts left no trace, and two privileged accounts then make
 * the same change successfully.
 */
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using kyv::platform::Registry;
using kyv::platform::Win32Error;

namespace {

constexpr const char* kProductKey = "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";

// Sets the account for one block and removes it at the end, also when an ASSERT leaves the test
// early. The variable is removed, not put back to an earlier value, so scopes must not be nested.
struct AccountScope {
    explicit AccountScope(const char* account) { setenv("KYV_SIM_ACCOUNT", account, 1); }
    ~AccountScope() { unsetenv("KYV_SIM_ACCOUNT"); }
};

} // namespace

// An ordinary account reads the machine's settings but cannot change them:
// a value planted there (a switch that turns the watchdog off, say) would
// otherwise reach the services running as LocalSystem.
TEST(RegistryAccess, AnOrdinaryAccountReadsTheMachineHiveButCannotChangeIt)
{
    SimRootGuard root;
    ASSERT_EQ(Registry::setValue(kProductKey, "planted", Registry::View::Native64, Registry::Value::text("before")),
              Win32Error::kSuccess);
    // Created before the switch of account, so that the user's later write depends on nothing but
    // the right to set a value.
    ASSERT_EQ(Registry::createKey("HKCU\\Software\\Mine", Registry::View::Native64), Win32Error::kSuccess);
    {
        AccountScope user("User");
        Registry::Value value;
        EXPECT_EQ(Registry::getValue(kProductKey, "planted", Registry::View::Native64, value), Win32Error::kSuccess);
        EXPECT_EQ(value.data, "before");
        std::vector<std::string> names;
        EXPECT_EQ(Registry::listValues(kProductKey, Registry::View::Native64, names), Win32Error::kSuccess);

        EXPECT_EQ(Registry::setValue(kProductKey, "planted", Registry::View::Native64, Registry::Value::text("after")),
                  Win32Error::kAccessDenied);
        EXPECT_EQ(Registry::deleteValue(kProductKey, "planted", Registry::View::Native64), Win32Error::kAccessDenied);
        EXPECT_EQ(Registry::createKey(std::string(kProductKey) + "\\Sub", Registry::View::Native64),
                  Win32Error::kAccessDenied);
        EXPECT_EQ(Registry::deleteKey(kProductKey, Registry::View::Native64), Win32Error::kAccessDenied);
        Registry::Key key;
        // The right is checked when the key is opened: asking for Write fails at once, while the
        // same key opens for Read just below.
        EXPECT_EQ(Registry::openKey(Registry::Root::LocalMachine, "SOFTWARE\\WOW6432Node\\KYV\\KYV Connect",
                                    Registry::View::Native64, Registry::Access::Write, key),
                  Win32Error::kAccessDenied);
        EXPECT_EQ(Registry::openKey(Registry::Root::LocalMachine, "SOFTWARE\\WOW6432Node\\KYV\\KYV Connect",
                                    Registry::View::Native64, Registry::Access::Read, key),
                  Win32Error::kSuccess);
        // The user's own hive stays theirs.
        EXPECT_EQ(Registry::setValue("HKCU\\Software\\Mine", "v", Registry::View::Native64, Registry::Value::dword(1)),
                  Win32Error::kSuccess);
    }
    // The same change from another process, so the refusal has to hold there as well. The account
    // is put in front of this command for each run.
    const std::string set = "'" + SimRootGuard::binary("kyvsim").string() + "' reg set '" + kProductKey +
        "' planted viasim >/dev/null 2>&1";
    int status = -1;
    shellOutput("KYV_SIM_ACCOUNT=User " + set, &status);
    EXPECT_EQ(status, 5);
    Registry::Value value;
    // Neither the calls nor the command may have altered the value, so it must still be the one
    // planted at the start.
    ASSERT_EQ(Registry::getValue(kProductKey, "planted", Registry::View::Native64, value), Win32Error::kSuccess);
    EXPECT_EQ(value.data, "before");
    // Administrators and LocalSystem change it as before.
    for (const char* account : {"LocalSystem", "Administrator"}) {
        shellOutput(std::string("KYV_SIM_ACCOUNT=") + account + " " + set, &status);
        EXPECT_EQ(status, 0) << account;
    }
}
