/*
 * Builds a temporary tree with real links and a pipe, opens one folder of it as a handle, and
 * checks what the handle's operations do when a name leads elsewhere. The fixture makes the tree
 * before a test and deletes it afterwards; the tests plant further links by path and act through
 * the handle. The file outside the folder holds a known word, so reading it back shows whether a
 * write or a removal went through a link.
 */
#include "platform/files/FolderHandle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace kyv::platform;
namespace fs = std::filesystem;

namespace {

// A folder another account could write, with a file and a folder outside
// it that its links lead to.
class FolderHandleTest : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_folder);
        // This also makes the parent folder, which the file written next needs.
        fs::create_directories(m_elsewhere / "inner");
        // The unnamed stream is closed at the end of the statement, so the text is in the file
        // before a test reads it.
        std::ofstream(m_elsewhere / "secret") << "kept";
        fs::create_symlink(m_elsewhere / "secret", m_folder / "file-link");
        fs::create_directory_symlink(m_elsewhere / "inner", m_folder / "folder-link");
        ::mkfifo((m_folder / "pipe").c_str(), 0600);
        std::error_code error;
        m_handle = FolderHandle::open(m_folder, error);
        ASSERT_TRUE(m_handle.valid()) << error.message();
    }
    void TearDown() override { fs::remove_all(m_root); }
    // A file that is gone or cannot be opened reads as an empty string, which differs from "kept"
    // and so fails the comparison.
    std::string secret() const
    {
        std::ifstream in(m_elsewhere / "secret");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The process id keeps test programs running side by side out of each other's tree. Members
    // are initialised in the order declared, so this one must stay above the two paths built from
    // it.
    fs::path m_root = fs::temp_directory_path() / ("kyv-folderhandle-" + std::to_string(::getpid()));
    fs::path m_folder = m_root / "desktop";
    fs::path m_elsewhere = m_root / "elsewhere";
    FolderHandle m_handle;
};

} // namespace

TEST_F(FolderHandleTest, ALinkIsNeverFollowedWhereverItIsPlanted)
{
    std::error_code error;
    EXPECT_FALSE(FolderHandle::open(m_folder / "folder-link", error).valid());
    EXPECT_EQ(m_handle.entry("file-link"), FolderHandle::Entry::Other);
    EXPECT_EQ(m_handle.entry("folder-link"), FolderHandle::Entry::Other);
    EXPECT_EQ(m_handle.entry("pipe"), FolderHandle::Entry::Other);
    EXPECT_EQ(m_handle.entry("none"), FolderHandle::Entry::Missing);
    // The path leads to a real folder, not to a link, and still gets Other.
    EXPECT_EQ(m_handle.entry("../elsewhere"), FolderHandle::Entry::Other);

    EXPECT_FALSE(m_handle.createFolder("folder-link", error).valid());
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_FALSE(m_handle.openFolder("folder-link", error).valid());
    EXPECT_FALSE(m_handle.createFile("file-link", FileHandle::kShared, error).valid());
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_FALSE(m_handle.openFile("file-link", error).valid());
    // A pipe under a file's name neither blocks nor is read.
    EXPECT_FALSE(m_handle.openFile("pipe", error).valid());

    // Removing and renaming act on the link itself.
    const FolderHandle made = m_handle.createFolder("made", error);
    ASSERT_TRUE(made.valid()) << error.message();
    FileHandle draft = made.createFile("draft", FileHandle::kShared, error);
    ASSERT_TRUE(draft.valid()) << error.message();
    ASSERT_TRUE(draft.writeAll("new", error));
    draft.close();
    fs::create_symlink(m_elsewhere / "secret", m_folder / "made" / "target");
    // The result converts to false on success: the next line finds the link replaced by the draft.
    // The removals below report success the same way.
    EXPECT_FALSE(made.rename("draft", "target"));
    EXPECT_FALSE(fs::is_symlink(m_folder / "made" / "target"));
    EXPECT_FALSE(m_handle.removeFile("file-link"));
    EXPECT_FALSE(m_handle.removeFile("folder-link"));
    EXPECT_EQ(secret(), "kept");
    EXPECT_TRUE(fs::exists(m_elsewhere / "inner"));
}

// The folder made is reached through its handle even after its name was
// given to a link.
TEST_F(FolderHandleTest, AFolderMadeIsReachedThroughItsHandleAfterItsNameIsTaken)
{
    std::error_code error;
    const FolderHandle made = m_handle.createFolder("kyvlogs", error);
    ASSERT_TRUE(made.valid()) << error.message();
    fs::rename(m_folder / "kyvlogs", m_folder / "moved");
    fs::create_directory_symlink(m_elsewhere, m_folder / "kyvlogs");
    // Looked up by path, this name would lead through the new link to the file outside, which
    // already exists. Success here shows that the handle stays with the folder now called "moved".
    FileHandle file = made.createFile("secret", FileHandle::kShared, error);
    ASSERT_TRUE(file.valid()) << error.message();
    ASSERT_TRUE(file.writeAll("copy", error));
    file.close();
    EXPECT_EQ(secret(), "kept");
    EXPECT_TRUE(fs::exists(m_folder / "moved" / "secret"));
    EXPECT_EQ(made.names(error), std::vector<std::string>{"secret"});
    EXPECT_FALSE(made.removeFile("secret"));
    EXPECT_EQ(secret(), "kept");
}
