#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/registry/AppSettings.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/sockets/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using kyv::platform::AppSettings;
using SCM = kyv::platform::ServiceControlManager;
using namespace std::chrono_literals;

namespace {

// Waits for a condition, polling; the limit only guards against a hang.
template <typename Condition>
bool waitUntil(const Condition& condition, std::chrono::seconds limit = 60s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

int listeningPort()
{
    const auto text = AppSettings(AppSettings::Scope::Machine).value("winCoreListPort");
    return text ? std::atoi(text->c_str()) : 0;
}

// The installed core, started as its service and stopped at the end.
class InstalledCore : public ::testing::Test {
protected:
    SimRootGuard root;
    int port = 0;

    void SetUp() override
    {
        unsetenv("KYV_SIM_ACCOUNT");
        int status = -1;
        runKyvsim({"install", SimRootGuard::binary("kyvcore").parent_path().string()}, &status);
        ASSERT_EQ(status, 0);
        // Plain-text logs, and no watchdog restarting the core.
        AppSettings settings(AppSettings::Scope::Machine);
        settings.setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
        settings.setValue("disableWatchdog", "1");
        runKyvsim({"svc", "start", "KYV Connect"}, &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(waitUntil([&] { return (port = listeningPort()) > 0; })) << "the core never listened";
    }
    void TearDown() override
    {
        setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
        runKyvsim({"svc", "stop", "KYV Connect"});
        unsetenv("KYV_SIM_ACCOUNT");
    }
};

// A client that greets as a service: what the core answers it goes to the
// newest front end.
class ServiceClient {
public:
    explicit ServiceClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const unsigned char greeting = 0xB8;
            ::send(m_fd, &greeting, 1, MSG_NOSIGNAL);
        }
    }
    ~ServiceClient() { ::close(m_fd); }
    void send(const std::string& line) { ::send(m_fd, (line + "\n").c_str(), line.size() + 2, MSG_NOSIGNAL); }

private:
    int m_fd = -1;
};

} // namespace

TEST(CoreVerbs, RefusesMalformedFormsAndSaysWhenNoCoreListens)
{
    SimRootGuard root;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {{"core"}, 2, "usage: kyvsim core send CMD"},
        {{"core", "send"}, 2, "usage"},
        {{"core", "send", "x"}, 2, "usage"},
        {{"core", "send", "1", "--state", "2"}, 2, "usage"},
        {{"core", "send", "1", "--wait", "0"}, 2, "usage"},
        {{"core", "send", "8", "=key"}, 2, "usage"},
        {{"core", "send", "8", "level:={"}, 2, "level is not JSON"},
        {{"core", "status", "1"}, 2, "usage"},
        {{"core", "watch", "0"}, 2, "usage"},
        {{"core", "listen"}, 2, "usage"},
        {{"core", "address", "1"}, 2, "usage"},
        {{"core", "status"}, 1, "the core is not listening (no usable \"winCoreListPort\" in the registry)"},
        {{"core", "send", "0"}, 1, "the core is not listening"},
    };
    for (const auto& c : cases) {
        int status = -1;
        std::vector<std::string> args = c.args;
        std::string command = "'" + SimRootGuard::binary("kyvsim").string() + "'";
        for (const auto& arg : args)
            command += " '" + arg + "'";
        const std::string err = shellOutput(command + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, c.status) << command;
        EXPECT_NE(err.find(c.error), std::string::npos) << command << ": " << err;
    }
}

// A script that plays the core, or reaches it, learns where it listens.
TEST(CoreVerbs, AddressIsTheRootsLocalHost)
{
    SimRootGuard root;
    int status = -1;
    EXPECT_EQ(runKyvsim({"core", "address"}, &status), kyv::platform::LoopbackSocket::localHost() + "\n");
    EXPECT_EQ(status, 0);
}

TEST_F(InstalledCore, SendPrintsUpToTheNotificationAskedAndStatusShowsThePhase)
{
    int status = -1;
    // Without --until the command's acknowledgement ends the wait.
    std::string out = runKyvsim({"core", "send", "4", "level:=4"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("\"code\":4,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"cmd\":4"), std::string::npos) << out;

    out = runKyvsim({"core", "send", "0", "--until", "0"}, &status);
    EXPECT_EQ(status, 0);
    // The acknowledgement comes first, the asked notification is the last line.
    ASSERT_FALSE(out.empty());
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_NE(last.find("{\"code\":0,"), std::string::npos) << out;

    // A state the core is not in is never seen: exit 1 once the wait passes.
    const std::string command = "'" + SimRootGuard::binary("kyvsim").string() +
        "' core send 0 --until 0 --state 99 --wait 1.5 2>&1 >/dev/null";
    const std::string err = shellOutput(command, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("no notification with code 0 and state 99 within 1.5 s"), std::string::npos) << err;

    // Not enrolled, the core stays in its start-up phase.
    out = runKyvsim({"core", "status"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind("status: phase 0 (Startup) step ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
}

TEST_F(InstalledCore, WatchOnlyListensUntilTheNotificationAsked)
{
    std::atomic<bool> done{false};
    int status = -1;
    std::string out;
    std::thread watcher([&] {
        out = runKyvsim({"core", "watch", "--until", "0", "--wait", "60"}, &status);
        done = true;
    });
    // What the core answers a service goes to its newest front end, the
    // watcher, once the core has read its greeting.
    ServiceClient service(port);
    const bool heard = waitUntil([&] {
        service.send("{\"cmd\":0}");
        return done.load();
    });
    watcher.join();
    ASSERT_TRUE(heard);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("{\"code\":0,"), std::string::npos) << out;
}
