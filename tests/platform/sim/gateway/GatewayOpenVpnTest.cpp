// The gateway's openvpn server: a real openvpn client in the machine's
// namespace, with the CA, user and password of its record, connects and
// reaches the server's and the gateway's tunnel addresses through the
// tunnel; a wrong password is refused, and every password once it refuses; the
// WireGuard peer can go while openvpn serves on; every stop leaves nothing.
// Skipped with a message where the machine cannot have them.
#include "support/GatewayGuard.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/sim/gateway/Gateway.h"
#include "platform/sim/gateway/GatewayOpenVpn.h"
#include "platform/sim/gateway/LinuxCommand.h"
#include "platform/sim/gateway/NamespaceProcesses.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using kyv::platform::Gateway;
using kyv::platform::GatewayOpenVpn;
using kyv::platform::LinuxCommand;
using kyv::platform::NamespaceProcesses;

namespace {

std::map<std::string, std::string> record()
{
    std::map<std::string, std::string> out;
    json_object* root = json_object_from_file(GatewayOpenVpn::file().c_str());
    if (!root)
        return out;
    json_object_object_foreach(root, name, value) { out[name] = json_object_get_string(value); }
    json_object_put(root);
    return out;
}

std::string readAll(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `kyvsim gateway ARGS`: its exit code, what it said in output.
int gateway(const std::string& args, std::string* output = nullptr)
{
    int status = -1;
    const std::string said = shellOutput(GatewayGuard::command(args) + " 2>&1", &status);
    if (output)
        *output = said;
    return status;
}

// A plain openvpn client in the machine's namespace, with the record's CA
// and the given password; ended when it goes.
class Client {
public:
    Client(const std::filesystem::path& dir, const std::string& password) : m_dir(dir)
    {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "credentials") << GatewayOpenVpn::kUser << "\n"
                                           << password << "\n";
        std::ofstream(dir / "client.conf") << "client\ndev tun\nproto udp\nremote 198.18.99.2 1194\nnobind\n"
                                              "remote-cert-tls server\nauth-retry none\nverb 3\nauth-user-pass "
                                           << (dir / "credentials").string() << "\n<ca>\n"
                                           << record()["ca"] << "</ca>\n";
        LinuxCommand::run({"ip", "netns", "exec", Gateway::names().machineNamespace, "openvpn", "--config",
                           (dir / "client.conf").string(), "--log", (dir / "client.log").string(), "--writepid",
                           (dir / "client.pid").string(), "--daemon"});
    }
    ~Client()
    {
        const std::string pid = readAll(m_dir / "client.pid");
        if (!pid.empty())
            ::kill(std::stoi(pid), SIGTERM);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Waits for one of the texts in its log (a guard only); the one found, or empty.
    std::string awaitLog(const std::vector<std::string>& texts) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            const std::string log = readAll(m_dir / "client.log");
            for (const auto& text : texts)
                if (log.find(text) != std::string::npos)
                    return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }
    std::string log() const { return readAll(m_dir / "client.log"); }

private:
    std::filesystem::path m_dir;
};

bool pings(const std::string& address)
{
    return LinuxCommand::run({"ip", "netns", "exec", Gateway::names().machineNamespace, "ping", "-c", "1", "-W", "5", address})
               .status == 0;
}

// A started gateway with its openvpn server started on a root of its own.
class GatewayOpenVpnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!guard.skipReason().empty())
            GTEST_SKIP() << guard.skipReason();
        if (std::string missing = GatewayOpenVpn::missingPrerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        ASSERT_TRUE(guard.started()) << guard.output();
        ASSERT_EQ(gateway("openvpn start", &startAnswer), 0) << startAnswer;
    }

    SimRootGuard root;
    GatewayGuard guard;
    std::string startAnswer;
};

} // namespace

