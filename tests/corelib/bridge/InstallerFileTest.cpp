/*
 * Copies a local installer into the data folder through InstallerFile and checks the returned
 * path, the bytes and the permissions, then tests the file name check directly. The helpers place
 * and read files by Windows path under a simulated root. An empty returned path stands for no
 * copy.
 */
#include "support/SimRootGuard.h"

#include "corelib/InstallerFile.h"
#include "platform/host/WinPath.h"
#include "platform/sim/SimInstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using kyv::platform::WinPath;

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "KYVConnect_v5.6.20.exe";
constexpr const char* kDataFolderCopy = "c:\\ProgramData\\KYV Connect\\KYVConnect_v5.6.20.exe";
const std::string kBytes("MZ\x90\x00local-installer", 19);

std::string contents(const std::string& windowsPath)
{
    std::ifstream in(WinPath::toHost(windowsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the missing parent folders and replaces the content of a file that already exists.
void place(const std::string& windowsPath, const std::string& bytes)
{
    const fs::path host = WinPath::toHost(windowsPath);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << bytes;
}

class InstallerFileTest : public ::testing::Test {
protected:
    void SetUp() override { kyv::platform::SimInstall::init(); }

    // As a member it is built before SetUp runs, so the root is guarded by the time
    // SimInstall::init is called.
    SimRootGuard m_root;
};

} // namespace

TEST_F(InstallerFileTest, ALocalInstallerIsCopiedIntoAFileOnlyWeCanChange)
{
    const std::string source = "C:\\Users\\Public\\KYVConnect_v5.6.20.exe";
    place(source, kBytes);
    // Whatever lay under the name before is not what is run.
    place(kDataFolderCopy, "planted");
    const std::string copy = InstallerFile::copyOf(source, kName);
    EXPECT_EQ(kDataFolderCopy, copy);
    EXPECT_EQ(kBytes, contents(copy));
    // Only the write bits are tested, so other accounts may still be able to read the copy.
    EXPECT_EQ(fs::perms::none,
              fs::status(WinPath::toHost(copy)).permissions() & (fs::perms::group_write | fs::perms::others_write));
    EXPECT_EQ(kBytes, contents(source));
}

TEST_F(InstallerFileTest, ASourceUnderTheFirstNameIsCopiedToTheSecondNotOverItself)
{
    // The source already has the path that the copy would get. The copy must therefore take the
    // name with "temp" in front, and the source must keep its bytes.
    place(kDataFolderCopy, kBytes);
    const std::string copy = InstallerFile::copyOf(kDataFolderCopy, kName);
    EXPECT_EQ("c:\\ProgramData\\KYV Connect\\tempKYVConnect_v5.6.20.exe", copy);
    EXPECT_EQ(kBytes, contents(copy));
    EXPECT_EQ(kBytes, contents(kDataFolderCopy));
}

TEST_F(InstallerFileTest, NoCopyLeavesNothingBehind)
{
    const std::string source = "C:\\Users\\Public\\KYVConnect_v5.6.20.exe";
    // The source doesn't exist yet, so this call fails for want of a file. It is placed
    // afterwards, so that the loop below can fail only because of the names.
    EXPECT_EQ("", InstallerFile::copyOf(source, kName));
    EXPECT_FALSE(fs::exists(WinPath::toHost(kDataFolderCopy)));
    place(source, kBytes);
    for (const char* name : {"", "..", "..\\KYVConnect_v5.6.20.exe", "c:KYVConnect_v5.6.20.exe"})
        EXPECT_EQ("", InstallerFile::copyOf(source, name)) << name;
    EXPECT_FALSE(fs::exists(WinPath::toHost(kDataFolderCopy)));
}

TEST_F(InstallerFileTest, NamesWindowsWouldMakeAnotherFileOfAreNoBareNames)
{
    // Windows reads device names without regard to case and still sees them before an extension,
    // as in "nul.tar.gz", or before a space, as in "con .exe". It also strips trailing dots and
    // spaces, so such a name would open a different file. Control characters, 0x7f included, are
    // refused as well.
    for (const char* name :
         {"con", "CON", "nul", "Aux", "prn", "com1", "COM9", "lpt1", "lpt9.exe", "con.exe", "nul.tar.gz", "con .exe",
          "KYVConnect_v5.6.20.exe ", "KYVConnect_v5.6.20.exe.", ".", "KYVConnect\nv5.6.20.exe",
          "KYVConnect_v5.6.20.exe\r", "KYV\tConnect.exe", "KYV\x7f.exe"})
        EXPECT_FALSE(InstallerFile::isBareFileName(name)) << name;
    // Near misses that must stay allowed: a device name needs a whole match, so "console.exe" and
    // "com10.exe" pass, as do "com0" and "lpt" without a digit from 1 to 9.
    for (const char* name : {"KYVConnect_v5.6.20.exe", "console.exe", "com10.exe", "com0", "lpt", "nullable.exe",
                             "a con.exe", ".installer", "KYV Connect.exe"})
        EXPECT_TRUE(InstallerFile::isBareFileName(name)) << name;
}
