// The management client against a real openvpn's management interface
// (openvpn without a tunnel: "--dev null", held before it starts one).
#include "OpenVpnFixture.h"

#include "platform/host/WinPath.h"
#include "support/ConsoleLogCapture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

// Starts a fresh openvpn for each test and talks to its management interface on a loopback port,
// first through the probe and then over a bare TCP socket. SetUp writes the password file, spawns
// the process and returns only once the log shows the listening port, so a test body can connect
// at once. The child's pid is shared state: a test that reaps the process itself sets it back to
// -1, and TearDown kills whatever still runs.
extern char** environ;

namespace {

using kyv::platform::WinPath;

constexpr const char* kOpenVpn = "/usr/sbin/openvpn";

class RealOpenVpnTest : public OpenVpnTest {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp here and the test body does not run. TearDown still does, and
        // finds pid at -1, so it has nothing to end.
        if (!std::filesystem::exists(kOpenVpn))
            GTEST_SKIP() << "needs " << kOpenVpn << " (Debian's openvpn package)";
        probe.shortWaits();
        port = closedPort();
        // The probe and openvpn's argument list must get the same port, and the password file must
        // exist before the spawn, since openvpn is given its path at start.
        probe.setPort(port);
        ASSERT_TRUE(probe.writePassword());
        log = m_root.root() / "openvpn.log";
        const std::string portText = std::to_string(port);
        const std::string passwordFile = WinPath::toHost(VTVPNConn::kOvpnManagementPasswordFile).string();
        const std::string logFile = log.string();
        std::vector<std::string> args = {kOpenVpn, "--dev", "null", "--management", "127.0.0.1", portText,
                                         passwordFile, "--management-hold", "--log", logFile, "--verb", "3"};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn has returned. posix_spawn finds the end of the list by the null pointer.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid, kOpenVpn, nullptr, nullptr, argv.data(), environ), 0);
        // openvpn logs the listening port once its interface is open.
        const std::string listening = "127.0.0.1:" + portText;
        // The wait ends early in two cases: waitpid returns something other than 0 because the
        // child is gone, or 60 seconds have passed. Both failures print the log.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (logText().find(listening) == std::string::npos) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "openvpn ended: " << logText();
            ASSERT_LT(std::chrono::steady_clock::now(), guard) << logText();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void TearDown() override
    {
        // With WNOHANG, 0 means the child still runs. One that was already reaped gives -1, so the
        // kill cannot hit another process that got the same number.
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string logText()
    {
        // Before openvpn has created its log the open fails and the text is empty, which the wait
        // in SetUp takes as not yet listening.
        std::ifstream file(log);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    pid_t pid = -1;
    int port = 0;
    std::filesystem::path log;
    VTVPNConn connection;
    OpenVpnProbe probe{connection};
};

TEST_F(RealOpenVpnTest, OnlyItsOwnListenerGetsThePasswordAndTheSignalEndsIt)
{
    {
        // The listener is /usr/sbin/openvpn, not the launched kyvvpn.exe.
        ConsoleLogCapture log;
        // The refusal must leave openvpn serving, because the second connect goes to the same
        // process.
        EXPECT_FALSE(probe.connect(false));
        EXPECT_TRUE(log.contains("not held by the OpenVPN we started"));
    }
    probe.trustAnyListener();
    probe.setType(VpnType::OpenVpn);
    {
        ConsoleLogCapture log;
        ASSERT_TRUE(probe.connect(false)) << log.text();
        EXPECT_TRUE(log.contains("SUCCESS: real-time state notification set to ON was found")) << log.text();
    }
    EXPECT_EQ(probe.send("signal SIGTERM\n", false, false, false), 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child is reaped, so TearDown must not wait for or signal this number again.
    pid = -1;
    // True only for a normal exit: openvpn handled the signal command itself and was not killed by
    // a signal.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    // Its end of the session is the end of the stream.
    std::vector<std::string> lines;
    int read = 1;
    // Reads away what openvpn sent before it closed. The loop also stops on a negative result, so
    // the check after it tells an orderly end (0) from an error.
    while (read > 0)
        read = probe.readLines(lines);
    EXPECT_EQ(read, 0);
}

} // namespace

namespace {

TEST_F(RealOpenVpnTest, APlainClientWithoutThePasswordGetsOnlyTheQuestion)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Bounds each recv to 30 seconds. On a timeout recv gives -1, the loop ends and the count
    // below fails with the text received so far.
    timeval limit{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string command = "signal SIGTERM\n";
    ASSERT_EQ(::send(client, command.data(), command.size(), MSG_NOSIGNAL), static_cast<ssize_t>(command.size()));
    // The command is taken as a wrong password: the question comes again.
    std::string received;
    char buffer[256];
    size_t questions = 0;
    while (questions < 2) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<size_t>(got));
        // Counted anew over the whole text after each recv, since a question can arrive split, say
        // "ENTER PASS" and then "WORD:". Adding up per piece would miss it.
        questions = 0;
        for (size_t at = 0; (at = received.find("ENTER PASSWORD:", at)) != std::string::npos; ++at)
            ++questions;
    }
    ::close(client);
    EXPECT_EQ(questions, 2u) << received;
    std::string rest = received;
    // 15 is the length of "ENTER PASSWORD:". With the questions and line ends taken out nothing
    // may remain, so openvpn told this client nothing else.
    for (size_t at; (at = rest.find("ENTER PASSWORD:")) != std::string::npos;)
        rest.erase(at, 15);
    rest.erase(std::remove_if(rest.begin(), rest.end(), [](char c) { return c == '\r' || c == '\n'; }), rest.end());
    EXPECT_EQ(rest, "") << received;
    // Still running, so the SIGTERM command was not carried out.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "openvpn ended";
}

} // namespace
