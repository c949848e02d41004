// The product's OpenVPN program on the simulated host: the launch line the
// core builds, run in a network namespace of its own, starts a real openvpn
// on the Wintun adapter's Linux name.
#include "OpenVpnFixture.h"

#include "platform/host/WinPath.h"
#include "platform/wintun/WintunStore.h"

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
    const auto profile = WinPath::toHost(VTVPNConn::kOvpnProfile);
    std::filesystem::create_directories(profile.parent_path());
    std::filesystem::create_directories(WinPath::toHost(VTVPNConn::kOvpnLog).parent_path());
    // A tunnel to nobody, in the namespace only; the Windows-only line must not stop it.
    std::ofstream(profile) << "dev tun\nproto udp\nremote 127.0.0.1 9\nifconfig 10.8.0.2 10.8.0.1\nblock-outside-dns\nverb 3\n";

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

} // namespace
