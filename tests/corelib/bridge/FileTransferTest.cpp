/*
 * Sends files to a loopback back end and fetches files from it through the client, then checks
 * both ends: the requests the back end recorded and the files left on disk. The client gets
 * Windows paths, while the tests map the same paths with WinPath::toHost when they touch the disk
 * themselves. The fixture writes an archive before each test for the uploads to send. The download
 * tests expect no file under kLogo until they or the client put one there.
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

const std::string kArchive = "C:\\ProgramData\\KYV\\logs.zip";
const std::string kLogo = "C:\\ProgramData\\KYV\\logo";

class FileTransfer : public BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        std::filesystem::create_directories(WinPath::toHost("C:\\ProgramData\\KYV"));
        // The length 15 is given because the bytes hold a zero near the end, where a plain C
        // string would stop: 4 signature bytes, 9 for "zip-bytes" and 2 more. The temporary stream
        // closes at the end of the statement, so the archive is complete before a test reads it.
        std::ofstream(WinPath::toHost(kArchive), std::ios::binary) << std::string("PK\x03\x04zip-bytes\x00\x01", 15);
    }

    std::string url(const std::string& path) const { return "https://" + backend.host() + path; }

    // A file that can't be opened gives an empty string, the same as an empty file, so tests that
    // care about the difference also call exists().
    static std::string contents(const std::string& windowsPath)
    {
        std::ifstream in(WinPath::toHost(windowsPath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static bool exists(const std::string& windowsPath) { return std::filesystem::exists(WinPath::toHost(windowsPath)); }
};

TEST_F(FileTransfer, CrashArchiveGoesUpAsOneFilePart)
{
    backend.route("POST", "/v2/agent/logs", TestBackend::Reply{200, "{}"});
    ASSERT_TRUE(curl->uploadCrashFile(kArchive, 10000, url("/v2/agent/logs")));

    const auto received = backend.requests();
    // An ASSERT, since received[0] below must not be read from an empty list.
    ASSERT_EQ(received.size(), 1u);
    const auto& post = received[0];
    EXPECT_EQ(post.method, "POST");
    const std::string type = post.header("Content-Type").value_or("");
    ASSERT_THAT(type, HasSubstr("multipart/form-data; boundary="));
    // The 9 is the length of "boundary=". The rest of the header is taken as the boundary, so it
    // has to be the last parameter.
    const std::string boundary = type.substr(type.find("boundary=") + 9);
    EXPECT_THAT(post.body, HasSubstr("Content-Disposition: form-data; name=\"crash_file\"; filename=\"sentrelVersion5.6.19.zip\""));
    EXPECT_THAT(post.body, HasSubstr(std::string("PK\x03\x04zip-bytes\x00\x01", 15)));
    // The second delimiter found must also be the last one. One part has just an opening
    // "--boundary" and the closing "--boundary--", which starts with the same text; a second part
    // would add a third match and make the two positions differ.
    EXPECT_EQ(post.body.find("--" + boundary, post.body.find("--" + boundary) + 1), post.body.rfind("--" + boundary));
    // The standard identity block, with a signature over a fresh stamp.
    EXPECT_EQ(post.header("UDID"), kUdid);
    EXPECT_EQ(post.header("Authorization"), "Bearer " + kToken);
    // The fallback "0" makes a missing Date fail in the same way as a zero one.
    EXPECT_NE(post.header("Date").value_or("0"), "0");
    EXPECT_TRUE(post.hasHeader("Signature"));
}

TEST_F(FileTransfer, UploadIsDoneOnlyWhenTheServerTookIt)
{
    // The replies are used up in this order, one for each upload, so the three calls below meet
    // 500, 403 and 201.
    backend.route("POST", "/upload", std::vector<TestBackend::Reply>{{500}, {403}, {201}});
    EXPECT_FALSE(curl->uploadFile(url("/upload"), 10000, kArchive, "file", "a.zip"));
    EXPECT_FALSE(curl->uploadFile(url("/upload"), 10000, kArchive, "file", "a.zip"));
    EXPECT_TRUE(curl->uploadFile(url("/upload"), 10000, kArchive, "file", "a.zip"));
    // Neither a refused nor an accepted upload may delete or shorten the source file.
    EXPECT_EQ(contents(kArchive).size(), 15u);
}

TEST_F(FileTransfer, MissingFileIsNotSent)
{
    ::ConsoleLogCapture captured;
    // The refusal has to come from opening the file, before a connection is made; the empty
    // request list below shows that.
    EXPECT_FALSE(curl->uploadFile(url("/upload"), 10000, "C:\\ProgramData\\KYV\\none.zip", "file", "a.zip"));
    EXPECT_TRUE(captured.contains("Unable to set file data from C:\\ProgramData\\KYV\\none.zip:"));
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(FileTransfer, CrashFileNameKeepsTheExtension)
{
    // The extension is what follows the last dot of the last path part, so "a.tar.gz" gives "gz"
    // and the dot in the folder "x.d" doesn't count. A leading dot or ".." gives no extension and
    // falls back to "zip", and a stream name after a colon is dropped.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\x\\logs.zip", "sentrelVersion5.6.19.zip"},
        {"C:\\x\\crash.dmp", "sentrelVersion5.6.19.dmp"},
        {"C:\\x.d\\archive", "sentrelVersion5.6.19.zip"},
        {"C:\\x\\.hidden", "sentrelVersion5.6.19.zip"},
        {"C:\\x\\..", "sentrelVersion5.6.19.zip"},
        {"C:\\x\\a.tar.gz", "sentrelVersion5.6.19.gz"},
        {"C:\\x\\file.dmp:stream", "sentrelVersion5.6.19.dmp"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(VTCurl::crashFileName(path), name) << path;
}

TEST_F(FileTransfer, DownloadReplacesTheTargetOnlyWithAWholeFile)
{
    backend.route("GET", "/logo.png", TestBackend::Reply{200, "PNG-BYTES"});
    // The call takes the target by reference and may change it, so a copy is passed and then
    // compared with kLogo.
    std::string target = kLogo;
    ASSERT_TRUE(curl->downloadFile(url("/logo.png"), target, 10000));
    EXPECT_EQ(target, kLogo);
    EXPECT_EQ(contents(kLogo), "PNG-BYTES");
    EXPECT_FALSE(exists(kLogo + ".part"));
    EXPECT_FALSE(backend.requests()[0].hasHeader("Authorization"));
}

TEST_F(FileTransfer, FailedDownloadLeavesNoFile)
{
    // The error reply has a body on purpose: its text must not end up on disk as if it were the
    // picture.
    backend.route("GET", "/logo.png", TestBackend::Reply{500, "<html>error page</html>"});
    std::string target = kLogo;
    EXPECT_FALSE(curl->downloadFile(url("/logo.png"), target, 10000));
    EXPECT_FALSE(exists(kLogo));
    EXPECT_FALSE(exists(kLogo + ".part"));

    // An earlier good file survives a failed refresh.
    std::ofstream(WinPath::toHost(kLogo)) << "OLD";
    // The reply is held back for 3000 ms while the call below allows 1000 ms, so this download
    // fails by time-out and not by status.
    backend.route("GET", "/slow.png", TestBackend::Reply{200, "late", {}, std::chrono::milliseconds(3000)});
    EXPECT_FALSE(curl->downloadFile(url("/slow.png"), target, 1000));
    EXPECT_EQ(contents(kLogo), "OLD");
    EXPECT_FALSE(exists(kLogo + ".part"));
}

TEST_F(FileTransfer, DownloadTakesHttpsOnly)
{
    std::ofstream(WinPath::toHost("C:\\ProgramData\\KYV\\secret.txt")) << "local secret";
    backend.route("GET", "/moved", TestBackend::Reply{302, "", {{"Location", "http://127.0.0.1:" + std::to_string(backend.port()) + "/plain"}}});
    // Three ways to leave HTTPS: a local file, a plain HTTP address, and an HTTPS address that
    // redirects to plain HTTP.
    for (const std::string& source : {std::string("file://") + WinPath::toHost("C:\\ProgramData\\KYV\\secret.txt").string(),
                                      "http://127.0.0.1:" + std::to_string(backend.port()) + "/plain", url("/moved")}) {
        std::string target = kLogo;
        EXPECT_FALSE(curl->downloadFile(source, target, 5000)) << source;
        EXPECT_FALSE(exists(kLogo)) << source;
    }
}

TEST_F(FileTransfer, UnwritableTargetTriesTheNameWithA1)
{
    // The folder is never created, so neither "logo" nor "logo1" can be opened. The changed name
    // stays in target even though the call fails, and no request goes out because the file is
    // opened first.
    std::string target = "C:\\ProgramData\\KYV\\missing-folder\\logo";
    EXPECT_FALSE(curl->downloadFile(url("/logo.png"), target, 5000));
    EXPECT_EQ(target, "C:\\ProgramData\\KYV\\missing-folder\\logo1");
    EXPECT_TRUE(backend.requests().empty());
}

} // namespace
