/*
 * Checks Windows-style delete sharing on real files: a handle opened with denyDelete blocks
 * removal, an ordinary one does not. Removal is tried from this process and from a forked child,
 * since the block must hold across processes. Each test works on a small file in its own temporary
 * folder, which is deleted afterwards.
 */
#include "platform/files/FileHandle.h"
#include "platform/host/Win32Error.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace kyv::platform;

namespace {

class FileShare : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test runs going on at the same time out of each other's folder.
        m_folder = std::filesystem::temp_directory_path() / ("kyv-fileshare-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
        m_path = m_folder / "velto-openvpn.log";
        // The temporary stream closes at the end of the statement, so the 5 bytes are in the file
        // before a test opens it.
        std::ofstream(m_path) << "line\n";
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // The delete asked by another process: its Win32 answer.
    uint32_t removeInChild() const
    {
        // The child leaves through _exit, so it runs no exit handlers or destructors of the test
        // program. An exit status carries only 8 bits, which is enough for the small codes
        // compared here, such as 32 for a sharing violation. A child that ends abnormally gives
        // 0xFFFFFFFF, which matches none of them.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(static_cast<int>(FileHandle::remove(m_path)));
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 0xFFFFFFFFu;
    }

    static FileHandle openForReading(const std::filesystem::path& path, bool denyDelete)
    {
        FileHandle::Options options;
        options.access = FileHandle::Access::Read;
        options.denyDelete = denyDelete;
        std::error_code error;
        FileHandle handle = FileHandle::open(path, options, error);
        // A fatal assertion cannot be used in a function that returns a value, so callers check
        // valid() themselves.
        EXPECT_FALSE(error) << error.message();
        return handle;
    }

    std::filesystem::path m_folder;
    std::filesystem::path m_path;
};

} // namespace

TEST_F(FileShare, AHandleThatDeniesDeletionKeepsTheFileInEveryProcessUntilItCloses)
{
    FileHandle held = openForReading(m_path, true);
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(removeInChild(), Win32Error::kSharingViolation);
    EXPECT_EQ(FileHandle::remove(m_path), Win32Error::kSharingViolation);
    EXPECT_TRUE(std::filesystem::exists(m_path));
    // Other readers and writers are still let in.
    FileHandle reader = openForReading(m_path, true);
    EXPECT_TRUE(reader.valid());
    std::ofstream(m_path, std::ios::app) << "more\n";
    // The 5 bytes of "line\n" plus the 5 of "more\n": the open handle sees what was appended after
    // it was opened.
    EXPECT_EQ(held.size(), 10u);

    held.close();
    // The second handle also denies deletion, so the file is free only when the last such handle
    // closes.
    EXPECT_EQ(removeInChild(), Win32Error::kSharingViolation);
    reader.close();
    EXPECT_EQ(removeInChild(), Win32Error::kSuccess);
    EXPECT_FALSE(std::filesystem::exists(m_path));
    EXPECT_EQ(FileHandle::remove(m_path), Win32Error::kFileNotFound);
}

TEST_F(FileShare, AnOrdinaryHandleLetsTheFileGoAndStillReads)
{
    FileHandle held = openForReading(m_path, false);
    ASSERT_TRUE(held.valid());
    EXPECT_EQ(removeInChild(), Win32Error::kSuccess);
    EXPECT_FALSE(std::filesystem::exists(m_path));
    // The name is gone but the open handle still reaches the content, so all 5 bytes can be read
    // from offset 0.
    char bytes[5] = {};
    EXPECT_TRUE(held.readAt(bytes, 5, 0));
    EXPECT_EQ(std::string(bytes, 5), "line\n");
}
