/*
 * Downloads an installer from the loopback back end and checks the returned path, the reported
 * status and retry delay, and the file itself. An empty path means that nothing was saved. The
 * fixture's download() clears both result fields before it calls the client, and the tests read
 * them afterwards. Refused answers, schemes and file names must also leave their reason in the
 * console log.
 */
#include "corelib/http/HttpFixture.h"
#include "support/ConsoleLogCapture.h"

#include "platform/host/WinPath.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

using namespace httptest;
using kyv::platform::WinPath;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "KYVConnect_v5.6.20.exe";
// The length is explicit because the fourth byte is zero: 4 leading bytes and the 15 of
// "installer-bytes" make 19.
const std::string kBytes("MZ\x90\x00installer-bytes", 19);

class InstallerDownload : public BackendFixture {
protected:
    std::string url(const std::string& path) const { return "https://" + backend.host() + path; }

    static std::string contents(const std::string& windowsPath)
    {
        std::ifstream in(WinPath::toHost(windowsPath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string download(const std::string& from, const std::string& name = kName)
    {
        // Cleared so that a value left by an earlier call in the same test can't pass for the
        // result of this one.
        status = 0;
        retryAfter = 0;
        return curl->downloadInstaller(kUdid, from, name, status, retryAfter, 10000);
    }

    int32_t status = 0;
    int64_t retryAfter = 0;
};

TEST_F(InstallerDownload, SavesTheInstallerWithTheUdidAndBearerLinesAlone)
{
    backend.route("GET", "/installer.exe", TestBackend::Reply{200, kBytes});
    const std::string path = download(url("/installer.exe"));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(200, status);
    EXPECT_EQ(kBytes, contents(path));
    // No other account may swap it before it runs.
    EXPECT_EQ(fs::perms::none, fs::status(WinPath::toHost(path)).permissions() & (fs::perms::group_all | fs::perms::others_all));
    const auto received = backend.requests();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(kUdid, received[0].header("UDID"));
    EXPECT_EQ("Bearer " + kToken, received[0].header("Authorization"));
    EXPECT_EQ("application/x-www-form-urlencoded", received[0].header("Content-Type"));
    // Other requests of this client, such as the crash upload, do carry a date and a signature;
    // here they must be absent.
    for (const char* absent : {"Date", "Signature", "Version"})
        EXPECT_FALSE(received[0].hasHeader(absent)) << absent;
}

TEST_F(InstallerDownload, PlantedLinkIsReplacedNotFollowed)
{
    const fs::path victim = WinPath::toHost("C:\\Windows\\Temp\\victim.txt");
    fs::create_directories(victim.parent_path());
    std::ofstream(victim) << "keep";
    const fs::path target = WinPath::toHost(std::string("C:\\ProgramData\\KYV Connect\\") + kName);
    fs::create_directories(target.parent_path());
    // The link sits exactly where the installer will be saved. Writing through it would overwrite
    // victim.txt, so the test needs the link gone, the bytes in a regular file and "keep" still in
    // the victim.
    fs::create_symlink(victim, target);
    backend.route("GET", "/installer.exe", TestBackend::Reply{200, kBytes});
    const std::string path = download(url("/installer.exe"));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(kBytes, contents(path));
    EXPECT_FALSE(fs::is_symlink(WinPath::toHost(path)));
    EXPECT_EQ("keep", contents("C:\\Windows\\Temp\\victim.txt"));
}

TEST_F(InstallerDownload, UnusableAnswersLeaveNoFile)
{
    // The cases below fill these fields by position, so their order matters. The line field is
    // only a part of the expected log text.
    struct Case {
        TestBackend::Reply reply;
        int32_t status;
        int64_t retryAfter;
        const char* line;
    };
    // The 302 must be reported as it is and not followed. A 429 passes on its Retry-After value,
    // here 3, and gives 0 when the header is missing.
    const Case cases[] = {
        {{500, "error page"}, 500, 0, "Installer download didn't give < 300, it gave 500 will try again later"},
        {{302, "", {{"Location", "http://127.0.0.1:1/x"}}}, 302, 0, "it gave 302"},
        {{429, "", {{"Retry-After", "3"}}}, 429, 3, "Got 429, retry after is 3"},
        {{429}, 429, 0, "Got 429, retry after is 0"},
    };
    for (const auto& c : cases) {
        // Routing the same path again replaces the previous case's reply.
        backend.route("GET", "/installer.exe", c.reply);
        ConsoleLogCapture log;
        EXPECT_EQ("", download(url("/installer.exe"))) << c.status;
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.retryAfter, retryAfter);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        // Checked after each case, so a file left by one refused answer can't be hidden by a later
        // one.
        EXPECT_FALSE(fs::exists(WinPath::toHost(std::string("C:\\ProgramData\\KYV Connect\\") + kName)));
    }
}

TEST_F(InstallerDownload, OnlyHttpsAndBareNamesAreTried)
{
    {
        // The library refuses the scheme: nothing is sent and nothing kept.
        ConsoleLogCapture log;
        EXPECT_EQ("", download("http://" + backend.host() + "/installer.exe"));
        EXPECT_EQ(0, status);
        EXPECT_TRUE(log.contains("failed: "));
    }
    // Beside the empty name and the two dot names, these hold a backslash, a slash or a drive
    // prefix, each of which could lead out of the installer folder.
    for (const char* name : {"", ".", "..", "..\\kyvcore.exe", "a/b.exe", "c:b.exe"}) {
        ConsoleLogCapture log;
        EXPECT_EQ("", download(url("/installer.exe"), name)) << name;
        EXPECT_TRUE(log.contains("installer file name is not a bare file name")) << name;
    }
    // Covers both blocks above: neither the refused scheme nor a refused name may reach the
    // server.
    EXPECT_TRUE(backend.requests().empty());
}

} // namespace
