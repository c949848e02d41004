/*
 * Runs real shell programs through Commands and checks what comes back: the captured outputs, and
 * an error holding a VtCommandError whose exit code is also part of its text. The cases go from an
 * ordinary non-zero exit, through a program ended by a time limit or a cancelled context, to one
 * that never started. Each test holds a SimRootGuard for as long as it runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/sys/Commands.h"
#include "support/SimRootGuard.h"

using namespace kyv::agent;
using namespace kyv::agent::sys;
using namespace std::chrono_literals;

TEST(AgentCommands, NonZeroExitKeepsOutputsAndCode)
{
    SimRootGuard root;
    auto out = Commands::RunCommandTimeout({"sh", "-c", "printf out; printf err >&2; exit 3"}, 10s);
    EXPECT_EQ(out.stdOut, "out");
    EXPECT_EQ(out.stdErr, "err");
    ASSERT_TRUE(out.err);
    const VtCommandError* record = out.err.find<VtCommandError>();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ExitCode, 3);
    EXPECT_EQ(out.err.text(), "VtCommandError: exitcode: 3: runCommand: error: exit status 3");

    // With sh -c the word after the script becomes $0, so "ignored" changes nothing. The two
    // blanks survive only if the script reaches sh as one argument.
    auto ok = Commands::RunCommandTimeout({"sh", "-c", "echo 'a  b'", "ignored"}, 10s);
    EXPECT_FALSE(ok.err) << ok.err.text();
    EXPECT_EQ(ok.stdOut, "a  b\n");
}

TEST(AgentCommands, LimitAndCancelTerminateTheProgram)
{
    SimRootGuard root;
    auto start = std::chrono::steady_clock::now();
    auto out = Commands::RunCommandTimeout({"sh", "-c", "echo started; sleep 30"}, 300ms);
    // The program would sleep 30 s, so returning within 10 s shows it was ended, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.find<VtCommandError>()->ExitCode, 1);
    EXPECT_EQ(out.err.text(), "VtCommandError: exitcode: 1: runCommand: error: exit status 1 - timeout exceeded");
    // Output written before the limit struck is kept.
    EXPECT_EQ(out.stdOut, "started\n");

    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c();
    });
    // The 60 s limit is far beyond the 100 ms cancel, so the text must end in "canceled" and not
    // in "timeout exceeded".
    auto cancelled = Commands::RunCommandContextTimeout(ctx, {"sh", "-c", "sleep 30"}, 60s);
    canceller.join();
    ASSERT_TRUE(cancelled.err);
    EXPECT_EQ(cancelled.err.text(), "VtCommandError: exitcode: 1: runCommand: error: exit status 1 - canceled");
}

TEST(AgentCommands, MissingProgramHasNoExitCode)
{
    SimRootGuard root;
    auto out = Commands::RunCommandContext(Context::background(), {"no-such-program-kyv"});
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.find<VtCommandError>()->ExitCode, -1);
    EXPECT_TRUE(out.stdOut.empty());
    EXPECT_TRUE(out.stdErr.empty());
    // Searching backwards from position 0 is a prefix test; the reason after the program name is
    // left open.
    EXPECT_EQ(out.err.text().rfind("VtCommandError: exitcode: -1: runCommand: error: exec: \"no-such-program-kyv\"", 0), 0u)
        << out.err.text();
}
