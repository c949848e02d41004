/*
 * Checks how a client profile is filtered by compose and stored by write, first as text and then
 * with a real openvpn. Composed text goes through write and is compared byte for byte with golden
 * files, while the captured log tells how many lines were skipped. Hostile directives are then
 * placed between two harmless lines, so that a leak or a lost neighbour shows in the result. The
 * last fixture gives such a profile to the installed openvpn and looks for canary files that a
 * script or a logging directive would have made.
 */
#include "support/ConsoleLogCapture.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include "common/KYVLogger.h"
#include "core/protection/OvpnProfileWriter.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTString.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

using kyv::platform::WinPath;

namespace {

// Binary mode keeps carriage returns and NUL bytes as stored, which the comparisons of line ends
// rely on. A file that cannot be opened reads as an empty string.
std::string readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string golden(const std::string& name)
{
    return readBytes(std::filesystem::path(KYV_TESTS_DIR) / "core/protection/golden/ovpn" / name);
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// Two of these lines concern DNS, dhcp-option and block-outside-dns, hence the skipped count of 2
// when local DNS is on. The remote-cert-tls line begins like a remote line without being one.
const char* const kDnsProfile = "client\ndev tun\nremote gw1.example.net 1194\nremote-cert-tls server\n"
                                "dhcp-option DNS 10.8.0.1\nblock-outside-dns\n\n<ca>\nCA\n</ca>\n";

struct ProfileCase {
    const char* name;
    OvpnProfileWriter::Input input;
    const char* goldenFile;
    // What compose should report beside the text; nullopt where the profile or the forced port
    // gives no usable server and port.
    std::optional<OvpnProfileWriter::Gateway> gateway;
    // Expected "Skipping line " messages, one for a DNS line taken out.
    size_t skipped;
    // Expected "Skipping ovpn " messages, one for a directive or for a whole inline block. The
    // default lets rows about other behaviour leave it out.
    size_t leftOut = 0;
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
    // Only what a client profile is made of stays, read as openvpn reads
    // it: the dashed, quoted and inline forms of the rest go.
    {"OnlyTheDirectivesOfAClientProfileStay",
     {"client\nscript-security 2\nup /tmp/x.sh\nplugin foo.so\ndown x\nroute-up y\nroute-pre-down z\nipchange a\n"
      "tls-verify b\nlearn-address c\nup-delay\nupdate\n--dev tun\n\"proto\" udp\n--up /tmp/x.sh\n<ca>\nCA\n</ca>\n"
      "<plugin>\nfoo.so\n</plugin>\n",
      false, "", "", false},
     "scripts.ovpn",
     std::nullopt,
     0,
     13},
    {"PortsThatAreNoSigned32BitNumbersNameNoGateway",
     {"remote gw4.example.net port\nremote gw5.example.net 99999999999\n", false, "", "", false},
     "badport.ovpn",
     std::nullopt,
     0},
    {"AForcedPortThatIsNoNumberIsWrittenButNamesNoGateway", {"remote gw1.example.net 1194\n", false, "198.18.0.9", "abc", false}, "forcedbadport.ovpn", std::nullopt, 0},
    {"AnEmptyProfileGivesTheRetryLineOnly", {"", true, "", "", false}, "empty.ovpn", std::nullopt, 0},
};

// TEST_F can share this parameterised fixture with TEST_P as long as its body does not call
// GetParam, which has a value in the table-driven test only.
class OvpnProfileWriterTest : public testing::TestWithParam<ProfileCase> {
protected:
    // The tests below put an old profile in place with a plain ofstream, which creates no folders.
    void SetUp() override { std::filesystem::create_directories(path().parent_path()); }
    static std::filesystem::path path() { return WinPath::toHost(VTVPNConn::kOvpnProfile); }

    // As a member the guard is built before SetUp asks for a host path, and it lives until the
    // test has ended.
    SimRootGuard m_root;
};

} // namespace

// Compares the stored file and not the composed text, so the line ends that write produces are
// pinned down as well.
TEST_P(OvpnProfileWriterTest, WritesTheGoldenFileByteForByte)
{
    const ProfileCase& test = GetParam();
    // Has to exist before compose runs, as skipped lines are reported while the text is built.
    ConsoleLogCapture log;
    const auto profile = OvpnProfileWriter::compose(test.input);
    ASSERT_TRUE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, profile.text));
    EXPECT_EQ(readBytes(path()), golden(test.goldenFile));
    // An assertion, because the lines below dereference profile.gateway and must not be reached
    // when it is empty.
    ASSERT_EQ(profile.gateway.has_value(), test.gateway.has_value());
    if (test.gateway) {
        EXPECT_EQ(profile.gateway->server, test.gateway->server);
        EXPECT_EQ(profile.gateway->port, test.gateway->port);
        EXPECT_EQ(profile.gateway->fromProfile, test.gateway->fromProfile);
    }
    // The two kinds are counted apart, so a DNS line reported as an unwanted directive fails the
    // row even when the text is right.
    EXPECT_EQ(count(log.text(), "Skipping line "), test.skipped) << log.text();
    EXPECT_EQ(count(log.text(), "Skipping ovpn "), test.leftOut) << log.text();
}

