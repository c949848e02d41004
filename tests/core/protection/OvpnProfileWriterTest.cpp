#include "support/ConsoleLogCapture.h"
#include "support/SimRootGuard.h"

#include "core/protection/OvpnProfileWriter.h"
#include "core/vpn/VTVPNConn.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

using kyv::platform::WinPath;

namespace {

std::string readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string golden(const std::string& name)
{
    return readBytes(std::filesystem::path(KYV_TESTS_DIR) / "core/protection/golden/ovpn" / name);
}

size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

const char* const kDnsProfile = "client\ndev tun\nremote gw1.example.net 1194\nremote-cert-tls server\n"
                                "dhcp-option DNS 10.8.0.1\nblock-outside-dns\n\n<ca>\nCA\n</ca>\n";

struct ProfileCase {
    const char* name;
    OvpnProfileWriter::Input input;
    const char* goldenFile;
    std::optional<OvpnProfileWriter::Gateway> gateway;
    size_t skipped;
};

const ProfileCase kCases[] = {
    {"LocalDnsDropsTheDnsLinesAndKeepsTheirLineFeeds", {kDnsProfile, true, "", "", false}, "localdns.ovpn", OvpnProfileWriter::Gateway{"gw1.example.net", 1194, true}, 2},
    {"WithoutLocalDnsTheDnsLinesStay", {kDnsProfile, false, "", "", false}, "keepdns.ovpn", OvpnProfileWriter::Gateway{"gw1.example.net", 1194, true}, 0},
    {"AFourPieceRemoteLineStaysAndNamesNoGateway", {"client\nremote gw2.example.net 443 tcp\n", false, "", "", false}, "fourpieces.ovpn", std::nullopt, 0},
    // Only a directive named exactly remote is replaced: the server
    // certificate check and the comment stay.
    {"AForcedNodeReplacesTheFirstRemoteAndDropsTheLaterOnes",
     {"client\nremote gw1.example.net 1194\nremote-cert-tls server\nremote gw2.example.net 1195\n# remote comment\n"
      "remote-random\n",
      true, "198.18.0.9", "", false},
     "forced.ovpn",
     OvpnProfileWriter::Gateway{"198.18.0.9", 1194, false},
     0},
    {"CredentialsEndTheFileWithTheEscapedAuthLine", {"client\n", false, "", "", true}, "credentials.ovpn", std::nullopt, 0},
    {"CarriageReturnsStayAndThePortStillReads", {"client\r\nremote gw3.example.net 1196\r\n", false, "", "", false}, "crlf.ovpn", OvpnProfileWriter::Gateway{"gw3.example.net", 1196, true}, 0},
    {"ScriptAndPluginDirectivesAreDropped",
     {"client\nscript-security 2\nup /tmp/x.sh\nplugin foo.so\ndown x\nroute-up y\nroute-pre-down z\nipchange a\n"
      "tls-verify b\nlearn-address c\nup-delay\nupdate\n",
      false, "", "", false},
     "scripts.ovpn",
     std::nullopt,
     9},
    {"PortsThatAreNoSigned32BitNumbersNameNoGateway",
     {"remote gw4.example.net port\nremote gw5.example.net 99999999999\n", false, "", "", false},
     "badport.ovpn",
     std::nullopt,
     0},
    {"AForcedPortThatIsNoNumberIsWrittenButNamesNoGateway", {"remote gw1.example.net 1194\n", false, "198.18.0.9", "abc", false}, "forcedbadport.ovpn", std::nullopt, 0},
    {"AnEmptyProfileGivesTheRetryLineOnly", {"", true, "", "", false}, "empty.ovpn", std::nullopt, 0},
};

class OvpnProfileWriterTest : public testing::TestWithParam<ProfileCase> {
protected:
    void SetUp() override { std::filesystem::create_directories(path().parent_path()); }
    static std::filesystem::path path() { return WinPath::toHost(VTVPNConn::kOvpnProfile); }

    SimRootGuard m_root;
};

} // namespace

TEST_P(OvpnProfileWriterTest, WritesTheGoldenFileByteForByte)
{
    const ProfileCase& test = GetParam();
    ConsoleLogCapture log;
    const auto profile = OvpnProfileWriter::compose(test.input);
    ASSERT_TRUE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, profile.text));
    EXPECT_EQ(readBytes(path()), golden(test.goldenFile));
    ASSERT_EQ(profile.gateway.has_value(), test.gateway.has_value());
    if (test.gateway) {
        EXPECT_EQ(profile.gateway->server, test.gateway->server);
        EXPECT_EQ(profile.gateway->port, test.gateway->port);
        EXPECT_EQ(profile.gateway->fromProfile, test.gateway->fromProfile);
    }
    EXPECT_EQ(count(log.text(), "Skipping line "), test.skipped) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Profiles, OvpnProfileWriterTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

TEST_F(OvpnProfileWriterTest, TheProfileReplacesTheOldFileWholeAndOwnerOnly)
{
    std::ofstream(path(), std::ios::binary) << "old profile that is longer than the new one\r\n";
    ASSERT_TRUE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, "client\n"));
    EXPECT_EQ(readBytes(path()), "client\r\n");
    struct stat info { };
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing is left beside it.
    EXPECT_FALSE(std::filesystem::exists(path().string() + ".new"));
}

TEST_F(OvpnProfileWriterTest, AFileThatCannotBeOpenedLeavesTheOldProfile)
{
    std::ofstream(path(), std::ios::binary) << "old\r\n";
    // The temporary name taken by a folder cannot be opened as a file.
    std::filesystem::create_directories(path().string() + ".new/inside");
    ConsoleLogCapture log;
    EXPECT_FALSE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, "client\n"));
    EXPECT_EQ(readBytes(path()), "old\r\n");
    EXPECT_TRUE(log.contains(std::string("Could not open ovpn file '") + VTVPNConn::kOvpnProfile + "' for writing"));
}
