/*
 * Checks the three steps from a Windows command line to a program: splitting it into arguments,
 * quoting an argument so that splitting gives it back, and resolving the program to a Windows path
 * and a host path. Splitting and quoting are plain string work, while resolving needs the
 * simulated root's files.
 */
#include "platform/processes/WinCommandLine.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

using kyv::platform::WinCommandLine;
using Args = std::vector<std::string>;

TEST(WinCommandLine, SplitsByWindowsRules)
{
    // Backslashes count only before a quote. In a\\\"b the first two give one backslash and the
    // third escapes the quote, so the argument is a\"b; in "a\\" the pair gives one backslash and
    // the quote closes.
    struct Case {
        const char* line;
        Args args;
    } cases[] = {
        {"prog a  b", {"prog", "a", "b"}},
        {R"("C:\Program Files\x.exe" "a b" c)", {R"(C:\Program Files\x.exe)", "a b", "c"}},
        {R"(C:\dir\p.exe C:\a\b)", {R"(C:\dir\p.exe)", R"(C:\a\b)"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
        {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
        {R"(p "" x)", {"p", "", "x"}},
        {"p\ta\t", {"p", "a"}},
        {"p", {"p"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinCommandLine::split(c.line), c.args) << c.line;
}

TEST(WinCommandLine, QuotedArgumentsSplitBack)
{
    // The empty argument must come out as a quoted pair, or the split would find only p and the
    // size check would fail.
    for (std::string arg : {"plain", "with space", R"(tail\)", R"(in"side)", R"(both \" and\\)", ""}) {
        auto args = WinCommandLine::split("p " + WinCommandLine::quote(arg));
        ASSERT_EQ(args.size(), 2u) << arg;
        EXPECT_EQ(args[1], arg);
    }
}

TEST(WinCommandLine, ResolvesProgramsAsWindowsDoes)
{
    SimRootGuard root;
    auto ping = WinCommandLine::resolve("ping -n 1 127.0.0.1");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->windowsPath, R"(C:\Windows\System32\ping.exe)");

    auto byPath = WinCommandLine::resolve(R"("C:\Windows\System32\NETSH.EXE" interface)");
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->hostPath, kyv::platform::WinPath::toHost(R"(C:\Windows\System32\netsh.exe)"));

    // A Linux tool stands for itself when System32 has no such program.
    auto shell = WinCommandLine::resolve("sh -c true");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->hostPath.filename(), "sh");

    // An unquoted path with blanks is tried at each blank.
    auto folder = kyv::platform::WinPath::toHost(R"(C:\Program Files\KYV Connect)");
    // The file must exist for the longest candidate to win: C:\Program and C:\Program Files\KYV
    // are cut at earlier blanks and name no program here.
    std::filesystem::copy_file("/bin/true", folder / "tool.exe");
    auto spaced = WinCommandLine::resolve(R"(C:\Program Files\KYV Connect\tool.exe --flag)");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->windowsPath, R"(C:\Program Files\KYV Connect\tool.exe)");

    EXPECT_FALSE(WinCommandLine::resolve("no-such-program-here.exe"));
    EXPECT_FALSE(WinCommandLine::resolve(""));
}