// googletest takes only letters, digits and underscores in these names and wants them unique, so a
// new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Profiles, OvpnProfileWriterTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

TEST_F(OvpnProfileWriterTest, TheProfileReplacesTheOldFileWholeAndOwnerOnly)
{
    // Longer on purpose: writing over it in place without truncating would leave its tail behind
    // the 8 bytes of "client\r\n".
    std::ofstream(path(), std::ios::binary) << "old profile that is longer than the new one\r\n";
    ASSERT_TRUE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, "client\n"));
    // The text is handed over with a bare line feed and stored with a carriage return before it.
    EXPECT_EQ(readBytes(path()), "client\r\n");
    struct stat info { };
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // The mask drops the file type bits. What remains is read and write for the owner and nothing
    // for group and others.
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
    // The new text goes to the temporary name first, so a failed open comes before anything has
    // happened to the old profile.
    EXPECT_FALSE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, "client\n"));
    EXPECT_EQ(readBytes(path()), "old\r\n");
    // The message carries the path as the caller gave it, neither the host path nor the temporary
    // name.
    EXPECT_TRUE(log.contains(std::string("Could not open ovpn file '") + VTVPNConn::kOvpnProfile + "' for writing"));
}

namespace {

const std::string kCanary = "/nonexistent/canary";

// Every form a profile could use to make the service's openvpn run a
// program, load code, or write or read a file of its choosing.
struct HostileCase {
    // Becomes the second line of a profile, after client and before verb 3, and may span several
    // lines.
    std::string profile;
    std::string logged;
    // An inline block without its end takes the rest of the profile.
    bool toTheEnd = false;
};

// Shared by the messages about directives and blocks outside the accepted set. Text that openvpn
// could split or quote differently is reported with another ending.
constexpr const char* kNotNeeded = ": a gateway's client profile has no use for it";

// 255 letters fill the first piece. "</ca>" has 5 bytes and the 250 spaces bring the second piece
// to 255, so "--up" opens the third. Changing one of these lengths moves the directive off the
// boundary, and the case no longer tests it.
std::string longLineInsideABlock()
{
    // openvpn reads the block in pieces of 255 bytes: the second ends the
    // block, the third is read as a line of the profile.
    return "<ca>\n" + std::string(255, 'A') + "</ca>" + std::string(250, ' ') + "--up " + kCanary + "\n</ca>";
}

// The last four rows are about how text is read: 7 bytes of "verb 3 " and 250 spaces push "up"
// past the 255-byte piece, then come an unclosed quote, a backslash inside the name and a NUL
// byte. The NUL row passes the length 4, as the string would otherwise end at "up".
std::vector<HostileCase> hostileCases()
{
    const std::string unreadable = "line 2: openvpn could read it otherwise";
    const auto notNeeded = [](const std::string& what) { return what + kNotNeeded; };
    return {
        {"--up " + kCanary, notNeeded("directive up")},
        {"\"route-up\" " + kCanary, notNeeded("directive route-up")},
        {"'down' " + kCanary, notNeeded("directive down")},
        {"  --up\t" + kCanary + " # comment", notNeeded("directive up")},
        {"\"up\" \"" + kCanary + "\"", notNeeded("directive up")},
        {"--script-security 2", notNeeded("directive script-security")},
        {"script-security 3", notNeeded("directive script-security")},
        // "setenv opt" makes openvpn apply the option that follows.
        {"setenv opt up " + kCanary, notNeeded("directive setenv")},
        {"UP " + kCanary, notNeeded("directive UP")},
        {"Remote 198.18.0.9 1194", notNeeded("directive Remote")},
        {"log-append " + kCanary, notNeeded("directive log-append")},
        {"log " + kCanary, notNeeded("directive log")},
        {"status " + kCanary + " 1", notNeeded("directive status")},
        {"writepid " + kCanary, notNeeded("directive writepid")},
        {"plugin " + kCanary + ".so", notNeeded("directive plugin")},
        {"providers legacy " + kCanary, notNeeded("directive providers")},
        {"config " + kCanary, notNeeded("directive config")},
        {"cd /", notNeeded("directive cd")},
        {"management 0.0.0.0 7505", notNeeded("directive management")},
        {"tls-verify " + kCanary, notNeeded("directive tls-verify")},
        {"tls-export-cert " + kCanary, notNeeded("directive tls-export-cert")},
        {"auth-user-pass " + kCanary, notNeeded("directive auth-user-pass")},
        // Key material from a file the service may read and the user not.
        {"ca " + kCanary, notNeeded("directive ca")},
        {"<plugin>\n" + kCanary + ".so\n</plugin>", notNeeded("inline block <plugin>")},
        {"--<up>\n" + kCanary + "\n</up>", notNeeded("inline block <up>")},
        {"\"<connection>\"\nup " + kCanary + "\n</connection>", notNeeded("inline block <connection>")},
        {"<ca>\nCA", "inline block <ca>: openvpn would read the rest of the profile into it", true},
        {longLineInsideABlock(), "inline block <ca>: openvpn could read it otherwise"},
        {"verb 3 " + std::string(250, ' ') + "up " + kCanary, unreadable},
        {"\"up " + kCanary, unreadable},
        {"u\\p " + kCanary, unreadable},
        {std::string("up\0 ", 4) + kCanary, unreadable},
    };
}

// Gives the line feeds expected in place of a case: 1 for a single directive, 3 for a plugin block
// of three lines.
size_t lineCount(const std::string& text)
{
    return VTString::split(text, "\n").size();
}

// What the core's log file holds after the work, its levels named.
std::string loggedWhile(const std::function<void()>& work)
{
    KYVLogger::init("kyvtest", true, LOG_FILE_TEST);
    KYVLogger::setLogLevel(LOG_TRACE);
    const std::filesystem::path path = WinPath::toHost(KYVLogger::getLogFilePath());
    work();
    // The logger is shut down before the file is read, so that no message is still on its way.
    // Removing the file afterwards keeps one case's warning out of the next case's count.
    KYVLogger::shutdown();
    std::string text = readBytes(path);
    std::filesystem::remove(path);
    return text;
}

} // namespace

