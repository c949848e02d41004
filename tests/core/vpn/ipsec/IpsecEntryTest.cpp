/*
 * Checks how the IPsec phone-book entry is created, repaired, found and removed, one private step
 * at a time and without dialling. Creation picks a device, writes the entry with its DNS choice,
 * repairs the DNS flag in the file and sets the IPsec parameters through WMI and then powershell.
 * The tests read the results back from the simulated host: the raw phone book, the entry through
 * Ras, the recorded WMI calls and the command journal. Since the host's state lasts for a whole
 * test, the order of cases within a test can matter.
 */
#include "IpsecFixture.h"

#include "corelib/VTSettings.h"
#include "platform/registry/Registry.h"
#include "platform/sim/StandinCommands.h"
#include "platform/wmi/WmiMethodCall.h"
#include "support/ConsoleLogCapture.h"

using kyv::platform::Ras;
using kyv::platform::RasEntry;
using kyv::platform::Registry;
using kyv::platform::StandinCommands;
using kyv::platform::WmiMethodCall;

namespace {

// Holds the hive prefix that the Registry calls take; VTSettings::getSubkeys is given the same
// path without it.
constexpr const char* kProfiles = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

// Reads the entry back through the RAS call, so its fields are checked as a dialler would see them
// and not as lines of the file. The check is an EXPECT because an ASSERT cannot be used in a
// function that returns a value; after a failure the caller gets a default entry.
RasEntry entryOnFile()
{
    RasEntry entry;
    uint32_t bytes = Ras::kEntrySize;
    EXPECT_EQ(Ras::getEntryProperties("KYV Connection", &entry, bytes), 0u);
    return entry;
}

// Compares whole lines, so "IpDnsFlags=0" is not matched by a longer value that begins the same
// way.
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

// Takes one successful creation through all its traces: file, entry, WMI call, powershell run and
// log. A change to the tunnel's policy has to be made in both the WMI and the powershell
// expectations.
TEST_F(IpsecTest, CreateWritesTheEntryForTheServerWithTheFlagsFixed)
{
    addDevices();
    VTVPNConn connection;
    connection.setDnsIP("10.1.1.1");
    connection.setDnsSuffix("corp.example");
    ConsoleLogCapture log;
    ASSERT_TRUE(Access::createVPNConnection(connection, "gw1.example.net"));
    EXPECT_EQ(Access::ipsecState(connection), VpnConnecting);

    const auto section = sectionOf(readPhoneBook(), "KYV Connection");
    EXPECT_TRUE(contains(section, "PhoneNumber=gw1.example.net"));
    // As the host reported the name, chosen whatever the case of "IKEv2".
    EXPECT_TRUE(contains(section, "Device=WAN Miniport (IKEV2)"));
    // The flag has to be replaced and not added: a second line with the old value would leave the
    // file with two answers.
    EXPECT_TRUE(contains(section, "IpDnsFlags=0"));
    EXPECT_FALSE(contains(section, "IpDnsFlags=3"));

    const RasEntry entry = entryOnFile();
    EXPECT_EQ(entry.deviceType, "vpn");
    EXPECT_EQ(entry.options, 0x1004u);
    // The 0x30000 part is written apart because it goes with the interface metrics: it is set here
    // since a DNS server was given, and the DNS test below shows it missing when the metric is 0.
    EXPECT_EQ(entry.options2, 0x442058u | 0x30000u);
    EXPECT_EQ(entry.type, 2u);
    EXPECT_EQ(entry.vpnStrategy, 7u);
    EXPECT_EQ(entry.netProtocols, 0xCu);
    EXPECT_EQ(entry.encryptionType, 3u);
    EXPECT_EQ(entry.framingProtocol, 1u);
    EXPECT_EQ(entry.dns, "10.1.1.1");
    // No backup server was set, and an unset address is stored as 0.0.0.0.
    EXPECT_EQ(entry.dnsAlt, "0.0.0.0");
    EXPECT_EQ(entry.ipv4InterfaceMetric, 5u);
    EXPECT_EQ(entry.ipv6InterfaceMetric, 5u);
    EXPECT_EQ(entry.dnsSuffix, "corp.example");

    const auto calls = WmiMethodCall::calls();
    // One call in all, so the policy is not sent twice. The argument list is compared in order,
    // ConnectionName first.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].wmiNamespace, "ROOT\\MICROSOFT\\WINDOWS\\REMOTEACCESS\\CLIENT");
    EXPECT_EQ(calls[0].className, "PS_VpnConnectionIpsecConfiguration");
    EXPECT_EQ(calls[0].method, "SetByCustomPolicy");
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"ConnectionName=KYV Connection", "PassThru=true", "Force=true", "AllUserConnection=true",
                                        "AuthenticationTransformConstants=3", "CipherTransformConstants=6",
                                        "EncryptionMethod=2", "IntegrityCheckMethod=2", "PfsGroup=0", "DHGroup=14"}));

    const auto runs = StandinCommands::journal("powershell");
    // The single run is the parameter command. Routes are added on connecting, which this test
    // does not do.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].commandLine,
              "powershell.exe -NonInteractive Set-VpnConnectionIPsecConfiguration -ConnectionName 'KYV Connection' "
              "-AuthenticationTransformConstants GCMAES128 -CipherTransformConstants GCMAES128 -EncryptionMethod AES128 "
              "-IntegrityCheckMethod SHA256 -PfsGroup PFS2048 -DHGroup Group14 -Force");
    EXPECT_EQ(runs[0].exitCode, 0u);
    // Read back from the entry, so it shows that the command took effect and not just that it ran.
    // A missing configuration becomes an empty string and fails the comparison instead of
    // throwing.
    EXPECT_EQ(Ras::ipsecConfiguration("KYV Connection").value_or(""),
              "authenticationtransformconstants=GCMAES128 ciphertransformconstants=GCMAES128 encryptionmethod=AES128 "
              "integritycheckmethod=SHA256 pfsgroup=PFS2048 dhgroup=Group14");
    // The device name is logged in lower case, the form used for matching, while the entry above
    // keeps the host's spelling.
    EXPECT_TRUE(log.contains("Found ikev2 device with name wan miniport (ikev2)"));
    EXPECT_TRUE(log.contains("Using dnsIP from home api response10.1.1.1"));

    std::string address;
    // Zero means success. The address is the server given at creation, so the entry can tell later
    // which gateway it was made for.
    EXPECT_EQ(Access::readIpsecEntryServer(connection, address), 0);
    EXPECT_EQ(address, "gw1.example.net");
}

