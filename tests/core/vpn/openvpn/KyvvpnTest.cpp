// The product's OpenVPN program on the simulated host: the launch line the
// core builds, run in a network namespace of its own, starts a real openvpn
// on the Wintun adapter's Linux name.
#include "OpenVpnFixture.h"

#include "core/protection/OvpnProfileWriter.h"
#include "platform/host/WinPath.h"
#include "platform/wintun/WintunStore.h"
#include "support/ConsoleLogCapture.h"

#include <sched.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using kyv::platform::WinPath;
using kyv::platform::WintunStore;

class KyvvpnTest : public OpenVpnTest {
protected:
    void SetUp() override
    {
        for (const char* needed : {"/usr/sbin/openvpn", "/usr/bin/unshare", "/dev/net/tun"}) {
            if (!std::filesystem::exists(needed))
                GTEST_SKIP() << "needs " << needed;
        }
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        // A container may refuse new namespaces even to root.
        std::fflush(nullptr);
        const pid_t probe = ::fork();
        if (probe == 0)
            ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
        int status = -1;
        ::waitpid(probe, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            GTEST_SKIP() << "needs a network namespace of its own (unshare refused)";
        const auto program = WinPath::toHost(VTVPNConn::kOvpnProgram);
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::create_symlink(SimRootGuard::binary("kyvvpn"), program);
    }
    void TearDown() override
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void writeProfile()
    {
        const auto profile = WinPath::toHost(VTVPNConn::kOvpnProfile);
        std::filesystem::create_directories(profile.parent_path());
        std::filesystem::create_directories(WinPath::toHost(VTVPNConn::kOvpnLog).parent_path());
        // A tunnel to nobody, in the namespace only; the Windows-only line must not stop it.
        std::ofstream(profile) << "dev tun\nproto udp\nremote 127.0.0.1 9\nifconfig 10.8.0.2 10.8.0.1\nblock-outside-dns\nverb 3\n";
    }
    std::string logText()
    {
        std::ifstream file(WinPath::toHost(VTVPNConn::kOvpnLog));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    pid_t pid = -1;
};

TEST_F(KyvvpnTest, TheLaunchLineStartsOpenvpnOnTheAdaptersLinuxName)
{
    WintunStore::Adapter adapter;
    adapter.pool = "KYV";
    adapter.name = "KYV Adapter";
    adapter.guid = "{5A0B1C2D-0000-4000-8000-000000000037}";
    ASSERT_EQ(WintunStore::create(adapter), 0u);
    writeProfile();

    VTVPNConn connection;
    ASSERT_TRUE(OpenVpnProbe(connection).writePassword());
    const int port = closedPort();
    std::string environment = "KYV_COMMAND_LINE=" + OpenVpnProbe::commandLine(port, true);
    std::string root = "KYV_SIM_ROOT=" + m_root.root().string();
    std::vector<char*> env = {environment.data(), root.data(), nullptr};
    std::string unshare = "/usr/bin/unshare";
    std::string net = "--net";
    std::string program = WinPath::toHost(VTVPNConn::kOvpnProgram).string();
    std::vector<char*> argv = {unshare.data(), net.data(), program.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, unshare.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);

    const std::string device = "TUN/TAP device " + adapter.linuxName + " opened";
    const std::string listening = "127.0.0.1:" + std::to_string(port);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        const std::string text = logText();
        if (text.find(device) != std::string::npos && text.find(listening) != std::string::npos)
            break;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "openvpn ended: " << text;
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The program became openvpn: the same process ends on the signal.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

// The whole launch in a network namespace of the test's own (a child
// process, so the test's namespace never sees the tunnel device): the
// adapter, kyvvpn.exe, the management log-in checked against the launched
// process, a connection that never comes, and the stop by signal.
TEST_F(KyvvpnTest, AConnectLaunchesOpenvpnLogsInAndStopsItByTheSignal)
{
    const auto library = WinPath::toHost("C:\\Program Files\\KYV Connect\\wintun.dll");
    std::filesystem::create_symlink(SimRootGuard::binary("wintun.dll"), library);
    ConsoleLogCapture log;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
            ::_exit(90);
        int code = 0;
        {
            VTVPNConn connection;
            OpenVpnProbe probe(connection);
            probe.shortWaits();
            probe.shortWintunWaits(1);
            probe.setConnectTimeoutMs(1000);
            probe.setPort(closedPort());
            NoticeOwner owner;
            if (connection.init(&owner, owner.callback()) != 0)
                ::_exit(91);
            // Limits only: openvpn opens its port and ends on the signal long before.
            probe.waits().afterLaunch = std::chrono::milliseconds(400);
            probe.waits().connectRetry = std::chrono::milliseconds(10000);
            probe.waits().processEnd = std::chrono::milliseconds(60000);
            // The server writes the profile before each connect (start-up removes an old one).
            writeProfile();
            connection.setOvpnCredentials("someone", "pa55-w0rd-never-logged");
            if (probe.connectToOpenVpn())
                code = 92;
            else if (VTProcess::getProcessId("kyvvpn.exe") != 0)
                code = 93;
            connection.cleanup();
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << log.text();
    EXPECT_TRUE(log.contains("set ovpn command as \"c:\\Program Files\\KYV Connect\\kyvvpn.exe\" --config"));
    // The log-in passed the check of the listener against the launched process.
    EXPECT_TRUE(log.contains("SUCCESS: real-time state notification set to ON was found")) << log.text();
    EXPECT_TRUE(log.contains("WaitForConnected failed, killing OpenVPN"));
    EXPECT_TRUE(log.contains("Sending signal to openvpn worked, waiting 30 seconds for process to end"));
    EXPECT_FALSE(log.contains("pa55-w0rd-never-logged"));
    for (const char* left : {VTVPNConn::kOvpnAuthFile, VTVPNConn::kOvpnManagementPasswordFile, VTVPNConn::kOvpnProfile})
        EXPECT_FALSE(std::filesystem::exists(WinPath::toHost(left))) << left;
}

} // namespace

namespace {

// The profile's credential line holds the escaped Windows path, which
// openvpn refuses at its option check: kyvvpn gives the host path after
// the profile, and only when the profile names the product's file.
TEST_F(KyvvpnTest, TheProfilesCredentialLineGetsTheHostPathAfterTheProfile)
{
    const auto credentials = WinPath::toHost(VTVPNConn::kOvpnAuthFile);
    const std::string mapped = "auth_user_pass_file = '" + credentials.string() + "'";
    std::filesystem::create_directories(credentials.parent_path());
    std::ofstream(credentials) << "someone\nsecret\n";
    OvpnProfileWriter::Input input;
    VTVPNConn connection;
    ASSERT_TRUE(OpenVpnProbe(connection).writePassword());
    // The inline CA is read only after the dump of the settings.
    input.profile = "client\ndev null\nproto udp\nremote 127.0.0.1 9\n<ca>\nnot read before the settings are shown\n"
                    "</ca>\nverb 4\n";
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the profile names the credential file" : "no credential line");
        input.hasCredentials = named;
        std::filesystem::create_directories(WinPath::toHost(VTVPNConn::kOvpnLog).parent_path());
        std::filesystem::remove(WinPath::toHost(VTVPNConn::kOvpnLog));
        ASSERT_TRUE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, OvpnProfileWriter::compose(input).text));
        std::string environment = "KYV_COMMAND_LINE=" + OpenVpnProbe::commandLine(closedPort(), false);
        std::string root = "KYV_SIM_ROOT=" + m_root.root().string();
        std::vector<char*> env = {environment.data(), root.data(), nullptr};
        std::string unshare = "/usr/bin/unshare";
        std::string net = "--net";
        std::string program = WinPath::toHost(VTVPNConn::kOvpnProgram).string();
        std::vector<char*> argv = {unshare.data(), net.data(), program.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&pid, unshare.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
        // The settings openvpn took, shown at verbosity 4 once its option
        // check passed; a client without credentials fails that check.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string text;
        while (true) {
            const bool ended = ::waitpid(pid, nullptr, WNOHANG) != 0;
            text = logText();
            if (ended || text.find("auth_user_pass_file = '") != std::string::npos)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), guard) << text;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(text.find(mapped) != std::string::npos, named) << text;
        EXPECT_EQ(text.find("No client-side authentication method is specified") != std::string::npos, !named) << text;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

} // namespace
