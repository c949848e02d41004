// The OpenVPN process side: the launch line, the credential file, the
// profile reader and a connect that cannot launch.
#include "OpenVpnFixture.h"

#include "core/protection/OvpnProfileWriter.h"
#include "core/vpn/ScopedFile.h"
#include "platform/host/WinPath.h"
#include "support/ConsoleLogCapture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using kyv::platform::WinPath;

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeProfile(const std::string& text)
{
    const auto path = WinPath::toHost(VTVPNConn::kOvpnProfile);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(OpenVpnLaunchLine, NamesProgramProfilePortPasswordLogAndAdapter)
{
    EXPECT_EQ(OpenVpnProbe::commandLine(6733, true),
              "\"c:\\Program Files\\KYV Connect\\kyvvpn.exe\" --config \"c:\\ProgramData\\KYV Connect\\kyvconnect-openvpn.ovpn\""
              " --script-security 1 --management 127.0.0.1 6733 \"c:\\ProgramData\\KYV Connect\\kyvconnect-management.conf\""
              " --log \"C:\\Program Files\\KYV Connect\\log\\velto-openvpn.log\" --dev-node \"KYV Adapter\"");
    EXPECT_EQ(OpenVpnProbe::commandLine(6734, false).find("--dev-node"), std::string::npos);
    EXPECT_NE(OpenVpnProbe::commandLine(6734, false).find("127.0.0.1 6734 "), std::string::npos);
}

TEST_F(OpenVpnTest, TheCredentialFileIsOwnerOnlyReplacesAPlantedOneAndGoesWithItsScope)
{
    const auto path = WinPath::toHost(VTVPNConn::kOvpnAuthFile);
    std::filesystem::create_directories(path.parent_path());
    const auto elsewhere = m_root.root() / "elsewhere.txt";
    std::ofstream(elsewhere) << "left alone";
    std::filesystem::create_symlink(elsewhere, path);
    {
        ScopedFile file(VTVPNConn::kOvpnAuthFile);
        file.write("user\nsecret");
        ASSERT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_EQ(readAll(path), "user\r\nsecret");
        struct stat info { };
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(readAll(elsewhere), "left alone");
}

TEST_F(OpenVpnTest, AFileThatCannotBeWrittenIsReportedAndNothingIsDeletedLater)
{
    ConsoleLogCapture log;
    ScopedFile file("c:\\No Such Folder\\auth.conf");
    file.write("user\nsecret");
    EXPECT_TRUE(file.path().empty());
    EXPECT_TRUE(log.contains("Could not open file 'c:\\No Such Folder\\auth.conf' for writting"));
}

TEST_F(OpenVpnTest, TheProfileGivesRoutesCertificatesAndTheFirstDns)
{
    VTVPNConn connection;
    OpenVpnProbe probe(connection);
    ConsoleLogCapture log;
    writeProfile("client\r\n"
                 "route-method exe\r\n"
                 "route 10.0.0.0 255.0.0.0\r\n"
                 "route 192.168.50.0 255.255.255.0 net_gateway\r\n"
                 "dhcp-option DNS 10.1.1.1\n"
                 "dhcp-option DNS 10.2.2.2\n"
                 "<ca>\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n</ca>\n");
    ASSERT_TRUE(probe.readProfile());
    const auto routes = probe.tunnelRoutes();
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].ip, "10.0.0.0");
    EXPECT_EQ(routes[0].mask, "255.0.0.0");
    EXPECT_EQ(routes[0].gateway, "ipsec");
    EXPECT_EQ(routes[1].gateway, "net_gateway");
    EXPECT_TRUE(log.contains("route line in ovpn content too short"));
    EXPECT_EQ(probe.profileDns(), "10.1.1.1\n");
    EXPECT_EQ(probe.ca(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

    // A profile that cannot be opened leaves the routes as they were.
    std::filesystem::remove(WinPath::toHost(VTVPNConn::kOvpnProfile));
    EXPECT_FALSE(probe.readProfile());
    EXPECT_EQ(probe.tunnelRoutes().size(), 2u);
}

// The server writes a fresh profile before each connect, possibly while the
// last launch's stop still runs: a stop deletes only the profile its launch
// used, the connect's own deletions whatever is there.
TEST_F(OpenVpnTest, AStopDeletesOnlyTheProfileItsLaunchUsed)
{
    VTVPNConn connection;
    OpenVpnProbe probe(connection);
    const auto path = WinPath::toHost(VTVPNConn::kOvpnProfile);
    std::filesystem::create_directories(path.parent_path());
    const auto write = [] { return OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, "client\r\n"); };
    ConsoleLogCapture log;

    // No launch yet: a leftover goes.
    ASSERT_TRUE(write());
    probe.deleteFiles();
    EXPECT_FALSE(std::filesystem::exists(path));

    // A launch used one; the next connect's, the same text written again, stays.
    ASSERT_TRUE(write());
    probe.noteLaunch();
    ASSERT_TRUE(write());
    probe.deleteFiles();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(log.contains("Keeping the openvpn config file written after the last launch"));
    // Once launched with, it is that launch's.
    probe.noteLaunch();
    probe.deleteFiles();
    EXPECT_FALSE(std::filesystem::exists(path));

    // Deleted, or a launch without one: one written afterwards is the next connect's.
    for (const bool launchWithout : {false, true}) {
        if (launchWithout)
            probe.noteLaunch();
        ASSERT_TRUE(write());
        probe.deleteFiles();
        EXPECT_TRUE(std::filesystem::exists(path)) << launchWithout;
        // The connect's own deletion takes whatever is there.
        EXPECT_EQ(probe.connectsOwnDeletion(), 0);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_EQ(probe.connectsOwnDeletion(), 1);
}

TEST_F(OpenVpnTest, AConnectThatCannotLaunchStillTriesTheManagementPortAndFails)
{
    VTVPNConn connection;
    OpenVpnProbe probe(connection);
    probe.shortWaits();
    probe.setConnectTimeoutMs(200);
    probe.setPort(closedPort());
    NoticeOwner owner;
    ASSERT_EQ(connection.init(&owner, owner.callback()), 0);
    connection.setOvpnCredentials("someone", "pa55-w0rd-never-logged");
    ConsoleLogCapture log;
    EXPECT_FALSE(probe.connectToOpenVpn());
    connection.cleanup();
    EXPECT_TRUE(log.contains("could not create wintun adapter"));
    EXPECT_TRUE(log.contains("Launching openvpn failed, stopping it to try again"));
    EXPECT_TRUE(log.contains("Connecting to openvpn management socket failed, stopping openvpn to try again"));
    EXPECT_FALSE(std::filesystem::exists(WinPath::toHost(VTVPNConn::kOvpnAuthFile)));
    EXPECT_FALSE(log.contains("pa55-w0rd-never-logged"));
}

// openvpn writes a new log at each launch, shorter than the last one as a
// rule: the monitor reads it from its first line, and a half line the last
// log ended with is not joined to it.
TEST_F(OpenVpnTest, EachLaunchReadsItsNewLogFromTheStart)
{
    VTVPNConn connection;
    OpenVpnProbe probe(connection);
    probe.shortWintunWaits(1);
    const auto log = WinPath::toHost(VTVPNConn::kOvpnLog);
    std::filesystem::create_directories(log.parent_path());
    {
        std::ofstream first(log, std::ios::binary);
        for (int line = 0; line < 8; ++line)
            first << "2026-12-19 03:00:00 MANAGEMENT: >STATE:1766113201,CONNECTED,SUCCESS,10.8.0.6,198.18.0.2,1194,,\n";
        first << "2026-12-19 03:00:00 Exiting due to fat";
    }
    bool fatal = true;
    EXPECT_FALSE(probe.scanLog(fatal));
    std::filesystem::remove(log);

    for (const char* port : {"6733", "6734"}) {
        // The launch fails without the product's adapter, after its start.
        ConsoleLogCapture capture;
        EXPECT_EQ(probe.launch(), -1);
        std::ofstream(log, std::ios::binary) << "MANAGEMENT: Socket bind failed on local address [AF_INET]127.0.0.1:" << port
                                             << ": Address already in use (errno=98)\nExiting due to fatal error\n";
        EXPECT_TRUE(probe.scanLog(fatal)) << port;
        EXPECT_FALSE(fatal) << port;
        EXPECT_TRUE(probe.scanLog(fatal)) << port;
        EXPECT_TRUE(fatal) << port;
        EXPECT_FALSE(probe.scanLog(fatal)) << port;
        EXPECT_FALSE(capture.contains("OpenVPN: al error")) << capture.text();
        std::filesystem::remove(log);
    }
    EXPECT_EQ(probe.port(), 6735);
}

TEST_F(OpenVpnTest, ACredentialFileLeftByACrashGoesAtStart)
{
    const auto path = WinPath::toHost(VTVPNConn::kOvpnAuthFile);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "user\r\nsecret";
    VTVPNConn connection;
    OpenVpnProbe probe(connection);
    probe.shortWaits();
    probe.setPort(closedPort());
    NoticeOwner owner;
    ASSERT_EQ(connection.init(&owner, owner.callback()), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    connection.cleanup();
}

} // namespace