TEST_F(IpsecTest, TheDnsChoiceFollowsTheProfileThenTheHomePolicy)
{
    struct Case {
        const char* profileDns;
        const char* dnsIp;
        const char* backup;
        bool localDns;
        const char* primary;
        const char* secondary;
        // One value for both the IPv4 and the IPv6 metric: 5 when the entry has a usable primary
        // or backup server, 0 when it has neither or the local servers are used.
        uint32_t metric;
    };
    const Case cases[] = {
        // The tunnel's own resolver address, padded, is swapped for the public one.
        {" 192.0.0.1\t", "", "", false, "203.0.113.1", "0.0.0.0", 5},
        // Only the exact address is swapped: 192.0.0.10 is a server of its own.
        {"192.0.0.10", "", "", false, "192.0.0.10", "0.0.0.0", 5},
        {"10.0.0.256", "", "", false, "0.0.0.0", "0.0.0.0", 0},
        {"10.0.0.256", "", "10.9.9.9", false, "0.0.0.0", "10.9.9.9", 5},
        {"", "192.0.0.1", "10.9.9.9", false, "203.0.113.1", "10.9.9.9", 5},
        {"10.2.2.2", "10.1.1.1", "", false, "10.2.2.2", "0.0.0.0", 5},
        // The local servers never set the metrics, nor use the backup address.
        {"10.2.2.2", "10.1.1.1", "10.9.9.9", true, "192.168.1.1", "9.9.9.9", 0},
        {"", "", "", false, "0.0.0.0", "0.0.0.0", 0},
    };
    addDevices();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profileDns) + "|" + c.dnsIp + "|" + c.backup + "|" + (c.localDns ? "local" : ""));
        // A new connection for each row, so no DNS setting is carried over. The entry on file has
        // the same name each time, and the creation below must overwrite what the last row left.
        VTVPNConn connection;
        Access::setProfileDns(connection, c.profileDns);
        connection.setDnsIP(c.dnsIp);
        connection.setDnsBackupIP(c.backup);
        connection.SetUseLocalDNS(c.localDns);
        ASSERT_TRUE(Access::createVPNConnection(connection, "gw1.example.net"));
        const RasEntry entry = entryOnFile();
        EXPECT_EQ(entry.dns, c.primary);
        EXPECT_EQ(entry.dnsAlt, c.secondary);
        EXPECT_EQ(entry.ipv4InterfaceMetric, c.metric);
        EXPECT_EQ(entry.ipv6InterfaceMetric, c.metric);
        // The option bits must follow the metric in both directions; a rewritten entry may not
        // keep them from the row before.
        EXPECT_EQ(entry.options2 & 0x30000u, c.metric ? 0x30000u : 0u);
        EXPECT_TRUE(entry.dnsSuffix.empty());
    }
}

