#include "platform/host/HostState.h"
#include "platform/registry/Registry.h"
#include "platform/sim/SimInstall.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using kyv::platform::HostState;
using kyv::platform::Registry;

TEST(HostState, RollsBackWhenTheUpdateThrows)
{
    SimRootGuard sim;
    auto& state = HostState::instance();
    state.ensureSchema("t", "CREATE TABLE IF NOT EXISTS t(v TEXT);");
    state.transaction([](HostState::Tx& tx) { tx.exec("INSERT INTO t VALUES('old')"); });
    EXPECT_THROW(state.transaction([](HostState::Tx& tx) {
        tx.exec("UPDATE t SET v='new'");
        throw std::runtime_error("writer failed");
    }),
                 std::runtime_error);
    std::string value;
    state.read([&](HostState::Tx& tx) { value = *tx.query("SELECT v FROM t")[0][0]; });
    EXPECT_EQ(value, "old");
}

TEST(HostState, AWriterKilledMidUpdateLeavesThePreviousState)
{
    SimRootGuard sim;
    auto& state = HostState::instance();
    state.ensureSchema("t", "CREATE TABLE IF NOT EXISTS t(v TEXT);");
    state.transaction([](HostState::Tx& tx) { tx.exec("INSERT INTO t VALUES('old')"); });

    // The real sqlite3 shell opens the state, updates inside a transaction
    // and is killed before it commits.
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        execlp("sqlite3", "sqlite3", state.file().c_str(), nullptr);
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    const char script[] = "BEGIN IMMEDIATE;\nUPDATE t SET v='torn';\n.print updated\n";
    ASSERT_EQ(write(input[1], script, sizeof script - 1), static_cast<ssize_t>(sizeof script - 1));
    char buffer[16] = {};
    ASSERT_GT(read(output[0], buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "updated\n");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(input[1]);
    close(output[0]);

    std::string value;
    state.read([&](HostState::Tx& tx) { value = *tx.query("SELECT v FROM t")[0][0]; });
    EXPECT_EQ(value, "old");
}

TEST(HostState, DumpShowsTheRegistry)
{
    SimRootGuard sim;
    Registry::setValue(kyv::platform::SimInstall::kProductKey, "UDID", Registry::View::Native64,
                       {Registry::REG_SZ_TYPE, "abc"});
    std::string dump = HostState::instance().dumpJson();
    EXPECT_NE(dump.find("\"UDID\""), std::string::npos);
    EXPECT_NE(dump.find("reg_values"), std::string::npos);
}
