/*
 * Checks which folders ClientFolders::isUserFolder accepts as belonging to a user. The fixture
 * registers one profile, alice, and creates folders inside and outside it in the simulated root.
 * The tests then ask about spellings of those paths, about folders without a profile, and about
 * paths that pass through a symbolic link.
 */
#include "core/server/ClientFolders.h"
#include "platform/registry/Registry.h"
#include "platform/host/WinPath.h"

#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <filesystem>

using kyv::platform::Registry;
using kyv::platform::WinPath;

namespace {

class ClientFoldersTest : public testing::Test {
protected:
    ClientFoldersTest()
    {
        // The profile path is stored as an expandable string, so %SystemDrive% has to be expanded
        // before C:\Users\alice can match.
        const std::string key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1001";
        Registry::createKey(key, Registry::View::Native64);
        Registry::setValue(key, "ProfileImagePath", Registry::View::Native64,
                           Registry::Value::text("%SystemDrive%\\Users\\alice", Registry::REG_EXPAND_SZ_TYPE));
        // The folders of bob and of the system exist on disk too, so their refusal cannot come
        // from a missing folder.
        for (const char* folder : {"C:\\Users\\alice\\Desktop", "C:\\Users\\alice\\AppData\\Local\\Temp",
                                   "C:\\Users\\bob\\Desktop", "C:\\Windows\\System32\\config"})
            std::filesystem::create_directories(WinPath::toHost(folder));
    }

    SimRootGuard m_sim;
};

} // namespace

TEST_F(ClientFoldersTest, OnlyPlainExistingFoldersOfAProfileAreAccepted)
{
    struct Case {
        const char* path;
        bool accepted;
    };
    // Letter case, forward slashes and a closing backslash make no difference, while a "." or ".."
    // component is refused, even in "Desktop\.", which would stay inside the profile.
    const Case cases[] = {
        {"C:\\Users\\alice\\Desktop", true},
        {"c:\\users\\ALICE\\desktop\\", true},
        {"C:/Users/alice/AppData/Local/Temp", true},
        {"C:\\Users\\alice", true},
        {"C:\\Users\\alice\\Missing", false},
        {"C:\\Users\\bob\\Desktop", false},          // no profile of the machine
        {"C:\\Windows\\System32\\config", false},
        {"C:\\Users\\alice\\Desktop\\..\\..\\..\\Windows", false},
        {"C:\\Users\\alice\\Desktop\\.", false},
        {"C:\\Users\\alice\\Desktop' ; Remove-Item C:\\ -Recurse ; '", false},
        {"C:\\Users\\alice\\Desktop\" & calc", false},
        {"\\\\server\\share\\Users\\alice", false},
        {"Users\\alice\\Desktop", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClientFolders::isUserFolder(c.path), c.accepted) << c.path;
}

TEST_F(ClientFoldersTest, ALinkOnTheWayIsRefused)
{
    // The link's target and its config folder exist, so a check for existence alone would accept
    // both paths.
    std::filesystem::create_directory_symlink(WinPath::toHost("C:\\Windows\\System32"),
                                              WinPath::toHost("C:\\Users\\alice\\Desktop\\sys"));
    EXPECT_FALSE(ClientFolders::isUserFolder("C:\\Users\\alice\\Desktop\\sys"));
    EXPECT_FALSE(ClientFolders::isUserFolder("C:\\Users\\alice\\Desktop\\sys\\config"));
}