// WMI is the first of two ways to set the parameters, and its failure does not fail the creation.
// The cases break it at successive points: the connection, fetching the method, filling in an
// argument and reading the result.
TEST_F(IpsecTest, AFailedWmiStepStillLeavesTheEntryAndItsPowershellParameters)
{
    addDevices();
    struct Case {
        // The complete kyvsim command that plants the fault.
        std::vector<std::string> fault;
        const char* logged;
    };
    const Case cases[] = {
        {{"wmi", "fault", "connect", "0x8004100E"}, "Could not connect. Error code: 0x8004100e"},
        {{"wmi", "fault", "getmethod", "0x80041055"},
         "Unable to get SetByCustomPolicy method of PS_VpnConnectionIpsecConfiguration object from wmi proxy"},
        {{"wmi", "fault", "put", "0x80041005"},
         "Unable to set ConnectionName parameter on SetByCustomPolicy method"},
        {{"wmi", "fault", "get", "0x80041002"},
         "Unable to get ReturnValue from SetByCustomPolicy method, error code: 0x80041002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // A planted fault stays until it is cleared, so without this the connect fault of the
        // first case would hide the later ones.
        ASSERT_EQ(kyvsim({"wmi", "fault", "clear"}), 0);
        ASSERT_EQ(kyvsim(c.fault), 0);
        VTVPNConn connection;
        ConsoleLogCapture log;
        EXPECT_TRUE(Access::createVPNConnection(connection, "gw1.example.net"));
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(log.contains("Failed to set ipsec connection parameters, continuing"));
        // The parameters are there although WMI failed, because the powershell command still ran.
        EXPECT_TRUE(Ras::ipsecConfiguration("KYV Connection").has_value());
    }
    // Repeats the connect fault to check the two messages that follow from it: that the set-up
    // failed and that the configuration step was then skipped.
    ConsoleLogCapture log;
    ASSERT_EQ(kyvsim({"wmi", "fault", "clear"}), 0);
    ASSERT_EQ(kyvsim({"wmi", "fault", "connect", "0x8004100E"}), 0);
    VTVPNConn connection;
    EXPECT_TRUE(Access::createVPNConnection(connection, "gw1.example.net"));
    EXPECT_TRUE(log.contains("Failed to initialize com system"));
    EXPECT_TRUE(log.contains("Unable to attempt vpn ipsec configuration because managed object is uninitialized. See "
                             "previous error messages"));
    // Only the one call that got through the get step ran.
    EXPECT_EQ(WmiMethodCall::calls().size(), 1u);
}

// Takes away one need at a time. The steps build on each other: the devices added for one stay on
// the host for the next, so they cannot be reordered freely.
TEST_F(IpsecTest, CreateFailsWithoutTheLibraryOrAnIkev2Device)
{
    {
        VTVPNConn connection;
        ConsoleLogCapture log;
        EXPECT_FALSE(Access::createVPNConnection(connection, "gw1.example.net"));
        EXPECT_TRUE(log.contains("There were no RAS devices found."));
        // No device list: the phone book is left alone.
        EXPECT_FALSE(std::filesystem::exists(phoneBook()));
    }
    // Neither device will do: the first is of type vpn but not IKEv2, the second has IKEv2 in its
    // name but is a modem. Both the type and the name have to match.
    ASSERT_EQ(kyvsim({"ras", "devices", "add", "vpn", "WAN Miniport (SSTP)"}), 0);
    ASSERT_EQ(kyvsim({"ras", "devices", "add", "modem", "IKEv2 modem"}), 0);
    {
        VTVPNConn connection;
        ConsoleLogCapture log;
        EXPECT_FALSE(Access::createVPNConnection(connection, "gw1.example.net"));
        EXPECT_TRUE(log.contains("Unable to find device to use for ipsec tunnel"));
        // The phone-book fix runs after the device list whatever came of it.
        EXPECT_EQ(readPhoneBook(), "[KYV Connection]\r\nIpDnsFlags=0\r\n");
    }
    // A fitting device is now present, so the missing library is what makes the last creation
    // fail.
    addDevices();
    ASSERT_EQ(kyvsim({"dll", "remove", "rasapi32.dll"}), 0);
    {
        VTVPNConn connection;
        ConsoleLogCapture log;
        EXPECT_FALSE(Access::createVPNConnection(connection, "gw1.example.net"));
        EXPECT_TRUE(log.contains("Unable to load rasapi.dll, using openvpn as fallback"));
    }
    // None of the three failures got as far as setting parameters.
    EXPECT_TRUE(StandinCommands::journal("powershell").empty());
}

// Each case gives a phone book and the exact bytes expected after the fix. Other sections must
// keep their own flags, since they belong to connections that are not ours to change.
TEST_F(IpsecTest, ThePhoneBookFixRewritesOnlyTheEntrysFlags)
{
    struct Case {
        const char* name;
        std::string before;
        std::string after; // empty: the file stays as it was
        const char* logged;
    };
    // A rewrite drops blank lines and the line end after the last line, as the first and third
    // cases show. When the flag is already 0 the file is not written at all, so the second case
    // keeps its blank lines.
    const Case cases[] = {
        {"flags of the entry replaced, the other entry's kept",
         "[Home]\r\nIpDnsFlags=1\r\n\r\n[KYV Connection]\r\nPhoneNumber=gw\r\nIpDnsFlags=1\r\n\r\n[Office]\r\nIpDnsFlags=1\r\n",
         "[Home]\r\nIpDnsFlags=1\r\n[KYV Connection]\r\nPhoneNumber=gw\r\nIpDnsFlags=0\r\n[Office]\r\nIpDnsFlags=1",
         "Succesfully modified pbk file"},
        {"already fixed", "[KYV Connection]\r\nIpDnsFlags=0\r\n\r\n[Office]\r\nIpDnsFlags=1\r\n\r\n", "",
         "Found pbk IpDnsFlags=0, already set."},
        {"no section", "[Office]\r\nIpDnsFlags=1\r\n",
         "[Office]\r\nIpDnsFlags=1\r\n[KYV Connection]\r\nIpDnsFlags=0", "Succesfully modified pbk file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole file, so a case does not see what the one before left.
        writePhoneBook(c.before);
        VTVPNConn connection;
        ConsoleLogCapture log;
        Access::fixPbkDnsFlags(connection);
        EXPECT_EQ(readPhoneBook(), c.after.empty() ? c.before : c.after);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // Nothing is left beside the phone book.
        size_t files = 0;
        // Counts the regular files in the phone book's directory, so a temporary or backup copy
        // left by the rewrite would make it two.
        for (const auto& file : std::filesystem::directory_iterator(phoneBook().parent_path()))
            files += file.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 1u);
    }
    // Without a file the fix writes a new one holding just the section and its flag. This text
    // ends with a line end, unlike a rewritten one.
    std::filesystem::remove(phoneBook());
    VTVPNConn connection;
    ConsoleLogCapture log;
    Access::fixPbkDnsFlags(connection);
    EXPECT_EQ(readPhoneBook(), "[KYV Connection]\r\nIpDnsFlags=0\r\n");
    EXPECT_TRUE(log.contains("pbk file doesn't exist, writing our tweaks to new file"));
}

// The other connection is added first, so the search has to go past a name that does not match.
// Finding the entry's connection also stores its handle in the object.
TEST_F(IpsecTest, TheEntrysConnectionIsFoundAmongOthers)
{
    VTVPNConn connection;
    EXPECT_FALSE(Access::hasIPSecConnection(connection));
    const std::string other = kyvsimOut({"ras", "connections", "add", "Office VPN", "10.20.0.2"});
    const std::string ours = kyvsimOut({"ras", "connections", "add", "KYV Connection", "100.64.0.2"});
    ConsoleLogCapture log;
    EXPECT_TRUE(Access::hasIPSecConnection(connection));
    // kyvsim prints the new handle followed by a line end, hence the one added here.
    EXPECT_EQ(std::to_string(Access::rasHandle(connection)) + "\n", ours);
    EXPECT_NE(ours, other);
    EXPECT_TRUE(log.contains("Found RAS connection with name: Office VPN"));
    EXPECT_TRUE(log.contains("Found RAS connection with name: KYV Connection"));
}

// Removal behaves differently on a server: the connection is hung up on both systems, but the
// phone-book entry and the network profiles are deleted on a workstation alone.
TEST_F(IpsecTest, RemovalHangsUpAndDeletesTheEntryAndItsProfiles)
{
    addDevices();
    // The first three profiles are to be deleted, among them one whose name is the entry's with a
    // number after it. The fourth belongs to another network and has to stay.
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {"{A1}", "KYV Connection"}, {"{A2}", "KYV Connection 3"}, {"{A3}", "Velto Cloud"}, {"{A4}", "Home Wi-Fi"}}) {
        const std::string path = std::string(kProfiles) + "\\" + key;
        ASSERT_EQ(Registry::createKey(path, Registry::View::Native64), 0u);
        ASSERT_EQ(Registry::setValue(path, "profileName", Registry::View::Native64, Registry::Value::text(name)), 0u);
    }
    // The server pass comes first because it leaves all four profiles in place for the workstation
    // pass. The other way round, they would be gone before the server pass counted them.
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "server" : "workstation");
        VTVPNConn connection;
        connection.setIsWindowsServer(server);
        ASSERT_TRUE(Access::createVPNConnection(connection, "gw1.example.net"));
        kyvsimOut({"ras", "connections", "add", "KYV Connection", "100.64.0.2"});
        // Makes sure the adapter is there before the removal, or its absence afterwards would
        // prove nothing.
        ASSERT_NE(kyvsimOut({"adapter", "list"}).find("KYV Connection"), std::string::npos);

        Access::removeVPNConnection(connection, true);
        EXPECT_TRUE(Ras::connections().empty());
        EXPECT_EQ(kyvsimOut({"adapter", "list"}).find("KYV Connection"), std::string::npos);
        EXPECT_EQ(Access::rasHandle(connection), 0u);
        EXPECT_EQ(Access::ipsecState(connection), VpnDisconnected);
        const auto queued = Access::queued(connection);
        // Exactly one disconnect is queued for one removal, so the owner would not hear of it
        // twice.
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].code, 0);
        EXPECT_EQ(queued[0].value, VpnDisconnected);

        const auto profiles = VTSettings::getSubkeys("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\");
        if (server) {
            // The entry stays usable on a server, so the next creation finds it already on file.
            EXPECT_FALSE(sectionOf(readPhoneBook(), "KYV Connection").empty());
            EXPECT_EQ(profiles.size(), 4u);
        } else {
            EXPECT_TRUE(sectionOf(readPhoneBook(), "KYV Connection").empty());
            EXPECT_EQ(profiles, std::vector<std::string>{"{A4}"});
        }
    }
}

