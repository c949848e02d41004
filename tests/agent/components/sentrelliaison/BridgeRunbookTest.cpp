/*
 * Sends "/collectLogs" through the bridge's HTTPS port and the bus into a real Runbook, then
 * judges the result on disk as well as by the reply. Of the scripted roles only OAConCert is
 * registered, which leaves log collection to the runbook. Each test seeds a desktop and a log
 * folder under the simulated root before it calls; one expects a finished archive, the other finds
 * the archive's name already taken. The bus server and the runbook start before the bridge, and
 * the runbook stops before the base class ends the bridge and the bus.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "LiaisonFixture.h"
#include "agent/components/diagnosticsHandler/Runbook.h"
#include "platform/host/WinPath.h"
#include "platform/sim/StandinCommands.h"
#include "support/ShellOutput.h"

using namespace bridgetest;

namespace {

// The bridge in front of the real runbook on the same bus.
struct BridgeRunbook : LiaisonFixture {
    void SetUp() override
    {
        // Creates serveCtx, which the serving thread below uses, so the base set-up has to run
        // first.
        LiaisonFixture::SetUp();
        // No look-up or ping leaves the machine.
        kyv::platform::StandinCommands::addScript({0, "nslookup *", "Name: scripted\r\n", "", 0, false});
        kyv::platform::StandinCommands::addScript({0, "ping *", "Reply: scripted\r\n", "", 0, false});
        // CollectLogs is left unregistered here: FakeRoles would merely echo the desktop path and
        // write no archive.
        ASSERT_FALSE(server->RegisterOAConCert(&roles));
        serving = std::thread([this] { server->Serve(serveCtx, 16); });
        runbook = std::make_shared<diagnosticsHandler::Runbook>(parceler::Parceler::New(bus), parceler::Parceler::New(bus));
        std::tie(runbookCtx, stopRunbook) = Context::withCancel(Context::background());
        ASSERT_FALSE(runbook->Start(runbookCtx));
        startComponent();
        waitUntilServing();
        // call() reads this for each request. The fixture's default of 10 seconds could cut off a
        // runbook that is still gathering its diagnostics.
        timeoutMs = 300000;
    }
    void TearDown() override
    {
        stopRunbook();
        EXPECT_TRUE(runbook->Stopped()->waitFor(std::chrono::seconds(30)));
        LiaisonFixture::TearDown();
    }

    std::shared_ptr<diagnosticsHandler::Runbook> runbook;
    ContextPtr runbookCtx;
    CancelFunc stopRunbook;
};

} // namespace

TEST_F(BridgeRunbook, CollectLogsLeavesTheArchiveOnTheUsersDesktop)
{
    const std::string desktop = "C:\\Users\\bob\\Desktop";
    std::filesystem::create_directories(kyv::platform::WinPath::toHost(desktop));
    std::filesystem::create_directories(kyv::platform::WinPath::toHost(globalconsts::kLogFolder));
    writeFile(kyv::platform::WinPath::toHost(std::string(globalconsts::kLogFolder) + "\\core.log"), "core\n");

    Answer answer = call("/collectLogs", auth, desktop);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 200);
    // Each backslash is doubled once for JSON and once more for the C++ literal, so four here
    // stand for one in the path.
    EXPECT_EQ(answer.body, "{\"desktopPath\":\"C:\\\\Users\\\\bob\\\\Desktop\",\"logPath\":\"C:\\\\Users\\\\bob\\\\Desktop\\\\kyvlogs.zip\"}");

    const auto archive = kyv::platform::WinPath::toHost(desktop + "\\kyvlogs.zip");
    // Starts at a failing value, so the check below passes only if a zero exit status was really
    // stored.
    int status = -1;
    shellOutput("unzip -t '" + archive.string() + "' >/dev/null", &status);
    EXPECT_EQ(status, 0);
    const std::string entries = shellOutput("unzip -Z1 '" + archive.string() + "'");
    std::istringstream names(entries);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    for (std::string name; std::getline(names, name);) EXPECT_EQ(name.rfind("log/", 0), 0u) << name;
    EXPECT_NE(entries.find("log/diagnosticOutput.txt\n"), std::string::npos) << entries;
    EXPECT_NE(entries.find("log/core.log\n"), std::string::npos) << entries;
    const std::string output = shellOutput("unzip -p '" + archive.string() + "' log/diagnosticOutput.txt");
    EXPECT_EQ(output.rfind("General Agent Information\n\n", 0), 0u) << output;
    // The reply text comes from the ping script added in SetUp, so this shows that the command's
    // output reached the archive.
    EXPECT_NE(output.find("\nPing check 8.8.8.8:\nReply: scripted\r\n"), std::string::npos) << output;
}

// A link the user planted in the archive's place, to a file only the
// service may read: the bridge answers the core with a failure (the core
// then refuses the name as well) and the file keeps its content.
TEST_F(BridgeRunbook, CollectLogsFailsAtALinkPlantedInTheArchivesPlace)
{
    const std::string desktop = "C:\\Users\\bob\\Desktop";
    std::filesystem::create_directories(kyv::platform::WinPath::toHost(desktop));
    std::filesystem::create_directories(kyv::platform::WinPath::toHost(globalconsts::kLogFolder));
    writeFile(kyv::platform::WinPath::toHost(std::string(globalconsts::kLogFolder) + "\\core.log"), "core\n");
    const auto secret = kyv::platform::WinPath::toHost("C:\\Windows\\secret.bin");
    std::filesystem::create_directories(secret.parent_path());
    writeFile(secret, "root only");
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(secret, kyv::platform::WinPath::toHost(desktop + "\\kyvlogs.zip"));

    Answer answer = call("/collectLogs", auth, desktop);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    // The failure travels as an HTTP status, so the transfer itself still ends with CURLE_OK.
    EXPECT_EQ(answer.status, 503) << answer.body;

    std::ifstream in(secret, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root only");
    // Intact content alone would also fit a link that was deleted or replaced; this check rules
    // that out.
    EXPECT_TRUE(std::filesystem::is_symlink(kyv::platform::WinPath::toHost(desktop + "\\kyvlogs.zip")));
}
