/*
 * Checks the collection of log files into kyvlogs.zip on a user's desktop, in a simulated root.
 * LogArchive::collect copies the logs into a folder named kyvlogs, zips it, removes it and reports
 * the outcome through a callback, which the fixture stores as notices. The tests look at the
 * returned path, the archive's content as unzip sees it, the notice and what is left on disk.
 * Besides the plain case they cover a missing desktop, an archive that cannot be written, and
 * links or files already standing under the names the collection uses.
 */
#include "core/server/LogArchive.h"

#include "common/CommandSocketProtocol.h"
#include "platform/host/WinPath.h"
#include "platform/system/SystemInfo.h"

#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

using kyv::platform::WinPath;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

struct Notice {
    int code;
    std::string text;
};

class LogArchiveTest : public testing::Test {
protected:
    LogArchiveTest()
    {
        for (const char* folder : {LogArchive::kProductLogFolder, "C:\\Users\\alice\\Desktop", "C:\\Users\\alice\\Temp",
                                   "C:\\Windows\\Temp"})
            fs::create_directories(WinPath::toHost(folder));
        // The names are appended directly, which relies on kProductLogFolder ending in a
        // backslash.
        write(std::string(LogArchive::kProductLogFolder) + "core.log", "core lines\n");
        write(std::string(LogArchive::kProductLogFolder) + "kyvagent.log", "agent lines\n");
    }

    static void write(const std::string& windowsPath, const std::string& text)
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk when
        // write returns. The folder must exist already; otherwise nothing is written and no error
        // is raised.
        std::ofstream(WinPath::toHost(windowsPath), std::ios::binary) << text;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string collect(const std::string& temp, const std::string& desktop)
    {
        return LogArchive::collect(temp, desktop,
                                   [this](int code, const std::string& text) { notices.push_back({code, text}); });
    }
    // `unzip -l` of the archive, or its error text.
    static std::string listing(const std::string& archive)
    {
        // The path stands in single quotes for the shell, so these helpers cannot take a path with
        // an apostrophe in it.
        return shellOutput("unzip -l '" + WinPath::toHost(archive).string() + "' 2>&1");
    }
    static std::string entry(const std::string& archive, const std::string& name)
    {
        return shellOutput("unzip -p '" + WinPath::toHost(archive).string() + "' '" + name + "'");
    }

    SimRootGuard sim;
    std::vector<Notice> notices;
};

} // namespace

TEST_F(LogArchiveTest, ZipsTheLogsUnderKyvlogsAndRemovesTheFolder)
{
    // The same name lies in both temp folders, and the caller's copy must win. The uninstall log
    // lies in the system folder alone, which shows that this one is searched as well.
    write("C:\\Users\\alice\\Temp\\kyv-install.log", "from the caller's temp");
    write("C:\\Windows\\Temp\\kyv-install.log", "from the system temp");
    write("C:\\Windows\\Temp\\kyv-uninstall.log", "uninstalled");
    // A planted link in the log folder must not carry another file into the archive.
    write("C:\\Windows\\secret.txt", "not a log");
    fs::create_symlink(WinPath::toHost("C:\\Windows\\secret.txt"),
                       WinPath::toHost(std::string(LogArchive::kProductLogFolder) + "link.log"));
    // A leftover archive of an earlier collection is replaced.
    write("C:\\Users\\alice\\Desktop\\kyvlogs.zip", "old");

    const std::string archive = collect("C:\\Users\\alice\\Temp\\", "C:\\Users\\alice\\Desktop");

    EXPECT_EQ(archive, "C:\\Users\\alice\\Desktop\\kyvlogs.zip");
    const std::string list = listing(archive);
    for (const char* name : {"kyvlogs/core.log", "kyvlogs/kyvagent.log", "kyvlogs/kyv-install.log",
                             "kyvlogs/kyv-uninstall.log"})
        EXPECT_THAT(list, HasSubstr(name));
    EXPECT_THAT(list, Not(HasSubstr("link.log")));
    // The archive holds one entry of this name, and its text tells which of the two files was
    // taken.
    EXPECT_EQ(entry(archive, "kyvlogs/kyv-install.log"), "from the caller's temp");
    EXPECT_EQ(entry(archive, "kyvlogs/core.log"), "core lines\n");
    EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\Users\\alice\\Desktop\\kyvlogs")));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, notifyLogsCopied);
    // On success the notice names the folder that holds the archive, not the archive itself.
    EXPECT_EQ(notices[0].text, "C:\\Users\\alice\\Desktop");
}

TEST_F(LogArchiveTest, AQuoteInTheDesktopFolderIsJustACharacter)
{
    fs::create_directories(WinPath::toHost("C:\\Users\\o'neil\\Desktop"));
    // The desktop is given with a closing backslash here, and the result must still have a single
    // one before the file name. An empty temp folder is accepted too.
    const std::string archive = collect("", "C:\\Users\\o'neil\\Desktop\\");
    EXPECT_EQ(archive, "C:\\Users\\o'neil\\Desktop\\kyvlogs.zip");
    EXPECT_TRUE(fs::is_regular_file(WinPath::toHost(archive)));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, notifyLogsCopied);
}

