/*
 * Checks how the updater cleans up and switches program folders by acting out each case on a small
 * install tree. The fixture writes files through WinPath into host folders and registers services
 * with quoted or bare program paths; the tests then call the updater and read the results back
 * from the file system, the service configuration, the settings and the console log. Files and
 * services must be in place before the updater call, since its decisions depend on both. The last
 * test stands apart: it starts a real process and ends it by image name.
 */
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/processes/ProcessLauncher.h"
#include "support/ConsoleLogCapture.h"
#include "support/ServiceFixture.h"
#include "updater/VTUpdater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kyv::platform::WinPath;

constexpr const char* kInstall = "C:\\Program Files\\KYV Connect\\";
// Also drives the missing-program loop in the switch test, so each name added here must be one
// whose absence makes switchToVersion refuse.
const std::vector<std::string> kVersionPrograms{"kyvcore.exe", "kyvwatchdog.exe", "kyvconnect.exe",
                                                "kyvupdater.exe", "kyv_agent.exe", "crashpad_handler.exe"};

class VersionFoldersTest : public ServiceFixture {
protected:
    // Creates missing parent folders, so naming one file is enough to make a whole version folder.
    // The content is a single character, because these tests look only at presence.
    static void touch(const std::string& windowsPath)
    {
        const fs::path host = WinPath::toHost(windowsPath);
        fs::create_directories(host.parent_path());
        std::ofstream(host) << "x";
    }
    static bool exists(const std::string& windowsPath) { return fs::exists(WinPath::toHost(windowsPath)); }
    static void version(const std::string& name)
    {
        for (const auto& program : kVersionPrograms)
            touch(kInstall + name + "\\" + program);
    }
    // Gives an empty string when the service cannot be opened, so a comparison with an expected
    // path fails normally.
    static std::string path(const std::string& service)
    {
        SCM::Handle handle;
        if (SCM::openService(service, 0xF01FF, handle) != 0)
            return {};
        SCM::Config config;
        size_t needed = 0;
        SCM::queryConfig(handle, 65536, config, needed);
        return config.binaryPathName;
    }
    // The paths are quoted because the install folder contains spaces. The updater is fixed at 88,
    // which is why the refused switches name 88 unless the updater itself is the missing part.
    static void services(const std::string& core, const std::string& watchdog, const std::string& agent)
    {
        create("KYV Connect", "\"" + std::string(kInstall) + core + "\\kyvcore.exe\"");
        create("KYV Watchdog", "\"" + std::string(kInstall) + watchdog + "\\kyvwatchdog.exe\"");
        create("KYVAgentV2", "\"" + std::string(kInstall) + agent + "\\kyv_agent.exe\"");
        create("KYV Updater", "\"" + std::string(kInstall) + "Updater\\88\\kyvupdater.exe\"");
    }
};

TEST_F(VersionFoldersTest, UpdaterFolderKeepsOnlyTheRunningAndTheNamedUpdater)
{
    // Folder 88-old has to survive together with 88, although the service registered below points
    // to 89. Only 87 and the loose setup.log are expected to go from this folder.
    for (const char* entry : {"87\\kyvupdater.exe", "88\\kyvupdater.exe", "88-old\\kyvupdater.exe",
                              "89\\kyvupdater.exe", "setup.log"})
        touch(std::string(kInstall) + "Updater\\" + entry);
    touch(std::string(kInstall) + "NewUpdater\\kyvupdater.exe");
    // The service already moved on to the release's updater.
    create("KYV Updater", std::string(kInstall) + "Updater\\89\\kyvupdater.exe");
    ConsoleLogCapture log;
    VTUpdater::deleteOldUpdaterFiles();
    EXPECT_FALSE(exists(std::string(kInstall) + "Updater\\87"));
    EXPECT_FALSE(exists(std::string(kInstall) + "Updater\\setup.log"));
    EXPECT_FALSE(exists(std::string(kInstall) + "NewUpdater"));
    for (const char* kept : {"88\\kyvupdater.exe", "88-old\\kyvupdater.exe", "89\\kyvupdater.exe"})
        EXPECT_TRUE(exists(std::string(kInstall) + "Updater\\" + kept)) << kept;
    EXPECT_TRUE(log.contains("Deleting old updater file: c:\\Program Files\\KYV Connect\\Updater\\setup.log"));
    EXPECT_TRUE(log.contains("Deleting old updater path: c:\\Program Files\\KYV Connect\\Updater\\87"));
    EXPECT_TRUE(log.contains("Result is : 0"));
}