// Runs the two command lines directly, to pin down what the simulated powershell asks of them. The
// other tests rely on this: a zero exit code there means that the entry or the interface existed.
TEST_F(IpsecTest, ThePowershellFormsNeedTheEntryAndTheInterface)
{
    auto run = [](const std::string& script, std::string& errors) {
        std::string output;
        // The same string is used for all the runs, so it is emptied first and a check cannot
        // match an earlier error.
        errors.clear();
        return VTProcess::runProcess("powershell.exe -NonInteractive " + script, &output, &errors, u"",
                                     VTProcess::kUnlimited, VTProcess::kUnlimited);
    };
    std::string errors;
    // Written without -Force, so that the command can be tried with it and without it.
    const std::string configure = "Set-VpnConnectionIPsecConfiguration -ConnectionName 'KYV Connection' "
                                  "-AuthenticationTransformConstants GCMAES128 -CipherTransformConstants GCMAES128 "
                                  "-EncryptionMethod AES128 -IntegrityCheckMethod SHA256 -PfsGroup PFS2048 -DHGroup Group14";
    EXPECT_NE(run(configure + " -Force", errors), 0);
    EXPECT_NE(errors.find("VPN connection KYV Connection cannot be found."), std::string::npos) << errors;
    const std::string route = "New-NetRoute -DestinationPrefix '64.0.0.0/2' -AddressFamily IPv4 -InterfaceAlias 'KYV "
                              "Connection' -RouteMetric 250 -PolicyStore ActiveStore";
    // The interface comes into being with the connection, so before that the route has nothing to
    // be bound to, and none may be left in the table.
    EXPECT_NE(run(route, errors), 0);
    EXPECT_NE(errors.find("No MSFT_NetIPInterface objects found with property 'InterfaceAlias' equal to 'KYV Connection'"),
              std::string::npos)
        << errors;
    EXPECT_EQ(kyvsimOut({"route", "list"}).find("64.0.0.0"), std::string::npos);

    addDevices();
    VTVPNConn connection;
    ASSERT_TRUE(Access::createVPNConnection(connection, "gw1.example.net"));
    // Without -Force the cmdlet would ask, which a hidden run cannot answer.
    EXPECT_NE(run(configure, errors), 0);
    EXPECT_NE(errors.find("unrecognised"), std::string::npos) << errors;
    // Bringing the connection up creates the interface, and the very route command that failed
    // above now succeeds.
    kyvsimOut({"ras", "connections", "add", "KYV Connection", "100.64.0.2"});
    EXPECT_EQ(run(route, errors), 0) << errors;
    EXPECT_NE(kyvsimOut({"route", "list"}).find("64.0.0.0 192.0.0.0 0.0.0.0 if="), std::string::npos);
}
