/*
 * Checks who can reach the protected settings key and how private the simulator's files are.
 * Access is tried from child processes running kyvsim and from calls inside the test itself, with
 * KYV_SIM_ACCOUNT choosing the account in both cases. The last test creates a new root under a
 * permissive umask and reads back the modes.
 */
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/Registry.h"
#include "platform/host/SimRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using kyv::platform::ProtectedSettings;
using kyv::platform::Registry;
using kyv::platform::Win32Error;
namespace fs = std::filesystem;

namespace {

// system() returns a wait status, not an exit code. A command that did not exit normally gives -1,
// which matches none of the expected codes.
int exitCodeOf(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A path that cannot be read counts as 0777, so a missing file fails the privacy checks instead of
// passing them.
mode_t modeOf(const fs::path& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0777;
}

} // namespace

TEST(ProtectedSettingsAccess, OnlyLocalSystemAndAdministratorsReachTheKey)
{
    SimRootGuard root;
    // The single quotes keep the shell from treating the backslashes in the key, or blanks in the
    // path, as its own syntax.
    const std::string get = "'" + SimRootGuard::binary("kyvsim").string() + "' reg get '" + ProtectedSettings::kKey + "' LogCipherKey >/dev/null 2>&1";
    struct Case {
        const char* account;
        int code;
    };
    // Code 5 is the Win32 number for access denied, which kyvsim is expected to return as its exit
    // code.
    for (const Case& c : {Case{"User", 5}, Case{"LocalSystem", 0}, Case{"Administrator", 0}})
        EXPECT_EQ(exitCodeOf(std::string("KYV_SIM_ACCOUNT=") + c.account + " " + get), c.code) << c.account;

    // The commands above set the account for their own process only; from here the test process
    // itself acts as User.
    setenv("KYV_SIM_ACCOUNT", "User", 1);
    Registry::Value value;
    EXPECT_EQ(Registry::getValue(ProtectedSettings::kKey, "LogCipherKey", Registry::View::Native64, value),
              Win32Error::kAccessDenied);
    EXPECT_EQ(Registry::setValue(ProtectedSettings::kKey, "LogCipherKey", Registry::View::Native64,
                                 Registry::Value::text("mine")),
              Win32Error::kAccessDenied);
    EXPECT_EQ(Registry::createKey(std::string(ProtectedSettings::kKey) + "\\Sub", Registry::View::Native64),
              Win32Error::kAccessDenied);
    Registry::Key key;
    EXPECT_EQ(Registry::openKey(Registry::Root::LocalMachine, "SOFTWARE\\KYV\\Protected", Registry::View::Native64,
                                Registry::Access::Read, key),
              Win32Error::kAccessDenied);
    EXPECT_FALSE(ProtectedSettings::get("LogCipherKey"));
    // The product's own key stays open to users.
    std::vector<std::string> names;
    EXPECT_EQ(Registry::listValues("HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect", Registry::View::Native64, names),
              Win32Error::kSuccess);
    // Dropping the account before the last read shows that the value was there all along and only
    // access was refused.
    unsetenv("KYV_SIM_ACCOUNT");
    EXPECT_TRUE(ProtectedSettings::get("LogCipherKey"));
}

TEST(ProtectedSettingsAccess, TheDumpShowsTheValuesOnlyToThoseTheKeyGrantsThem)
{
    SimRootGuard root;
    const auto key = ProtectedSettings::get("LogCipherKey");
    const auto iv = ProtectedSettings::get("LogCipherIV");
    // Ends the test before the dereferences below if a value is missing. The minimum length also
    // keeps a chance match in the dump out of the question.
    ASSERT_TRUE(key && iv && key->size() >= 32);
    const std::string dump = "'" + SimRootGuard::binary("kyvsim").string() + "' dump";
    for (const char* account : {"User", "demo", "LocalSystem", "Administrator"}) {
        const bool granted = account == std::string("LocalSystem") || account == std::string("Administrator");
        int status = -1;
        const std::string text = shellOutput(std::string("KYV_SIM_ACCOUNT=") + account + " " + dump, &status);
        // The dump succeeds for every account listed; a refused one just does not get the two
        // values.
        EXPECT_EQ(0, status) << account;
        EXPECT_EQ(granted, text.find(*key) != std::string::npos) << account;
        EXPECT_EQ(granted, text.find(*iv) != std::string::npos) << account;
        // The rest of the registry stays in view.
        EXPECT_NE(std::string::npos, text.find("reg_values")) << account;
    }
}

TEST(ProtectedSettingsAccess, TheRootAndItsHostStateArePrivateWhateverTheUmask)
{
    SimRootGuard holder;
    const fs::path root = holder.root() / "fresh";
    // With umask 022 a plain 0777 directory would become 0755 and a plain 0666 file 0644, so the
    // modes below hold only if they are set on purpose.
    ASSERT_EQ(exitCodeOf("umask 022 && KYV_SIM_ROOT='" + root.string() + "' '" + SimRootGuard::binary("kyvsim").string() + "' init >/dev/null"),
              0);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / "host"), 0700u);
    EXPECT_EQ(modeOf(root / "host" / "state.sqlite"), 0600u);
}