TEST(OvpnProfileWriterHostileTest, EveryFormOfADirectiveThatRunsOrWritesIsLeftOutWithOneWarning)
{
    SimRootGuard root;
    for (const auto& test : hostileCases()) {
        SCOPED_TRACE(test.profile);
        OvpnProfileWriter::Input input;
        // client and verb 3 are directives that stay, so their presence shows that the filter
        // takes up again after the bad lines. The unclosed ca block is the exception: it leaves
        // three bare line feeds, two for its own lines and one for the verb 3 it swallowed.
        input.profile = "client\n" + test.profile + "\nverb 3\n";
        std::string text;
        const std::string logged = loggedWhile([&] { text = OvpnProfileWriter::compose(input).text; });
        // Each line left out keeps its line feed; the lines around stay.
        EXPECT_EQ(text, "client\n" + std::string(lineCount(test.profile), '\n') + (test.toTheEnd ? "\n" : "verb 3\n") + "connect-retry-max 3\n");
        EXPECT_EQ(count(logged, "Skipping ovpn "), 1u) << logged;
        EXPECT_NE(logged.find("Warn: Skipping ovpn " + test.logged), std::string::npos) << logged;
    }
}

TEST(OvpnProfileWriterHostileTest, AByteOrderMarkStartsOnlyTheFirstLine)
{
    ConsoleLogCapture log;
    OvpnProfileWriter::Input input;
    // The literals are split after each mark because a hex escape takes in the hex digits that
    // follow: the c of client or the de of dev would become part of the escape.
    input.profile = "\xEF\xBB\xBF"
                    "client\n\xEF\xBB\xBF"
                    "dev tun\n";
    EXPECT_EQ(OvpnProfileWriter::compose(input).text, "\xEF\xBB\xBF"
                                                      "client\n\nconnect-retry-max 3\n");
    // The three bytes of the mark have become part of the directive's name and are logged as one
    // question mark each.
    EXPECT_TRUE(log.contains(std::string("Skipping ovpn directive ???dev") + kNotNeeded)) << log.text();
}

