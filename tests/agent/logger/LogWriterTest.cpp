/*
 * Tests the log Writer through the files it leaves: padding, encryption, resuming after a restart,
 * rotation with a limit on backups, and recovery from a lost folder. Encrypted files are decrypted
 * with the openssl command, independently of the Writer, and compared with the padded records. An
 * encrypted file is a 16-byte IV followed by one continuous CBC chain, so its size is always a
 * multiple of 16. Rotation and reopening take their time from a replaceable clock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/AgentTestUtil.h"
#include "support/SimRootGuard.h"
#include "agent/logger/Writer.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/host/WinPath.h"

using kyv::agent::logger::Writer;
using kyv::platform::WinPath;
namespace fs = std::filesystem;
using namespace agenttest;

namespace {
const std::string kLog = "C:\\ProgramData\\KYV Connect\\log\\kyvagentv2.log";

class LogWriter : public ::testing::Test {
protected:
    // Declared first so that it is constructed first: the path and the key below are both looked
    // up inside this root.
    SimRootGuard root;
    fs::path hostLog = WinPath::toHost(kLog);
    std::string keyHex = *kyv::platform::ProtectedSettings::get("AgentLogKey");

    // The file decrypted by openssl: its first 16 bytes are the IV.
    std::string decrypt(const fs::path& file)
    {
        std::string data = readFile(file);
        if (data.size() < 16) return "<short>";
        std::string iv;
        char buf[3];
        for (int i = 0; i < 16; ++i) {
            // openssl wants the IV in hexadecimal. The cast keeps bytes above 0x7F from being
            // sign-extended, so 0x9F gives "9f" and fits the three-byte buffer.
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(data[i]));
            iv += buf;
        }
        fs::path body = root.root() / "body.bin";
        writeFile(body, data.substr(16));
        int status = 0;
        // Padding removal is turned off because records are already filled to whole blocks with
        // spaces, which stay in the output and are compared too.
        std::string out = run("openssl enc -d -aes-256-cbc -nopad -K " + keyHex + " -iv " + iv + " -in " +
                                  shellQuote(body.string()),
                              &status);
        return status == 0 ? out : "<openssl failed>";
    }

    std::vector<fs::path> backups()
    {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(hostLog.parent_path())) {
            std::string name = e.path().filename().string();
            if (name != "kyvagentv2.log" && name.rfind("kyvagentv2.log", 0) == 0) out.push_back(e.path());
        }
        // The names carry a timestamp after a common prefix, so sorting by name puts the oldest
        // first and the latest rotation last.
        std::sort(out.begin(), out.end());
        return out;
    }
};
} // namespace

// Outer whitespace is trimmed, then spaces and a final newline fill the record to a multiple of
// 16, with at least one space before the newline. So 14 characters fit in 16 bytes, but 15 need 17
// and grow to 32. A blank record still takes one block.
TEST(LogWriterPad, PadsToWholeBlocks)
{
    struct Case {
        std::string record;
        std::string padded;
    } cases[] = {
        {"  \n", std::string(15, ' ') + "\n"},
        {std::string(15, 'a') + "\n", std::string(15, 'a') + std::string(16, ' ') + "\n"},
        {std::string(14, 'b'), std::string(14, 'b') + " \n"},
        {"\tx=1 y=2\n", "x=1 y=2" + std::string(8, ' ') + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Writer::pad(c.record), c.padded) << c.record;
}

TEST_F(LogWriter, EncryptedStreamDecryptsAndRestartContinuesChain)
{
    kyv::agent::Error err;
    auto writer = Writer::NewWriter(kLog, true, 16, 8, &err);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(fs::file_size(hostLog), 16u);
    // The 25 characters pad to 32 and "short" pads to 16; with the 16-byte IV the file is 64
    // bytes.
    EXPECT_EQ(writer->Write("time=1 level=INFO msg=one\n").written, 32u);
    EXPECT_EQ(writer->Write("short\n").written, 16u);
    EXPECT_EQ(fs::file_size(hostLog), 64u);
    writer->Close();

    auto restarted = Writer::NewWriter(kLog, true, 16, 8, &err);
    ASSERT_FALSE(err) << err.text();
    restarted->Write("after restart\n");
    restarted->Close();

    std::string expected = Writer::pad("time=1 level=INFO msg=one") + Writer::pad("short") + Writer::pad("after restart");
    // A single decryption under the first IV yields all three records, which works just because
    // the restarted writer carried on from the last block and did not write a new IV.
    EXPECT_EQ(decrypt(hostLog), expected);
}

TEST_F(LogWriter, TornOrPlainTailStartsNewStreamAndKeepsOldBytes)
{
    auto writer = Writer::NewWriter(kLog, true, 16, 8);
    writer->Write("first\n");
    writer->Close();
    std::string before = readFile(hostLog);
    // The intact file is 32 bytes, an IV and one block. Five more make 37, not a whole number of
    // blocks, so the chain cannot be continued.
    writeFile(hostLog, before + "torn!"); // a write cut short by a crash

    auto resumed = Writer::NewWriter(kLog, true, 16, 8);
    resumed->Write("second\n");
    resumed->Close();
    EXPECT_EQ(decrypt(hostLog), Writer::pad("second"));
    ASSERT_EQ(backups().size(), 1u);
    // The old file is set aside with its torn bytes, so nothing already written is lost.
    EXPECT_EQ(readFile(backups()[0]), before + "torn!");

    // Switching to plain text over an encrypted stream also starts afresh.
    auto plain = Writer::NewWriter(kLog, false, 16, 8);
    plain->Write("plain line\n");
    plain->Close();
    EXPECT_EQ(readFile(hostLog), "plain line\n");
    EXPECT_EQ(backups().size(), 2u);

    // And a plain file is continued as it is.
    auto plainAgain = Writer::NewWriter(kLog, false, 16, 8);
    plainAgain->Write("more\n");
    plainAgain->Close();
    EXPECT_EQ(readFile(hostLog), "plain line\nmore\n");
}

TEST_F(LogWriter, RotationStartsNewChainAndKeepsMaxFiles)
{
    auto options = Writer::builtInOptions();
    auto clock = std::chrono::system_clock::now();
    options.now = [&] { return clock; };
    fs::create_directories(hostLog.parent_path());
    // Fills the folder to the limit of 16 backups, dated long before the clock so that they sort
    // ahead of a new rotation.
    for (int i = 0; i < 16; ++i) writeFile(hostLog.string() + ".2020-01-01T00.00." + (i < 10 ? "0" : "") + std::to_string(i) + ".000.log", "old");

    auto writer = Writer::NewWriter(kLog, true, 16, 1, options);
    std::string record(1000, 'r');
    // Each 1000-byte record pads to 1008, so (1048576 - 16) / 1008 gives 1040 records and the file
    // stops 240 bytes short of the limit.
    std::size_t perFile = (Writer::megabyte - 16) / 1008;
    for (std::size_t i = 0; i < perFile; ++i) writer->Write(record);
    EXPECT_EQ(backups().size(), 16u);
    std::string crossing(300, 'c'); // 16 + 1040 * 1008 + 304 passes 1 MiB
    writer->Write(crossing);
    writer->Close();

    auto list = backups();
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.front().filename().string(), "kyvagentv2.log.2020-01-01T00.00.01.000.log"); // the oldest went
    // The record that would pass the limit goes whole into the new file, which has its own IV and
    // decrypts by itself.
    EXPECT_TRUE(decrypt(hostLog) == Writer::pad(crossing));
    std::string rotated = decrypt(list.back());
    EXPECT_EQ(rotated.size(), perFile * 1008);
    EXPECT_TRUE(rotated.substr(0, 1008) == Writer::pad(record));
}

TEST_F(LogWriter, TooManyBackupsStillKeepsActiveLines)
{
    fs::create_directories(hostLog.parent_path());
    // Far more than the limit, so one rotation has to remove many: 40 old files and the new backup
    // come down to 16.
    for (int i = 0; i < 40; ++i) writeFile(hostLog.string() + ".2020-01-01T00.00." + (i < 10 ? "0" : "") + std::to_string(i) + ".000.log", "old");
    auto writer = Writer::NewWriter(kLog, false, 16, 1);
    std::string record(1000, 'p');
    record += '\n';
    // Plain records are not padded: 1047 lines of 1001 bytes make 1048047, and another 1000 bytes
    // would pass 1 MiB.
    for (std::size_t i = 0; i < Writer::megabyte / record.size(); ++i) writer->Write(record);
    std::string next(1000, 'n');
    writer->Write(next);
    writer->Close();
    auto list = backups();
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(readFile(list.back()).size(), Writer::megabyte / record.size() * record.size());
    EXPECT_TRUE(readFile(hostLog) == next);
}

TEST_F(LogWriter, LostFolderDropsRecordsAndReopensEveryThirtySeconds)
{
    auto options = Writer::builtInOptions();
    auto clock = std::chrono::system_clock::now();
    options.now = [&] { return clock; };
    fs::remove_all(hostLog.parent_path());
    // A plain file under the folder's name makes creating the directory fail.
    writeFile(hostLog.parent_path(), "a file where the folder belongs");

    kyv::agent::Error err;
    auto writer = Writer::NewWriter(kLog, true, 16, 8, options, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("failed to create log " + kLog + ": failed to create log directory", 0), 0u) << err.text();

    auto first = writer->Write("dropped\n");
    EXPECT_EQ(first.written, 0u);
    EXPECT_EQ(first.err.text().rfind("failed to create log ", 0), 0u);
    // The obstacle is gone from here on, so the refusals that follow come from the wait between
    // attempts and not from the disk.
    fs::remove(hostLog.parent_path());
    clock += std::chrono::seconds(10);
    EXPECT_EQ(writer->Write("still dropped\n").err.text(), "log file not open");
    clock += std::chrono::seconds(20);
    // Thirty seconds have now passed, and this call reopens the file but still loses its own
    // record. The next write is the first to be stored.
    EXPECT_EQ(writer->Write("reopens\n").err.text(), "log file not open");
    EXPECT_FALSE(writer->Write("written\n").err);
    writer->Close();
    EXPECT_EQ(decrypt(hostLog), Writer::pad("written"));
}
