/*
 * Translates Windows paths to host paths below a simulated root and back, comparing exact text.
 * Paths with a drive go below the root under the drive's letter, while relative ones stay
 * relative.
 */
#include "platform/host/SimRoot.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <fstream>

using kyv::platform::WinPath;
namespace fs = std::filesystem;

TEST(WinPath, MapsDrivePathsUnderTheRoot)
{
    SimRootGuard sim;
    // Besides plain paths, the cases cover forward slashes, a doubled separator, a parent step and
    // the long-path prefix. System32\..\Temp, for instance, folds to Temp beside System32.
    struct Case {
        const char* windows;
        const char* host;
    } cases[] = {
        {"C:\\Program Files\\KYV Connect\\log", "C/Program Files/KYV Connect/log"},
        {"c:/programdata/kyv connect/log/core.log", "C/ProgramData/KYV Connect/log/core.log"},
        {"C:\\ProgramData\\KYV Connect\\log\\\\core.log", "C/ProgramData/KYV Connect/log/core.log"},
        {"c:\\Program Files\\KYV Connect\\crashes", "C/Program Files/KYV Connect/crashes"},
        {"C:\\Windows\\System32\\..\\Temp\\x.txt", "C/Windows/Temp/x.txt"},
        {"\\\\?\\C:\\Windows\\System32\\sc.exe", "C/Windows/System32/sc.exe"},
        {"D:\\data", "D/data"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinPath::toHost(c.windows), sim.root() / c.host) << c.windows;
}

TEST(WinPath, ExistingEntriesKeepTheirCaseAndNewOnesKeepTheGivenCase)
{
    SimRootGuard sim;
    // Only the folders exist, so PROGRAMDATA becomes ProgramData and newwg becomes NewWG, while
    // the DLL's name stays as typed.
    fs::create_directories(sim.root() / "C/ProgramData/KYV Connect/NewWG");
    EXPECT_EQ(WinPath::toHost("C:\\PROGRAMDATA\\kyv CONNECT\\newwg\\Wireguard.DLL"),
              sim.root() / "C/ProgramData/KYV Connect/NewWG/Wireguard.DLL");
}

TEST(WinPath, RoundTripsToTheWindowsText)
{
    SimRootGuard sim;
    // The bare drive is the edge case: its closing backslash has to survive both directions.
    for (const char* text : {"C:\\Program Files\\KYV Connect\\kyvcore.exe", "C:\\ProgramData\\KYV Connect\\log\\core.log.20",
                             "C:\\Users\\Public\\Desktop", "C:\\"}) {
        EXPECT_EQ(WinPath::toWindows(WinPath::toHost(text)), text);
    }
}

TEST(WinPath, RelativePathsStayRelative)
{
    SimRootGuard sim;
    // Paths compare part by part, so a leading dot left in the result would fail here.
    EXPECT_EQ(WinPath::toHost(".\\servicelog.txt"), fs::path("servicelog.txt"));
    EXPECT_EQ(WinPath::toHost("NewOpenvpn\\kyvvpn.exe"), fs::path("NewOpenvpn/kyvvpn.exe"));
    EXPECT_FALSE(WinPath::isAbsolute("NewOpenvpn\\kyvvpn.exe"));
    EXPECT_TRUE(WinPath::isAbsolute("c:\\x"));
}