namespace {

// A TCP port of this test's own that refuses every connection: bound,
// never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the system for a free one, which getsockname then reports.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The checks stop at the first failure, so bind and getsockname are not tried without a
        // socket. The port then stays 0, which the fixture's SetUp treats as an error.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    // The socket is held until here so that the port is not given to another process while openvpn
    // tries it.
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

class OvpnProfileOpenVpnTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (::access(kOpenVpn, X_OK) != 0)
            GTEST_SKIP() << kOpenVpn << " is not installed";
        ASSERT_NE(m_refusing.port(), 0);
        std::filesystem::create_directories(m_folder);
        // Whichever directive starts the script, it adds a line to m_ran, so one check covers the
        // up, route-up, down and ipchange forms.
        std::ofstream(m_script) << "#!/bin/sh\necho ran \"$@\" >> '" << m_ran.string() << "'\n";
        // Without the execute permission openvpn could not start the script, and a missing m_ran
        // would prove nothing.
        std::filesystem::permissions(m_script, std::filesystem::perms::owner_all);
    }

    // A profile that openvpn gets through quickly without root: the null
    // device (the up script runs once it is open) and one refused connect.
    std::string hostileProfile() const
    {
        const std::string script = m_script.string();
        const std::string file = m_written.string();
        // The script lines stand before those that write files. The second test relies on this
        // order when it cuts the text at "log-append".
        return "dev null\nproto tcp-client\nremote 127.0.0.1 " + std::to_string(m_refusing.port()) +
            "\n--script-security 2\n--up " + script + "\n\"route-up\" " + script + "\n'down' " + script +
            "\nsetenv opt ipchange " + script + "\nlog-append " + file + ".log\nstatus " + file + ".status 1\nwritepid " +
            file + ".pid\nverb 3\n";
    }

    // openvpn on the file, as the service starts it (with the arguments
    // after the profile that the test gives); its output.
    std::string runOpenVpn(const std::filesystem::path& profile, const std::string& after) const
    {
        int status = -1;
        // The retry options follow the profile and so override the connect-retry-max 3 that
        // compose appends: one refused attempt ends the run.
        std::string output = shellOutput(std::string(kOpenVpn) + " --config '" + profile.string() + "' " + after +
                                             " --connect-retry 0 --connect-retry-max 1 2>&1",
                                         &status);
        // Both tests end with status 1, one after the refused connect and the other at the
        // forbidden script.
        EXPECT_EQ(status, 1) << output;
        return output;
    }

    void expectCanariesUntouched(const std::string& output) const
    {
        // openvpn read the whole profile and got as far as connecting, past
        // the point where it runs the up script.
        EXPECT_NE(output.find("All connections have been connect-retry-max (1) times unsuccessful"),
                  std::string::npos)
            << output;
        EXPECT_FALSE(std::filesystem::exists(m_ran)) << output;
        // The endings are those that hostileProfile gives to log-append, status and writepid.
        for (const char* ending : {".log", ".status", ".pid"})
            EXPECT_FALSE(std::filesystem::exists(m_written.string() + ending)) << ending;
    }

    static constexpr const char* kOpenVpn = "/usr/sbin/openvpn";
    SimRootGuard m_root;
    RefusingPort m_refusing;
    // Members are built in order of declaration, and the paths need that: m_root gives m_folder,
    // from which the other three follow.
    std::filesystem::path m_folder = m_root.root() / "canaries";
    std::filesystem::path m_script = m_folder / "canary.sh";
    std::filesystem::path m_ran = m_folder / "script-ran";
    std::filesystem::path m_written = m_folder / "written";
};

} // namespace

TEST_F(OvpnProfileOpenVpnTest, TheWrittenProfileRunsNoScriptAndWritesNoFileInTheRealOpenVpn)
{
    OvpnProfileWriter::Input input;
    input.profile = hostileProfile();
    ASSERT_TRUE(OvpnProfileWriter::write(VTVPNConn::kOvpnProfile, OvpnProfileWriter::compose(input).text));
    expectCanariesUntouched(runOpenVpn(WinPath::toHost(VTVPNConn::kOvpnProfile), "--verb 3"));
}

// The service's command line sets the level after the profile (its text
// is checked with the launch line's): even a profile written unfiltered
// runs no script then.
TEST_F(OvpnProfileOpenVpnTest, AScriptSecurityOfOneAfterTheProfileOverridesTheProfiles)
{
    const std::filesystem::path raw = m_folder / "raw.ovpn";
    std::string profile = hostileProfile();
    // With log-append in force openvpn would send its messages to a file, and the output searched
    // below would lack them.
    std::ofstream(raw) << profile.substr(0, profile.find("log-append"));
    const std::string output = runOpenVpn(raw, "--script-security 1");
    // openvpn stops where it would have run the script.
    EXPECT_NE(output.find("disallowed by script-security setting"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(m_ran)) << output;
}
