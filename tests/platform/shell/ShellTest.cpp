#include "platform/shell/Shell.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

using kyv::platform::Shell;

// The open verb starts nothing on the simulated host: what it opened shows
// in the command journal, where kyvsim lists it.
TEST(Shell, OpenRecordsTheTargetInTheJournal)
{
    SimRootGuard root;
    EXPECT_TRUE(Shell::open("C:\\Users\\alice\\Desktop\\kyvlogs.zip"));
    EXPECT_TRUE(Shell::open("https://portal.example.net/help?topic=1"));
    int status = -1;
    const std::string journal = runKyvsim({"cmd", "journal", "shell"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(journal.find("open C:\\Users\\alice\\Desktop\\kyvlogs.zip"), std::string::npos) << journal;
    EXPECT_NE(journal.find("open https://portal.example.net/help?topic=1"), std::string::npos) << journal;
}

TEST(Shell, AnEmptyTargetOpensNothing)
{
    SimRootGuard root;
    EXPECT_FALSE(Shell::open(""));
    EXPECT_EQ(runKyvsim({"cmd", "journal", "shell"}), "");
}

// The shortcuts page starts the OpenSSH and Remote Desktop clients; the
// simulated shell simulates those two and refuses any other program.
TEST(Shell, ExecuteRecordsSshAndMstscAndRefusesOthers)
{
    SimRootGuard root;
    EXPECT_TRUE(Shell::execute("ssh", " user@host.example:2222"));
    EXPECT_TRUE(Shell::execute("mstsc", "/v:desk.example:3390"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Shell::execute("cmd", "/c calc"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("stand-in: unrecognised command"), std::string::npos);
    EXPECT_NE(runKyvsim({"cmd", "journal", "ssh"}).find(" user@host.example:2222"), std::string::npos);
    EXPECT_NE(runKyvsim({"cmd", "journal", "mstsc"}).find("/v:desk.example:3390"), std::string::npos);
    EXPECT_EQ(runKyvsim({"cmd", "journal", "cmd"}), "");
}
