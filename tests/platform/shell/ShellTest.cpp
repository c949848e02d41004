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