TEST_F(GatewayOpenVpnTest, AClientWithTheRecordsPasswordConnectsAndAWrongOneIsRefused)
{
    EXPECT_EQ(startAnswer, "openvpn 198.18.99.2:1194 (tunnel 198.19.37.1)\n");
    std::string said;
    EXPECT_NE(gateway("openvpn start", &said), 0);
    EXPECT_NE(said.find("already started"), std::string::npos) << said;

    auto fields = record();
    EXPECT_EQ(fields["user"], "kyv-run");
    EXPECT_EQ(fields["password"].size(), 32u);
    EXPECT_NE(fields["ca"].find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    struct stat info { };
    ASSERT_EQ(::stat(GatewayOpenVpn::file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "it holds the password";

    {
        Client wrong(root.root() / "wrong", "not-" + fields["password"]);
        EXPECT_EQ(wrong.awaitLog({"AUTH_FAILED", "Initialization Sequence Completed"}), "AUTH_FAILED") << wrong.log();
    }
    Client client(root.root() / "client", fields["password"]);
    ASSERT_EQ(client.awaitLog({"Initialization Sequence Completed", "AUTH_FAILED"}), "Initialization Sequence Completed")
        << client.log();
    EXPECT_TRUE(pings(GatewayOpenVpn::kServerTunnelAddress));
    // The gateway's tunnel address is reached through the tunnel.
    const std::string route =
        LinuxCommand::run({"ip", "-n", Gateway::names().machineNamespace, "route", "get", Gateway::kTunnelAddress}).output;
    EXPECT_NE(route.find("via 198.19.37.1"), std::string::npos) << route;
    EXPECT_TRUE(pings(Gateway::kTunnelAddress));

    // The WireGuard peer goes; openvpn serves on.
    ASSERT_EQ(gateway("wireguard stop", &said), 0) << said;
    EXPECT_NE(gateway("show", &said), 0) << said;
    EXPECT_NE(LinuxCommand::run({"ip", "-n", Gateway::names().gatewayNamespace, "link", "show", Gateway::kTunnelInterface}).status, 0);
    EXPECT_EQ(gateway("wireguard stop", &said), 0) << "nothing left to stop: " << said;
    EXPECT_TRUE(pings(GatewayOpenVpn::kServerTunnelAddress));
    EXPECT_TRUE(pings(Gateway::kTunnelAddress));

    // Refusing, it turns the record's own password away.
    ASSERT_EQ(gateway("openvpn refuse", &said), 0) << said;
    {
        Client refused(root.root() / "refused", fields["password"]);
        EXPECT_EQ(refused.awaitLog({"AUTH_FAILED", "Initialization Sequence Completed"}), "AUTH_FAILED") << refused.log();
    }

    const pid_t server = std::stoi(fields["pid"]);
    ASSERT_EQ(gateway("openvpn stop", &said), 0) << said;
    const std::string status = readAll("/proc/" + std::to_string(server) + "/status");
    EXPECT_TRUE(status.empty() || status.find("State:\tZ") != std::string::npos) << "openvpn ended";
    EXPECT_FALSE(std::filesystem::exists(GatewayOpenVpn::folder()));
    EXPECT_FALSE(pings(Gateway::kTunnelAddress)) << "its address went with it";
    EXPECT_EQ(gateway("openvpn stop", &said), 0) << "a second stop finds nothing: " << said;
}

TEST_F(GatewayOpenVpnTest, TheGatewaysStopEndsItsOpenvpnAndAStartWithoutAGatewayFails)
{
    std::string said;
    const auto identity = NamespaceProcesses::identity(Gateway::names().gatewayNamespace);
    ASSERT_TRUE(identity);
    const pid_t server = std::stoi(record()["pid"]);
    const auto inGateway = NamespaceProcesses::of(*identity);
    EXPECT_NE(std::find(inGateway.begin(), inGateway.end(), server), inGateway.end());

    ASSERT_EQ(GatewayGuard::stop(&said), 0) << said;
    EXPECT_TRUE(NamespaceProcesses::of(*identity).empty());
    EXPECT_FALSE(std::filesystem::exists(GatewayOpenVpn::folder()));
    EXPECT_NE(gateway("openvpn start", &said), 0);
    EXPECT_NE(said.find("the gateway is not started"), std::string::npos) << said;
    EXPECT_NE(gateway("openvpn refuse", &said), 0) << said;
    EXPECT_NE(gateway("wireguard stop", &said), 0);
    EXPECT_NE(said.find("the gateway is not started"), std::string::npos) << said;
    EXPECT_EQ(gateway("openvpn restart", &said), 2) << "a form it does not know: " << said;
    EXPECT_FALSE(std::filesystem::exists(GatewayOpenVpn::folder()));
}