TEST_F(VersionFoldersTest, OldVersionsGoUnlessAServicePointsIntoThem)
{
    // Each version has a different reason to stay or go: 5.6.19 is the argument and the core path,
    // 5.6.18 is held by the watchdog, 5.6.17 by the agent, and 5.6.16 by nothing, so it alone is
    // deleted.
    for (const char* name : {"5.6.16", "5.6.17", "5.6.18", "5.6.19"})
        version(name);
    // No service points here, yet the folder must stay: a middle part written 06 is not treated as
    // an old version.
    touch(std::string(kInstall) + "5.06.1\\kyvcore.exe");
    touch(std::string(kInstall) + "Updater\\88\\kyvupdater.exe");
    touch(std::string(kInstall) + "kyvcore.exe");
    touch(std::string(kInstall) + "kyvcoreservice.exe");
    touch(std::string(kInstall) + "consolevelto.exe");
    // Letter case and separators differ from the folder's own name.
    create("KYV Connect", "\"C:/PROGRAM FILES/kyv connect/5.6.19/kyvcore.exe\"");
    create("KYV Watchdog", "\"" + std::string(kInstall) + "5.6.18\\kyvwatchdog.exe\"");
    // Left without quotes on purpose of coverage: a bare path with spaces must protect its folder
    // just as the quoted ones do.
    create("KYVAgentV2", std::string(kInstall) + "5.6.17\\kyv_agent.exe");
    ConsoleLogCapture log;
    VTUpdater::deleteOldVersions("5.6.19");
    EXPECT_FALSE(exists(std::string(kInstall) + "5.6.16"));
    for (const char* kept : {"5.6.17", "5.6.18", "5.6.19", "5.06.1", "Updater\\88", "consolevelto.exe"})
        EXPECT_TRUE(exists(std::string(kInstall) + kept)) << kept;
    EXPECT_FALSE(exists(std::string(kInstall) + "kyvcore.exe"));
    EXPECT_FALSE(exists(std::string(kInstall) + "kyvcoreservice.exe"));
    EXPECT_TRUE(log.contains("Not deleting files under c:\\Program Files\\KYV Connect\\5.6.18 because watchdog "
                             "service is set to this"));
    EXPECT_TRUE(log.contains(
        "Not deleting files under c:\\Program Files\\KYV Connect\\5.6.17 because agent service is set to this"));
    EXPECT_TRUE(log.contains("Deleting old version file: c:\\Program Files\\KYV Connect\\kyvcoreservice.exe"));
}

TEST_F(VersionFoldersTest, ServicesMoveOnlyIntoACompleteVersion)
{
    version("5.6.19");
    services("5.6.19", "5.6.19", "5.6.19");
    VTSettings::saveSetting("Version", "5.6.19");
    touch(std::string(kInstall) + "Updater\\88\\kyvupdater.exe");
    // The capital drive letter matters. A successful switch writes paths starting with a small c,
    // so these comparisons also catch a service that was rewritten to the same version.
    const auto unchanged = [&](const std::string& why) {
        EXPECT_EQ("5.6.19", VTSettings::getSetting("Version")) << why;
        EXPECT_EQ("\"C:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe\"", path("KYV Connect")) << why;
        EXPECT_EQ("\"C:\\Program Files\\KYV Connect\\5.6.19\\kyvwatchdog.exe\"", path("KYV Watchdog")) << why;
    };
    // Each program missing in turn, then the release's updater.
    for (const auto& missing : kVersionPrograms) {
        // Restores the program removed in the previous pass, so exactly one is missing each time.
        // In the second pass kyvcore.exe is back before kyvwatchdog.exe is removed.
        version("5.6.20");
        fs::remove(WinPath::toHost(std::string(kInstall) + "5.6.20\\" + missing));
        EXPECT_FALSE(VTUpdater::switchToVersion("5.6.20", "88")) << missing;
        unchanged(missing);
    }
    // The version is complete again, so the absent Updater\90 folder is the only reason left to
    // refuse.
    version("5.6.20");
    EXPECT_FALSE(VTUpdater::switchToVersion("5.6.20", "90"));
    unchanged("updater 90");
    // Version 5.6.20 is complete and updater 88 exists by now, so these calls can fail only
    // because of the name. The cases cover climbing out of the install folder, an absolute path, a
    // leading zero and no name.
    for (const char* bad : {"..\\5.6.20", "5.6.20\\..\\..", "C:\\x", "05.6.20", ""})
        EXPECT_FALSE(VTUpdater::switchToVersion(bad, "88")) << bad;
    unchanged("bad names");

    // Supplies the one piece the earlier call with 90 lacked; the same arguments must now succeed
    // and move all four services.
    touch(std::string(kInstall) + "Updater\\90\\kyvupdater.exe");
    ASSERT_TRUE(VTUpdater::switchToVersion("5.6.20", "90"));
    EXPECT_EQ("5.6.20", VTSettings::getSetting("Version"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.20\\kyvcore.exe\"", path("KYV Connect"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.20\\kyvwatchdog.exe\"", path("KYV Watchdog"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.20\\kyv_agent.exe\"", path("KYVAgentV2"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\Updater\\90\\kyvupdater.exe\"", path("KYV Updater"));
    // The previous version stays for the clean-up of an up-to-date device.
    EXPECT_TRUE(exists(std::string(kInstall) + "5.6.19\\kyvcore.exe"));
}

TEST_F(VersionFoldersTest, RunningInstallerIsEndedWith1067)
{
    // Runs before the installer starts: with no matching process the call returns 2, so the later
    // 0 shows that the started process was found.
    EXPECT_EQ(2u, VTProcess::killProcessByImageName("KYVConnect_v*.exe"));
    const std::string installer = "C:\\ProgramData\\KYV Connect\\KYVConnect_v5.6.19.exe";
    fs::create_directories(WinPath::toHost(installer).parent_path());
    // A real executable is copied under the installer's name so that the running process carries a
    // matching image name. Its argument of 600 seconds keeps it alive long enough that a prompt
    // exit comes from the kill.
    fs::copy_file("/bin/sleep", WinPath::toHost(installer));
    kyv::platform::ProcessLauncher::Options options;
    kyv::platform::ProcessLauncher::Started started;
    ASSERT_EQ(0u, kyv::platform::ProcessLauncher::start("\"" + installer + "\" 600", options, started));
    // The letter case differs from the file name at both ends, so the match must ignore case as
    // well as expand the wildcard over 5.6.19.
    EXPECT_EQ(0u, VTProcess::killProcessByImageName("kyvconnect_V*.EXE"));
    // The exit code is read only after the process has ended, as ending it may take a moment after
    // the kill call returns.
    ASSERT_EQ(0u, started.process.wait(30000));
    uint32_t code = 0;
    ASSERT_TRUE(started.process.exitCode(code));
    EXPECT_EQ(1067u, code);
}

} // namespace