TEST_F(LogArchiveTest, AnUnwritableDesktopFallsBackToTheServiceTemp)
{
    const std::string serviceTemp = kyv::platform::SystemInfo::tempFolder();
    fs::create_directories(WinPath::toHost(serviceTemp));
    std::string folder = serviceTemp;
    // Closing backslashes are cut off because the returned path and the notice are built on the
    // folder without them.
    while (folder.back() == '\\')
        folder.pop_back();

    // This desktop was never created, so the archive has to go elsewhere, and the notice must name
    // the folder really used.
    const std::string archive = collect("", "C:\\Users\\nobody\\Desktop");

    EXPECT_EQ(archive, folder + "\\kyvlogs.zip");
    EXPECT_THAT(listing(archive), HasSubstr("kyvlogs/core.log"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, notifyLogsCopied);
    EXPECT_EQ(notices[0].text, folder);
}

TEST_F(LogArchiveTest, AFailedArchiveKeepsTheFolderAndGivesNothing)
{
    // A folder in the archive's place that cannot be removed.
    fs::create_directories(WinPath::toHost("C:\\Users\\alice\\Desktop\\kyvlogs.zip\\inside"));

    // The name of the archive is taken by a folder that is not empty, so a plain remove fails on
    // it.
    EXPECT_EQ(collect("", "C:\\Users\\alice\\Desktop"), "");

    // When zipping fails the copied logs are all the user gets, so the work folder must stay and
    // the notice says where it is.
    EXPECT_EQ(read(WinPath::toHost("C:\\Users\\alice\\Desktop\\kyvlogs\\core.log")), "core lines\n");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, notifyLogsError);
    EXPECT_EQ(notices[0].text, "The logs could not be zipped; they were copied to C:\\Users\\alice\\Desktop\\kyvlogs\\");
}

// What an ordinary account can plant on its own desktop: the collection
// acts through none of it, touches neither the folder nor the file it leads
// to, and says it collected nothing.
TEST_F(LogArchiveTest, ANameOfTheCollectionPlantedAsALinkOrFileStopsItAndTouchesNothing)
{
    const std::string desktop = "C:\\Users\\alice\\Desktop";
    const fs::path work = WinPath::toHost(desktop + "\\kyvlogs");
    const fs::path archive = WinPath::toHost(desktop + "\\kyvlogs.zip");
    const fs::path secrets = WinPath::toHost("C:\\Windows\\Secrets");
    const fs::path secret = WinPath::toHost("C:\\Windows\\secret.bin");
    // The functions run later, inside the loop, after the targets of the links have been made anew
    // for that round.
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"the folder a link to a folder", [&] { fs::create_directory_symlink(secrets, work); }},
        {"the folder a link to a file", [&] { fs::create_symlink(secret, work); }},
        {"the folder a file", [&] { write(desktop + "\\kyvlogs", "the user's own"); }},
        {"the archive a link to a file", [&] { fs::create_symlink(secret, archive); }},
        {"both links", [&] {
             fs::create_directory_symlink(secrets, work);
             fs::create_symlink(secret, archive);
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::create_directories(secrets / "inner");
        write("C:\\Windows\\Secrets\\keep.txt", "root only");
        write("C:\\Windows\\Secrets\\inner\\deep.txt", "root only");
        write("C:\\Windows\\secret.bin", "root only");
        // With access for the owner alone, a change of permissions made through the link would be
        // seen below.
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
        test.plant();
        notices.clear();

        EXPECT_EQ(collect("", desktop), "");

        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].code, notifyLogsError);
        EXPECT_EQ(notices[0].text, "The logs were not collected: remove " + desktop + "\\kyvlogs and " + desktop + "\\kyvlogs.zip and try again.");
        std::vector<std::string> left;
        // The iterator gives no fixed order, hence the sort. The full list shows both a deleted
        // file and one copied in through the link.
        for (const auto& entry : fs::recursive_directory_iterator(secrets))
            left.push_back(fs::relative(entry.path(), secrets).string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"inner", "inner/deep.txt", "keep.txt"}));
        EXPECT_EQ(read(secret), "root only");
        EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // What was planted stays as it was.
        EXPECT_TRUE(fs::exists(fs::symlink_status(work)) || fs::exists(fs::symlink_status(archive)));
        EXPECT_FALSE(fs::exists(WinPath::toHost(desktop + "\\kyvlogs.zip.new")));
        // Removes a link without touching its target, and does nothing when the name is absent, so
        // the same lines clean up after all the cases.
        fs::remove(work);
        fs::remove(archive);
        fs::remove_all(secrets);
    }
}

// An old collection folder is emptied through itself: a link inside goes as
// a link, and what it leads to keeps its files.
TEST_F(LogArchiveTest, AnOldFolderGoesWithoutFollowingTheLinksInIt)
{
    fs::create_directories(WinPath::toHost("C:\\Windows\\Secrets"));
    write("C:\\Windows\\Secrets\\keep.txt", "root only");
    // The link is placed one level down, so that emptying the folder has to descend before it
    // meets the link.
    fs::create_directories(WinPath::toHost("C:\\Users\\alice\\Desktop\\kyvlogs\\old"));
    write("C:\\Users\\alice\\Desktop\\kyvlogs\\core.log", "an old copy");
    fs::create_directory_symlink(WinPath::toHost("C:\\Windows\\Secrets"),
                                 WinPath::toHost("C:\\Users\\alice\\Desktop\\kyvlogs\\old\\link"));

    EXPECT_EQ(collect("", "C:\\Users\\alice\\Desktop"), "C:\\Users\\alice\\Desktop\\kyvlogs.zip");

    EXPECT_EQ(read(WinPath::toHost("C:\\Windows\\Secrets\\keep.txt")), "root only");
    EXPECT_FALSE(fs::exists(fs::symlink_status(WinPath::toHost("C:\\Users\\alice\\Desktop\\kyvlogs"))));
    // The old folder held a core.log of its own, "an old copy"; the current text shows that the
    // folder was emptied before the logs were copied.
    EXPECT_EQ(entry("C:\\Users\\alice\\Desktop\\kyvlogs.zip", "kyvlogs/core.log"), "core lines\n");
}
