#include "platform/host/HostState.h"
#include "platform/registry/Registry.h"
#include "platform/sim/SimInstall.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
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

TEST(HostState, WorkAfterTheCommitRunsOnceOtherProcessesCanReadTheOutermostTransaction)
{
    SimRootGuard sim;
    auto& state = HostState::instance();
    state.ensureSchema("t", "CREATE TABLE IF NOT EXISTS t(v TEXT);");
    auto othersSee = [&] { return shellOutput("sqlite3 '" + state.file().string() + "' 'SELECT group_concat(v) FROM t'"); };
    std::vector<std::string> seen;
    state.transaction([&](HostState::Tx& outer) {
        outer.exec("INSERT INTO t VALUES('a')");
        state.transaction([&](HostState::Tx& inner) {
            inner.exec("INSERT INTO t VALUES('b')");
            inner.afterCommit([&] { seen.push_back(othersSee()); });
        });
        EXPECT_TRUE(seen.empty());
    });
    // A rollback drops what waited for the commit.
    EXPECT_THROW(state.transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO t VALUES('c')");
        tx.afterCommit([&] { seen.push_back("rolled back"); });
        throw std::runtime_error("writer failed");
    }),
                 std::runtime_error);
    // Nor does it run with the next commit.
    state.transaction([](HostState::Tx&) {});
    EXPECT_EQ(seen, std::vector<std::string>{"a,b\n"});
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

// A program lends the libraries it loads kernel32's last-error pair.
extern "C" void SetLastError(uint32_t code);

std::string sqliteShell(const std::filesystem::path& file, const std::string& sql)
{
    return shellOutput("sqlite3 '" + file.string() + "' \"" + sql + "\" 2>&1");
}

// wireguard.dll carries its own copy of the host state. Closing any handle of
// the file drops every lock the process holds on it, so a second opener that
// opened and closed the file made the next process to close take itself for
// the last user and remove the log that this process still wrote into.
TEST(HostState, AnotherOpenerInTheProcessLeavesItVisibleToOtherProcesses)
{
    SimRootGuard sim;
    auto& state = HostState::instance();
    state.ensureSchema("t", "CREATE TABLE IF NOT EXISTS t(v TEXT);");
    state.transaction([](HostState::Tx& tx) { tx.exec("INSERT INTO t VALUES('before')"); });

    SetLastError(0);
    void* library = dlopen(SimRootGuard::binary("wireguard.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using OpenAdapter = void* (*)(const wchar_t*);
    auto open = reinterpret_cast<OpenAdapter>(dlsym(library, "WireGuardOpenAdapter"));
    ASSERT_NE(open, nullptr);
    // The library's own copy of the state opens the file to find no adapter.
    EXPECT_EQ(open(L"NoSuchAdapter"), nullptr);

    EXPECT_EQ(sqliteShell(state.file(), "SELECT v FROM t"), "before\n");
    state.transaction([](HostState::Tx& tx) { tx.exec("INSERT INTO t VALUES('after')"); });
    EXPECT_EQ(sqliteShell(state.file(), "SELECT v FROM t ORDER BY rowid"), "before\nafter\n");
    dlclose(library);
}
