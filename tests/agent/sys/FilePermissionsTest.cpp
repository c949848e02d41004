/*
 * Secures a file through PowerShell, restores it, and after each step reads owner, inheritance and
 * rules back through FileSecurity. The restore works on the state the securing left behind, so the
 * order of the two matters. Both calls are then made on a path with no file, where they must fail
 * with their own texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/sys/PowerShell.h"
#include "platform/files/FileSecurity.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

using namespace kyv::agent;
using kyv::agent::sys::PowerShell;
using kyv::platform::FileSecurity;

TEST(AgentFilePermissions, SecureThenRestoreAsTheHostRecordsThem)
{
    SimRootGuard root;
    // A quote in the path shows the value reaches the script as a literal.
    const std::string path = "C:\\Program Files\\Elastic\\Agent's\\elastic-agent.exe";
    // The Windows path is mapped to a host file, which has to exist before the calls below, since
    // both report an error for an absent one.
    auto host = kyv::platform::WinPath::toHost(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "MZ";

    // An Error is true when something failed, so ASSERT_FALSE here means success.
    ASSERT_FALSE(PowerShell::SecureFile(Context::background(), path));
    auto secured = FileSecurity::get(path);
    ASSERT_TRUE(secured);
    EXPECT_EQ(secured->owner, "NT AUTHORITY\\SYSTEM");
    EXPECT_FALSE(secured->inherits);
    // Comparing the whole list shows that SYSTEM's rule is the sole one left.
    EXPECT_EQ(secured->rules, std::vector<std::string>{"SYSTEM:FullControl:Allow"});

    ASSERT_FALSE(PowerShell::RestoreFilePermissions(Context::background(), path));
    auto restored = FileSecurity::get(path);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->owner, "BUILTIN\\Administrators");
    EXPECT_TRUE(restored->inherits);

    const std::string missing = "C:\\Program Files\\Elastic\\Endpoint\\elastic-endpoint.exe";
    Error secureMissing = PowerShell::SecureFile(Context::background(), missing);
    ASSERT_TRUE(secureMissing);
    EXPECT_NE(secureMissing.text().find("Cannot find path '" + missing + "' because it does not exist."), std::string::npos)
        << secureMissing.text();
    EXPECT_EQ(PowerShell::RestoreFilePermissions(Context::background(), missing).text(),
              "restoreFilePermissions: File does not exist: " + missing);
    // The two failed calls must not have left a security record for the absent path.
    EXPECT_FALSE(FileSecurity::get(missing));
}
