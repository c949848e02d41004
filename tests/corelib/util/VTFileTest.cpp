/*
 * Exercises file digests, file facts, listings and tree deletion through Windows-style paths,
 * which WinPath maps to host paths. Tests create their files on the host side, call VTFile with
 * the Windows form, then compare results with coreutils, stat or the file system. Log captures
 * confirm failure messages and count deletion steps. A SimRootGuard is set up before a test
 * touches a path.
 */
#include "corelib/VTFile.h"
#include "platform/host/WinPath.h"
#include "support/ConsoleLogCapture.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

// Defined in ToolOutput.cpp and declared by hand, so the two signatures must stay alike. It throws
// when the command's pipe cannot be opened.
std::string toolOutput(const std::string& command);

namespace {
namespace fs = std::filesystem;
using kyv::platform::WinPath;

const std::string kFolder = R"(C:\ProgramData\KYV Connect\stage)";

// Creates missing parent folders first, since the stream would not. The temporary stream closes at
// the end of its statement, so the content is written out before the host path is returned.
fs::path writeFile(const std::string& windowsPath, const std::string& content)
{
    fs::path host = WinPath::toHost(windowsPath);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << content;
    return host;
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(VTFile, DigestsMatchCoreutils)
{
    SimRootGuard root;
    std::string content;
    for (int i = 0; i < 100000; ++i)
        content += static_cast<char>(i * 7 % 251);
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"big.bin", content}, {"empty.bin", ""}}) {
        fs::path host = writeFile(kFolder + "\\" + name, data);
        std::string quoted = "'" + host.string() + "'";
        // sha512sum prints 128 hex digits and then the file name, so the cut keeps the digest
        // alone; md5sum has 32 digits.
        EXPECT_EQ(VTFile::sha512Hex(kFolder + "\\" + name), toolOutput("sha512sum " + quoted).substr(0, 128));
        EXPECT_EQ(VTFile::md5Hex(kFolder + "\\" + name), toolOutput("md5sum " + quoted).substr(0, 32));
    }
}

TEST(VTFile, UnreadableFilesHaveNoDigest)
{
    SimRootGuard root;
    ConsoleLogCapture log;
    EXPECT_EQ(VTFile::sha512Hex(kFolder + "\\missing.bin"), "");
    EXPECT_EQ(VTFile::md5Hex(kFolder + "\\missing.bin"), "");
    // A folder counts as unreadable too and gives the same empty digest as a missing file.
    EXPECT_EQ(VTFile::sha512Hex(R"(C:\ProgramData)"), "");
    EXPECT_TRUE(log.contains("MD5: Open file for reading in shared mode failed"));
}

TEST(VTFile, FileFacts)
{
    SimRootGuard root;
    writeFile(kFolder + "\\a.txt", "hello");
    EXPECT_TRUE(VTFile::fileExists(kFolder + "\\A.TXT"));
    EXPECT_FALSE(VTFile::fileExists(kFolder + "\\b.txt"));
    EXPECT_FALSE(VTFile::fileExists(kFolder));
    EXPECT_EQ(VTFile::getFileSize(kFolder + "\\a.txt"), 5);
    EXPECT_EQ(VTFile::getFileSize(kFolder + "\\b.txt"), 0);

    // A sparse file of 3 GiB takes no disk space.
    fs::resize_file(writeFile(kFolder + "\\huge.bin", ""), 3ull << 30);
    // 3 GiB is 3221225472 bytes, beyond a signed 32-bit range, and is reported as 0. A caller
    // therefore cannot tell such a file from a missing or empty one by its size.
    EXPECT_EQ(VTFile::getFileSize(kFolder + "\\huge.bin"), 0);

    struct stat info {};
    ASSERT_EQ(::stat(WinPath::toHost(kFolder).c_str(), &info), 0);
    // Both parts are brought to units of 100 ns before the constant is added: 1 s and 500 ns
    // contribute 10000000 + 5.
    uint64_t expected = 116444736000000000ull + static_cast<uint64_t>(info.st_mtim.tv_sec) * 10000000ull
                      + static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100;
    EXPECT_EQ(VTFile::getModificationTime(kFolder), expected);
    ConsoleLogCapture log;
    EXPECT_EQ(VTFile::getModificationTime(kFolder + "\\b.txt"), 0u);
    EXPECT_TRUE(log.contains("CreateFile failed, returning 0 for modification time, error: 2"));
}

TEST(VTFile, ListsAndDeletesTrees)
{
    SimRootGuard root;
    writeFile(kFolder + "\\one.txt", "1");
    writeFile(kFolder + "\\.hidden", "h");
    writeFile(kFolder + "\\sub\\two.txt", "2");
    fs::create_directories(WinPath::toHost(kFolder + "\\empty"));
    auto files = VTFile::listFiles(kFolder);
    // Directory order is not fixed, so both listings are sorted before comparing. Names come back
    // without their folder, and two.txt is absent because the listing does not descend.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".hidden", "one.txt"}));
    auto folders = VTFile::listFolders(kFolder);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"empty", "sub"}));
    EXPECT_TRUE(VTFile::listFiles(kFolder + "\\none").empty());

    {
        // A dot-name stays, and with it its folder.
        ConsoleLogCapture log;
        EXPECT_FALSE(VTFile::deleteFolder(kFolder));
        // The files are one.txt and sub\two.txt; the paths are empty, sub and the top folder,
        // whose attempt is logged although .hidden keeps it in place.
        EXPECT_EQ(countOf(log.text(), "Deleting old file: "), 2u);
        EXPECT_EQ(countOf(log.text(), "Deleting old path: "), 3u);
    }
    EXPECT_TRUE(fs::exists(WinPath::toHost(kFolder + "\\.hidden")));
    EXPECT_FALSE(fs::exists(WinPath::toHost(kFolder + "\\sub")));

    fs::remove(WinPath::toHost(kFolder + "\\.hidden"));
    writeFile(kFolder + "\\x\\y\\z.txt", "z");
    ConsoleLogCapture log;
    EXPECT_TRUE(VTFile::deleteFolder(kFolder));
    // One file, z.txt, and three folders, y, x and the top one, make four successful results.
    EXPECT_EQ(countOf(log.text(), "Result is : 0"), 4u);
    EXPECT_FALSE(fs::exists(WinPath::toHost(kFolder)));
}

TEST(VTFile, DeletingATreeLeavesLinkedFoldersAlone)
{
    SimRootGuard root;
    const std::string kept = R"(C:\ProgramData\KYV Connect\kept)";
    writeFile(kept + "\\precious.txt", "p");
    writeFile(kFolder + "\\one.txt", "1");
    fs::create_directory_symlink(WinPath::toHost(kept), WinPath::toHost(kFolder + "\\link"));

    EXPECT_TRUE(VTFile::deleteFolder(kFolder));
    // symlink_status does not follow links, so this looks at the folder entry itself. The folder
    // can only vanish once the link inside it is removed, while the link's target must survive.
    EXPECT_FALSE(fs::exists(fs::symlink_status(WinPath::toHost(kFolder))));
    EXPECT_TRUE(fs::exists(WinPath::toHost(kept + "\\precious.txt")));
}
