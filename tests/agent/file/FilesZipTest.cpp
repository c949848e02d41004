/*
 * Checks file operations and zip handling by calling them with Windows paths and looking at the
 * results through the host file system. Archives to extract are built with libzip, so that they
 * can hold entry names and modes an ordinary tool would not write, and archives the agent makes
 * are read back with unzip. Both directions are thus checked against an independent
 * implementation. The work directory is created before each test, and its host path mirrors the
 * Windows one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include <openssl/sha.h>

#include "support/AgentTestUtil.h"
#include "agent/file/Files.h"
#include "agent/file/Zip.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

using kyv::agent::file::Files;
using kyv::agent::file::Zip;
using kyv::platform::WinPath;
namespace fs = std::filesystem;
using namespace agenttest;

namespace {
class AgentFiles : public ::testing::Test {
protected:
    SimRootGuard root;
    std::string dir = "C:\\ProgramData\\KYV Connect\\work";
    fs::path hostDir = WinPath::toHost(dir);
    void SetUp() override { fs::create_directories(hostDir); }
    std::string path(const std::string& name) { return dir + "\\" + name; }

    // An archive with entries of the given names and contents, made with libzip.
    std::string makeArchive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries)
    {
        std::string archive = path(name);
        int code = 0;
        // ZIP_TRUNCATE discards an earlier archive of the same name, which matters where a loop
        // builds evil.zip repeatedly.
        zip_t* za = zip_open(WinPath::toHost(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        EXPECT_NE(za, nullptr);
        for (const auto& [entry, content] : entries) {
            // A trailing slash marks a directory entry, which has no content. The name must not be
            // empty, because back() is called on it.
            if (entry.back() == '/') {
                zip_dir_add(za, entry.c_str(), 0);
                continue;
            }
            // libzip reads the buffer at zip_close, not when the entry is added, so it needs a
            // copy that lives until then. The final 1 passed to zip_source_buffer makes libzip
            // free it.
            char* copy = static_cast<char*>(malloc(content.size() + 1));
            memcpy(copy, content.data(), content.size());
            zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
            zip_int64_t index = zip_file_add(za, entry.c_str(), src, ZIP_FL_OVERWRITE);
            // For Unix entries the file mode sits in the upper 16 bits of the attributes, hence
            // the shift. The 0640 set here is what the extraction test expects on disk.
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (S_IFREG | 0640) << 16);
        }
        zip_close(za);
        return archive;
    }
};
} // namespace

TEST_F(AgentFiles, SaveAppendCopyHashExistsRemove)
{
    ASSERT_FALSE(Files::Save(path("a.txt"), "hello"));
    ASSERT_FALSE(Files::AppendToFile(path("a.txt"), " world"));
    ASSERT_FALSE(Files::AppendToFile(path("new.txt"), "x"));
    EXPECT_EQ(readFile(hostDir / "a.txt"), "hello world");
    EXPECT_EQ(readFile(hostDir / "new.txt"), "x");

    auto hash = Files::Hash(path("a.txt"));
    ASSERT_FALSE(hash.err);
    unsigned char expected[64];
    SHA512(reinterpret_cast<const unsigned char*>("hello world"), 11, expected);
    // The hash is the raw 64-byte digest, not its hexadecimal form.
    EXPECT_EQ(hash.value, std::string(reinterpret_cast<char*>(expected), 64));
    ASSERT_FALSE(Files::Save(path("empty"), ""));
    SHA512(nullptr, 0, expected);
    EXPECT_EQ(Files::Hash(path("empty")).value, std::string(reinterpret_cast<char*>(expected), 64));
    // rfind with position 0 equals 0 exactly when the text starts with the prefix; the system's
    // own reason after it is left open.
    EXPECT_EQ(Files::Hash(path("missing")).err.text().rfind("HashFile: Failed opening file: ", 0), 0u);

    ::chmod((hostDir / "empty").c_str(), 0600);
    ASSERT_FALSE(Files::CopyFile(path("empty"), path("copy")));
    struct stat st {};
    ::stat((hostDir / "copy").c_str(), &st);
    // The copy has to carry the mode just given to the source; the mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::file_size(hostDir / "copy"), 0u);
    EXPECT_EQ(Files::CopyFile(path("missing"), path("copy2")).text().rfind("CopyFile: Can't read srcPath " + path("missing") + ": ", 0), 0u);

    EXPECT_TRUE(Files::Exists(path("a.txt")).value);
    EXPECT_TRUE(Files::Exists(dir).value);
    auto missing = Files::Exists(path("nothing"));
    EXPECT_FALSE(missing.value);
    EXPECT_FALSE(missing.err);

    fs::create_directories(hostDir / "tree" / "sub");
    writeFile(hostDir / "tree" / "sub" / "f", "f");
    EXPECT_FALSE(Files::RemoveAndCheck(path("tree")));
    EXPECT_FALSE(fs::exists(hostDir / "tree"));
    // Removing a tree that is already gone is a success.
    EXPECT_FALSE(Files::RemoveAndCheck(path("tree")));
}

TEST_F(AgentFiles, ExtractRefusesEntriesLeavingDestination)
{
    // The names leave by a parent step, an absolute path, a drive letter, and a climb hidden
    // behind a folder: in the last, ok/.. is back at the destination and the second .. leaves it.
    for (const std::string evil : {"../escape.txt", "/abs.txt", "C:/Windows/evil.txt", "ok/../../escape.txt"}) {
        std::string archive = makeArchive("evil.zip", {{"fine.txt", "fine"}, {evil, "bad"}});
        std::string dest = path("out");
        auto err = Zip::ExtractZip(archive, dest);
        ASSERT_TRUE(err) << evil;
        EXPECT_NE(err.text().find(evil), std::string::npos) << err.text();
        EXPECT_FALSE(fs::exists(hostDir / "escape.txt"));
        EXPECT_FALSE(fs::exists(root.root() / "abs.txt"));
        EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\Windows\\evil.txt")));
        EXPECT_EQ(readFile(hostDir / "out" / "fine.txt"), "fine"); // earlier entries stay
    }

    // A link inside the destination that points out of it is not followed.
    fs::create_directories(hostDir / "linked");
    fs::create_directory_symlink(root.root(), hostDir / "linked" / "up");
    // The entry name has no parent step, so checking the name alone would let it through; the link
    // on disk has to be noticed.
    std::string archive = makeArchive("link.zip", {{"up/planted.txt", "bad"}});
    EXPECT_TRUE(Zip::ExtractZip(archive, path("linked")));
    EXPECT_FALSE(fs::exists(root.root() / "planted.txt"));
}

TEST_F(AgentFiles, ExtractTruncatesAndCreatesParents)
{
    fs::create_directories(hostDir / "out" / "sub");
    writeFile(hostDir / "out" / "sub" / "f.txt", "a much longer old content");
    // The old file is 25 bytes and the new content 3, so a missing truncation would leave a tail.
    // later/g.txt comes before its directory entry: the parent must be created for it, and the
    // entry must then accept an existing directory.
    std::string archive = makeArchive("good.zip", {{"sub/f.txt", "new"}, {"later/g.txt", "g"}, {"later/", ""}});
    auto err = Zip::ExtractZip(archive, path("out"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readFile(hostDir / "out" / "sub" / "f.txt"), "new");
    EXPECT_EQ(readFile(hostDir / "out" / "later" / "g.txt"), "g");
    struct stat st {};
    ::stat((hostDir / "out" / "later" / "g.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Zip::ExtractZip(path("missing.zip"), path("out")).text().rfind("ExtractZip: Failed opening archive " + path("missing.zip") + " archiveFilename: ", 0), 0u);
}

TEST_F(AgentFiles, ArchiveDirIsReadByUnzip)
{
    fs::create_directories(hostDir / "log" / "sub");
    writeFile(hostDir / "log" / "core.log", "core lines\n");
    writeFile(hostDir / "log" / "sub" / "b.log", "b\n");
    std::string archive = path("logs.zip");
    ASSERT_FALSE(Zip::ArchiveDir(path("log"), archive));
    int status = -1;
    std::string listing = run("unzip -Z1 " + shellQuote(WinPath::toHost(archive).string()), &status);
    // Names begin with the archived folder's own name, and directories have entries of their own,
    // placed before their contents.
    EXPECT_EQ(listing, "log/\nlog/core.log\nlog/sub/\nlog/sub/b.log\n");
    run("unzip -tq " + shellQuote(WinPath::toHost(archive).string()) + " >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run("unzip -p " + shellQuote(WinPath::toHost(archive).string()) + " log/core.log"), "core lines\n");
    // Pins that the entry is stored without compression.
    EXPECT_NE(run("unzip -Zv " + shellQuote(WinPath::toHost(archive).string()) + " log/core.log").find("none (stored)"), std::string::npos);

    fs::create_directories(hostDir / "emptydir");
    ASSERT_FALSE(Zip::ArchiveDir(path("emptydir"), path("empty.zip")));
    EXPECT_EQ(run("unzip -Z1 " + shellQuote(WinPath::toHost(path("empty.zip")).string())), "emptydir/\n");
}
