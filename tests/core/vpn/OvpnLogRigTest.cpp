#include "VTVPNConnProbe.h"
#include "VpnFixture.h"

#include "platform/host/WinPath.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using kyv::platform::WinPath;

namespace {

// A network namespace of this test's own, with its loopback up; whatever
// runs in it is ended and the namespace deleted at the end.
class OwnNamespace {
public:
    OwnNamespace() : m_name("kyvovpnlog" + std::to_string(::getpid()))
    {
        m_made = std::system(("ip netns add " + m_name + " 2>/dev/null").c_str()) == 0 && std::system(("ip netns exec " + m_name + " ip link set lo up").c_str()) == 0;
    }
    ~OwnNamespace()
    {
        std::system(("ip netns pids " + m_name + " 2>/dev/null | xargs -r kill -9 2>/dev/null").c_str());
        if (m_listener)
            ::pclose(m_listener);
        std::system(("ip netns delete " + m_name + " 2>/dev/null").c_str());
    }
    OwnNamespace(const OwnNamespace&) = delete;
    OwnNamespace& operator=(const OwnNamespace&) = delete;

    bool made() const { return m_made; }
    std::string exec(const std::string& command) const { return "ip netns exec " + m_name + " " + command; }

    // A listener on the address; true once it listens.
    bool listen(int port)
    {
        m_listener = ::popen(exec("python3 -c \"import socket,time;s=socket.socket();s.bind(('127.0.0.1'," + std::to_string(port) + "));s.listen();print('ready',flush=True);time.sleep(120)\"")
                                 .c_str(),
                             "r");
        char line[16] = {};
        return m_listener && std::fgets(line, sizeof line, m_listener) && std::string(line) == "ready\n";
    }

private:
    std::string m_name;
    bool m_made = false;
    FILE* m_listener = nullptr;
};

} // namespace

class OvpnLogRig : public VpnTest { };

// The real openvpn's own lines for a management port that is taken move the
// port on, then end the connection as a fatal error.
TEST_F(OvpnLogRig, ATakenManagementPortMovesToTheNextOne)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    if (!std::filesystem::exists("/usr/sbin/openvpn"))
        GTEST_SKIP() << "openvpn is not installed";
    OwnNamespace ns;
    if (!ns.made())
        GTEST_SKIP() << "ip netns is not available";
    ASSERT_TRUE(ns.listen(6733));
    const auto log = WinPath::toHost(VTVPNConn::kOvpnLog);
    std::filesystem::create_directories(log.parent_path());
    const int status = std::system(
        ns.exec("timeout 60 /usr/sbin/openvpn --dev null --management 127.0.0.1 6733 --verb 3 --log '" + log.string() + "'")
            .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    VTVPNConn connection;
    ConsoleLogCapture capture;
    bool fatal = true;
    EXPECT_TRUE(VTVPNConnProbe::scan(connection, fatal));
    EXPECT_FALSE(fatal);
    EXPECT_EQ(VTVPNConnProbe::managementPort(connection), 6734);
    EXPECT_TRUE(VTVPNConnProbe::scan(connection, fatal));
    EXPECT_TRUE(fatal);
    EXPECT_EQ(VTVPNConnProbe::fatalErrors(connection), 1);
    EXPECT_TRUE(capture.contains("VPN: Management port is now 6734")) << capture.text();
    EXPECT_TRUE(capture.contains("OpenVPN: ")) << capture.text();
    std::filesystem::remove(log);
}
