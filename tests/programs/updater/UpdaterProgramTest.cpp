#include "CoreClient.h"

#include "platform/host/WinPath.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/registry/AppSettings.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/Registry.h"
#include "platform/system/EventLog.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/BridgeSecret.h"
#include "support/ProgramRun.h"
#include "support/EnrolledDevice.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"
#include "support/ShellOutput.h"
#include "support/TestBackend.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kyv::platform::AppSettings;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;
using SCM = kyv::platform::ServiceControlManager;
namespace fs = std::filesystem;

constexpr const char* kUpdater = "C:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe";
constexpr const char* kUpdaterLog = "C:\\ProgramData\\KYV Connect\\log\\updater.log";
constexpr const char* kCoreLog = "C:\\ProgramData\\KYV Connect\\log\\core.log";
constexpr const char* kDeveloperSwitch = "3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4";
constexpr const char* kCheckLine = "getVersion: nnop but alive";
constexpr const char* kWaitLine = "Version check done, waiting for ";
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string readHost(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readWindows(const std::string& windowsPath)
{
    return readHost(kyv::platform::WinPath::toHost(windowsPath));
}

int count(const std::string& text, const std::string& needle)
{
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

// The lines of a log that hold any of the words, for a failure's message.
std::string linesWith(const std::string& log, std::initializer_list<const char*> words)
{
    std::istringstream lines(log);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        for (const char* word : words) {
            if (line.find(word) != std::string::npos) {
                found += line + "\n";
                break;
            }
        }
    }
    return found;
}

std::string updaterLog()
{
    return readWindows(kUpdaterLog);
}

bool updaterLogShows(const std::string& line, int times = 1)
{
    return waitFor([&] { return count(updaterLog(), line) >= times; });
}

bool coreLogShows(const std::string& line, int times = 1)
{
    return waitFor([&] { return count(readWindows(kCoreLog), line) >= times; });
}

void setSetting(const char* name, const std::string& value)
{
    AppSettings(AppSettings::Scope::Machine).setValue(name, value);
}

std::string setting(const char* name)
{
    return AppSettings(AppSettings::Scope::Machine).value(name).value_or("");
}

bool reaches(const std::string& service, uint32_t state)
{
    return waitFor([&] { return serviceStatus(service).currentState == state; });
}

std::string imageOf(uint32_t pid)
{
    for (const auto& entry : ProcessLauncher::list())
        if (entry.pid == pid)
            return entry.image;
    return {};
}

std::string sc(const std::string& arguments)
{
    return runProgram("C:\\Windows\\System32\\sc.exe " + arguments).out;
}

// The plaintext of an encrypted log file, as the openssl command line reads
// it; status 0 when the whole file decrypts.
std::string decrypt(const fs::path& file, int* status = nullptr)
{
    const auto key = kyv::platform::ProtectedSettings::get("LogCipherKey");
    const auto iv = kyv::platform::ProtectedSettings::get("LogCipherIV");
    const std::string command = "openssl enc -d -aes-256-cbc -K " + key.value_or("") + " -iv " + iv.value_or("") +
        " -in '" + file.string() + "' 2>/dev/null";
    return shellOutput(command, status);
}

class UpdaterProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("KYV_SIM_ACCOUNT");
        runKyvsim({"install", SimRootGuard::binary("kyvcore").parent_path().string()});
        // The watchdog would restart a core the tests stop on purpose.
        fs::remove(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyvwatchdog.exe"));
        setSetting(kDeveloperSwitch, "1");
    }
    void TearDown() override
    {
        if (m_console.valid()) {
            m_console.terminate(1);
            m_console.wait(30000);
        }
        stopProduct();
        setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
        for (const auto& name : SCM::listServices())
            stop(name);
        unsetenv("KYV_SIM_ACCOUNT");
    }
    // Stops a service and waits for its process to end. A start or stop on
    // its way takes no control: it is waited out first, since ending such a
    // process would only make the service manager start it again.
    static void stop(const std::string& name)
    {
        SCM::Handle handle;
        if (SCM::openService(name, 0xF01FF, handle) != 0)
            return;
        SCM::Status status;
        kyv::platform::Process process;
        const bool stopped = waitFor([&] {
            if (SCM::queryStatus(handle, status) != 0 || status.currentState == SCM::kStopped)
                return true;
            if (status.currentState == SCM::kRunning && !process.valid()) {
                process = kyv::platform::Process::open(status.processId);
                SCM::controlService(handle, SCM::kControlStop, status);
            }
            return false;
        });
        if (!process.valid())
            return;
        if (!stopped)
            process.terminate(1);
        process.wait(60000);
    }
    // The product's services start each other: the updater the other three,
    // the watchdog the core, a core that starts the updater and the
    // watchdog. Stopped in that order, round after round, until a round finds
    // every one stopped and none of their programs running.
    static void stopProduct()
    {
        static constexpr const char* kServices[] = {"KYV Updater", "KYV Watchdog", "KYV Connect", "KYVAgentV2"};
        setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
        EXPECT_TRUE(waitFor(
            [] {
                for (const char* service : kServices)
                    stop(service);
                for (const char* service : kServices)
                    if (serviceStatus(service).currentState > SCM::kStopped)
                        return false;
                for (const auto& entry : ProcessLauncher::list()) {
                    const std::string program = entry.image.substr(entry.image.find_last_of("\\/") + 1);
                    for (const char* name : {"kyvupdater.exe", "kyvcore.exe", "kyvwatchdog.exe", "kyv_agent.exe"})
                        if (strcasecmp(program.c_str(), name) == 0)
                            return false;
                }
                return true;
            },
            180s));
        unsetenv("KYV_SIM_ACCOUNT");
    }
    // Started from a shell, as an administrator: the loop runs in the console.
    void startInConsole()
    {
        ProcessLauncher::Options options;
        ProcessLauncher::Started started;
        ASSERT_EQ(Win32Error::kSuccess, ProcessLauncher::start(kUpdater, options, started));
        m_console = started.process;
    }
    int corePort()
    {
        int port = 0;
        waitFor([&] {
            port = std::atoi(setting("winCoreListPort").c_str());
            return port > 0;
        });
        return port;
    }

    SimRootGuard m_root;
    kyv::platform::Process m_console;
};

TEST_F(UpdaterProgramTest, ConsoleRunIsSingleAndEndsOnInterrupt)
{
    startInConsole();
    ASSERT_TRUE(updaterLogShows("Done initializing updater."));

    const ProgramRun version = runProgram(std::string("\"") + kUpdater + "\" --version");
    EXPECT_EQ(0u, version.code);
    EXPECT_EQ("88\n", version.out);

    const ProgramRun second = runProgram(std::string("\"") + kUpdater + "\"");
    EXPECT_EQ(kMinusOne, second.code);
    EXPECT_EQ("Another instance is already running with pid:" + std::to_string(m_console.id()) + "\n", second.err);

    // No port published: the loop only reads its settings.
    EXPECT_EQ(std::string::npos, updaterLog().find("trying to connect to port"));
    ::kill(pid_t(m_console.id()), SIGINT);
    ASSERT_EQ(0u, m_console.wait(60000));
    uint32_t code = 1;
    ASSERT_TRUE(m_console.exitCode(code));
    EXPECT_EQ(0u, code);
    m_console = {};
}

TEST_F(UpdaterProgramTest, MissingLogKeyStopsItWithItsReason)
{
    ASSERT_EQ(kyv::platform::Win32Error::kSuccess,
              kyv::platform::Registry::deleteValue(kyv::platform::ProtectedSettings::kKey, "LogCipherKey",
                                                   kyv::platform::Registry::View::Native64));
    const ProgramRun run = runProgram(std::string("\"") + kUpdater + "\"");
    const std::string reason = "Updater could not start: KYVLogger: the log cipher key is not installed";
    EXPECT_EQ(kMinusOne, run.code);
    // The crash handler it started may say its own word on the same stream.
    EXPECT_NE(std::string::npos, run.err.find(reason + "\n")) << run.err;
    const auto events = kyv::platform::EventLog::events("KYV Updater");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(reason, events[0].text);
    EXPECT_EQ(kyv::platform::EventLog::kError, events[0].type);
}

TEST_F(UpdaterProgramTest, CoreStartsTheServiceWhichSetsItsFailureActionsAndStops)
{
    runKyvsim({"svc", "start", "KYV Connect"});
    ASSERT_TRUE(reaches("KYV Updater", SCM::kRunning));
    ASSERT_TRUE(updaterLogShows("Done initializing updater."));
    const std::string log = updaterLog();
    const size_t socket = log.find("Logger initialized, Initializing socket");
    const size_t check = log.find("Done initializing socket, Checking if core needs to be installed or upgraded");
    const size_t done = log.find("Done initializing updater.");
    ASSERT_NE(std::string::npos, socket);
    EXPECT_LT(socket, check);
    EXPECT_LT(check, done);
    EXPECT_EQ(std::string::npos, log.find("Core is not yet installed"));

    const std::string path = sc("qc \"KYV Updater\"");
    EXPECT_NE(std::string::npos, path.find("c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe")) << path;
    const std::string failure = sc("qfailure \"KYV Updater\"");
    EXPECT_NE(std::string::npos, failure.find("RESET_PERIOD (in seconds)    : 432000")) << failure;
    EXPECT_EQ(3, count(failure, "RESTART -- Delay = 5000 milliseconds.")) << failure;

    runKyvsim({"svc", "stop", "KYV Updater"});
    const SCM::Status status = serviceStatus("KYV Updater");
    EXPECT_EQ(SCM::kStopped, status.currentState);
    EXPECT_EQ(0u, status.win32ExitCode);
    EXPECT_FALSE(status.processExitCode);
}

TEST_F(UpdaterProgramTest, FollowsTheCoreAndTellsItAnUpdateIsReady)
{
    constexpr const char* kReadyLine = "SOCKET: Got update ready notification from updater, sending to gui: 1";
    // Only an enrolled core leaves its start-up for Connecting.
    ASSERT_TRUE(seedEnrolledDevice());
    setSetting("simulateUpdateReady", "1");
    runKyvsim({"svc", "start", "KYV Connect"});
    ASSERT_TRUE(reaches("KYV Updater", SCM::kRunning));
    CoreClient gui(corePort());
    ASSERT_TRUE(gui.connected());
    // The first notice goes out once the updater is connected; the next
    // only after 60 s of its clock, which the test moves on by hand.
    ASSERT_TRUE(coreLogShows(kReadyLine));
    runKyvsim({"os", "clock_offset=61"});
    ASSERT_TRUE(coreLogShows(kReadyLine, 2));
    EXPECT_EQ(2, count(readWindows(kCoreLog), kReadyLine));
    EXPECT_GE(gui.waitFor(CoreClient::code(18, 1), 0, 60s), 0);

    // A connect attempt takes the core to Connecting a few steps after its
    // start-up; the state goes to every client with each answer to a status
    // request.
    gui.send("{\"cmd\":1,\"version\":\"5.6.19\"}\n");
    EXPECT_TRUE(waitFor([&] {
        gui.send("{\"cmd\":0,\"version\":\"5.6.19\"}\n");
        gui.drain(100ms);
        return count(updaterLog(), "Core vpn state changed to Connecting") == 1;
    }));

    // The core goes away while an update is ready: so does the updater. The
    // running core lets only LocalSystem stop it.
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    runKyvsim({"svc", "stop", "KYV Connect"});
    unsetenv("KYV_SIM_ACCOUNT");
    ASSERT_TRUE(reaches("KYV Updater", SCM::kStopped));
    EXPECT_TRUE(updaterLogShows("Core vpn state changed to Exiting service"));
    EXPECT_EQ(0u, serviceStatus("KYV Updater").win32ExitCode);
}

// A core of the test's own on a loopback port: it takes the updater's
// connection and sends the notification records it is given.
class ScriptedCore {
public:
    ScriptedCore()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~ScriptedCore()
    {
        if (m_client >= 0)
            ::close(m_client);
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // The service greeting, then the updater's status request; empty when
    // no connection came within the limit.
    std::string accept()
    {
        if (m_client >= 0)
            ::close(m_client);
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 60000) != 1)
            return {};
        m_client = ::accept(m_listener, nullptr, nullptr);
        std::string got;
        char buffer[256];
        while (got.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(m_client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
        }
        return got;
    }
    // Ends the connection as a core that went away does.
    void hangUp()
    {
        ::close(m_client);
        m_client = -1;
    }
    void send(const std::vector<std::string>& records)
    {
        std::string text;
        for (const auto& record : records)
            text += record + std::string("\n\0", 2);
        ::send(m_client, text.data(), text.size(), MSG_NOSIGNAL);
    }

private:
    int m_listener = -1;
    int m_client = -1;
    int m_port = 0;
};

TEST_F(UpdaterProgramTest, APublishedPortAndALostConnectionAreActedOnAsTheyHappen)
{
    ScriptedCore core;
    ASSERT_GT(core.port(), 0);
    startInConsole();
    ASSERT_TRUE(updaterLogShows("Done initializing updater."));
    // Without a port, and connected without an update ready, the loop has no
    // limit to wait for: only the setting's change and the connection's end
    // make it act.
    setSetting("winCoreListPort", std::to_string(core.port()));
    const std::string hello("\xB8{ \"cmd\": 0, \"state\": 0 }\n");
    ASSERT_EQ(hello, core.accept()) << updaterLog();
    core.hangUp();
    EXPECT_EQ(hello, core.accept()) << updaterLog();
}

TEST_F(UpdaterProgramTest, FollowsTheStateAndVerificationInTheNotifications)
{
    ScriptedCore core;
    ASSERT_GT(core.port(), 0);
    setSetting("winCoreListPort", std::to_string(core.port()));
    startInConsole();
    const std::string hello = core.accept();
    ASSERT_EQ(std::string("\xB8{ \"cmd\": 0, \"state\": 0 }\n"), hello);
    core.send({
        "not json",
        R"({"state":1})",
        R"({"code":"0","state":1})",
        R"({"code":0,"state":0})",
        R"({"code":0})",
        R"({"code":6,"state":0})",
        R"({"code":0,"state":2})",
        R"({"code":0,"state":2})",
        R"({"code":6})",
        R"({"code":0,"state":42})",
        R"({"code":0,"state":6})",
        R"({"code":18,"state":1})",
        R"({"code":0,"state":0})",
    });
    ASSERT_TRUE(updaterLogShows("Core vpn state changed to Disconnected"));
    const std::string log = updaterLog();
    EXPECT_EQ(2, count(log, "code value of core notification is invalid"));
    EXPECT_EQ(1, count(log, "state value of core notification is invalid"));
    EXPECT_EQ(4, count(log, "Core vpn state changed to "));
    std::vector<std::string> expected = {
        "Verify failed, waiting to check for updates",
        "Core vpn state changed to Connected",
        "Connected or connecting, resetting verify failed to false",
        "Registration success, resetting verify failed to false",
        "Core vpn state changed to Unknown 42",
        "Core vpn state changed to Exiting service",
        "Core vpn state changed to Disconnected",
    };
    size_t at = 0;
    for (const auto& line : expected) {
        EXPECT_EQ(1, count(log, line)) << line;
        const size_t found = log.find(line, at);
        ASSERT_NE(std::string::npos, found) << line;
        at = found;
    }
    // Without an update ready the core's exit is no reason to stop.
    EXPECT_EQ(kyv::platform::Process::kWaitTimeout, m_console.wait(0));
}

TEST_F(UpdaterProgramTest, InstallsAMissingCoreService)
{
    ASSERT_NE(std::string::npos, sc("delete \"KYV Connect\"").find("SUCCESS"));

    startInConsole();
    ASSERT_TRUE(updaterLogShows("Done initializing updater."));
    EXPECT_NE(std::string::npos, updaterLog().find("Core is not yet installed, installing it now"));
    const std::string config = sc("qc \"KYV Connect\"");
    EXPECT_NE(std::string::npos, config.find("\"c:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe\"")) << config;
    EXPECT_NE(std::string::npos, config.find("AUTO_START")) << config;
    EXPECT_TRUE(reaches("KYV Connect", SCM::kRunning));
}

TEST_F(UpdaterProgramTest, CoreThatCannotBeInstalledIsTriedFourTimes)
{
    ASSERT_NE(std::string::npos, sc("delete \"KYV Connect\"").find("SUCCESS"));
    fs::remove(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe"));

    startInConsole();
    ASSERT_TRUE(updaterLogShows("Done initializing updater."));
    const std::string log = updaterLog();
    EXPECT_EQ(4, count(log, "Installing core service/helper"));
    EXPECT_EQ(3, count(log, "Core installation failed, trying up to 3 times"));
    EXPECT_EQ(1, count(log, "Core installation failed 3 times, running installer again"));
    EXPECT_EQ(4, count(log, "kyvcore.exe is missing, leaving service KYV Connect as it is"));
    EXPECT_FALSE(serviceStatus("KYV Connect").currentState);
    // It keeps running: its schedule goes on.
    EXPECT_TRUE(updaterLogShows(kCheckLine));
    EXPECT_EQ(kyv::platform::Process::kWaitTimeout, m_console.wait(0));
}

TEST_F(UpdaterProgramTest, ChecksAndWaitsTakeTurns)
{
    runKyvsim({"os", "clock_rate=20"});
    setSetting("versionWaitTime", "1");
    startInConsole();
    ASSERT_TRUE(updaterLogShows(kWaitLine + std::string("1 seconds"), 3));
    // Each check hands over to one wait and each wait to one check.
    std::vector<char> order;
    std::istringstream lines(updaterLog());
    for (std::string line; std::getline(lines, line);) {
        if (line.find(kCheckLine) != std::string::npos)
            order.push_back('c');
        else if (line.find(kWaitLine) != std::string::npos)
            order.push_back('w');
    }
    ASSERT_GE(order.size(), 6u);
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(i % 2 == 0 ? 'c' : 'w', order[i]) << i;
    EXPECT_NE(std::string::npos,
              updaterLog().find("waitAnHour: version check wait time has been manually set to: 1 seconds"));
}

TEST_F(UpdaterProgramTest, StopDuringAWaitEndsTheService)
{
    setSetting("versionWaitTime", "abc");
    runKyvsim({"svc", "start", "KYV Connect"});
    ASSERT_TRUE(reaches("KYV Updater", SCM::kRunning));
    ASSERT_TRUE(updaterLogShows("waitAnHour: invalid input for versionWaitTime"));
    ASSERT_TRUE(updaterLogShows(kWaitLine));
    runKyvsim({"svc", "stop", "KYV Updater"});
    EXPECT_EQ(SCM::kStopped, serviceStatus("KYV Updater").currentState);
    EXPECT_EQ(0u, serviceStatus("KYV Updater").win32ExitCode);
    // The check was not woken again on the way out.
    EXPECT_EQ(1, count(updaterLog(), kCheckLine));
}

TEST_F(UpdaterProgramTest, RemovingTheDeveloperSwitchEncryptsTheLogAgain)
{
    runKyvsim({"os", "clock_rate=20"});
    setSetting("versionWaitTime", "1");
    // The loop reads the settings while the core publishes its port.
    runKyvsim({"svc", "start", "KYV Connect"});
    ASSERT_TRUE(reaches("KYV Updater", SCM::kRunning));
    ASSERT_TRUE(updaterLogShows(kCheckLine));
    AppSettings(AppSettings::Scope::Machine).remove(kDeveloperSwitch);
    // The plain file is set aside and the lines after it are encrypted.
    const fs::path live = kyv::platform::WinPath::toHost(kUpdaterLog);
    const fs::path plain = kyv::platform::WinPath::toHost(std::string(kUpdaterLog) + ".0");
    ASSERT_TRUE(waitFor([&] { return count(decrypt(live), kCheckLine) >= 1; }));
    EXPECT_NE(std::string::npos, readHost(plain).find("Done initializing updater."));
    EXPECT_EQ(std::string::npos, readHost(live).find(kCheckLine));
}

// Installs from a release description that the developer switch's canned
// reply gives, downloading the stand-in installer from a back end of the
// test's own. Each case is one console run of the updater, ended once its
// check is over.
class UpdaterInstallTest : public UpdaterProgramTest {
protected:
    static constexpr const char* kRelease = "C:\\ProgramData\\KYV Connect\\test-version.json";
    static constexpr const char* kPublisher = "KYV Connect Test Publisher";
    static constexpr const char* kInstallerPath = "c:\\ProgramData\\KYV Connect\\KYVConnect_v5.6.20.exe";

    void SetUp() override
    {
        UpdaterProgramTest::SetUp();
        setSetting("UDID", "2b7e1c4a-9d3f-4e60-8a15-c0d2f3e4a5b6");
        setSetting("apiBearerToken", "test-bearer-token");
        setSetting("versionPath", kRelease);
        setSetting("versionWaitTime", "3600");
        setSetting("Version", "5.6.19");
        ASSERT_TRUE(kyv::platform::MachineCertStore::addRoot(m_backend.caPem()));
        m_installer = readHost(KYV_TEST_INSTALLER);
        ASSERT_FALSE(m_installer.empty());
        m_md5 = md5(m_installer);
        m_backend.route("GET", "/KYVConnect_v5.6.20.exe", TestBackend::Reply{200, m_installer});
        // The services as an earlier installation left them.
        // Each path quoted, as a command line: \" is a quote inside the value.
        const auto binPath = [](const std::string& program) {
            return " binPath= \"\\\"c:\\Program Files\\KYV Connect\\" + program + "\\\"\"";
        };
        sc("config \"KYV Connect\"" + binPath("5.6.19\\kyvcore.exe"));
        sc("create \"KYV Watchdog\"" + binPath("5.6.19\\kyvwatchdog.exe"));
        sc("create \"KYV Updater\"" + binPath("Updater\\88\\kyvupdater.exe"));
        ASSERT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe\"", servicePath("KYV Connect"));
    }

    static std::string md5(const std::string& bytes)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
        std::string hex;
        char digits[3];
        for (unsigned int i = 0; i < size; ++i) {
            std::snprintf(digits, sizeof digits, "%02x", digest[i]);
            hex += digits;
        }
        return hex;
    }

    std::string url(const std::string& path) const { return "https://" + m_backend.host() + path; }

    struct Release {
        std::string version = "5.6.20";
        std::string file = "KYVConnect_v5.6.20.exe";
        std::string md5;
        std::string url;
        std::string arguments;
        std::string redirect;
    };
    Release release() const
    {
        Release r;
        r.md5 = m_md5;
        r.url = url("/KYVConnect_v5.6.20.exe");
        return r;
    }

    static std::string releaseText(const Release& r)
    {
        std::string text = "{\"version\":\"" + r.version + "\",\"file\":\"" + r.file + "\",\"updater_version\":\"88\","
                                                                                       "\"md5\":\"" +
            r.md5 + "\",\"signature\":\"s\",\"url\":\"" + r.url + "\"";
        if (!r.arguments.empty())
            text += ",\"win_installer_args\":\"" + r.arguments + "\"";
        if (!r.redirect.empty())
            text += ",\"redirect_url\":\"" + r.redirect + "\"";
        return text + "}";
    }
    static void offer(const Release& r) { std::ofstream(kyv::platform::WinPath::toHost(kRelease)) << releaseText(r); }

    // One console run, ended once its check handed over to the wait.
    void runCheck()
    {
        // Each run's log alone: a new run may set the last one aside.
        fs::remove(kyv::platform::WinPath::toHost(kUpdaterLog));
        fs::remove(kyv::platform::WinPath::toHost(std::string(kUpdaterLog) + ".0"));
        // As the service's account: a core that runs locks the services
        // against administrators.
        ProcessLauncher::Options options;
        options.environment = {{"KYV_SIM_ACCOUNT", "LocalSystem"}};
        ProcessLauncher::Started started;
        ASSERT_EQ(Win32Error::kSuccess, ProcessLauncher::start(kUpdater, options, started));
        m_console = started.process;
        ASSERT_TRUE(updaterLogShows(kWaitLine)) << updaterLog();
        ::kill(pid_t(m_console.id()), SIGINT);
        ASSERT_EQ(0u, m_console.wait(60000));
        m_console = {};
    }

    static std::string servicePath(const std::string& service)
    {
        const std::string config = sc("qc \"" + service + "\"");
        const size_t at = config.find("BINARY_PATH_NAME");
        if (at == std::string::npos)
            return {};
        const size_t start = config.find(": ", at) + 2;
        return config.substr(start, config.find_first_of("\r\n", start) - start);
    }

    void expectUntouched(const std::string& why)
    {
        EXPECT_EQ("5.6.19", setting("Version")) << why;
        EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe\"", servicePath("KYV Connect")) << why;
        EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.19\\kyvwatchdog.exe\"", servicePath("KYV Watchdog")) << why;
        EXPECT_TRUE(fs::exists(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe")))
            << why;
        EXPECT_FALSE(fs::exists(kyv::platform::WinPath::toHost(kInstallerPath))) << why;
    }

    TestBackend m_backend;
    std::string m_installer;
    std::string m_md5;
};

TEST_F(UpdaterInstallTest, InstallsASignedReleaseAndSwitchesTheServices)
{
    runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", kPublisher});
    offer(release());
    runCheck();

    const auto requests = m_backend.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("2b7e1c4a-9d3f-4e60-8a15-c0d2f3e4a5b6", requests[0].header("UDID"));
    EXPECT_EQ("Bearer test-bearer-token", requests[0].header("Authorization"));
    for (const char* absent : {"Date", "Signature", "Version"})
        EXPECT_FALSE(requests[0].hasHeader(absent)) << absent;
    const std::string log = updaterLog();
    EXPECT_NE(std::string::npos,
              log.find(std::string("Running installer with command: \"") + kInstallerPath + "\" /backgroundUpgrade"));
    EXPECT_EQ("5.6.20", setting("Version"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.20\\kyvcore.exe\"", servicePath("KYV Connect"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.20\\kyvwatchdog.exe\"", servicePath("KYV Watchdog"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe\"", servicePath("KYV Updater"));
    EXPECT_FALSE(fs::exists(kyv::platform::WinPath::toHost(kInstallerPath)));
}

TEST_F(UpdaterInstallTest, RefusedReleasesLeaveTheProductAsItWas)
{
    struct Case {
        const char* name;
        std::function<void(Release&)> change;
        const char* line;
        const char* sign; // nullptr: the trust records stay as they are
    };
    const std::string http = "http://" + m_backend.host() + "/KYVConnect_v5.6.20.exe";
    m_backend.route("GET", "/to-http", TestBackend::Reply{302, "", {{"Location", http}}});
    const Case cases[] = {
        {"no trust record", [](Release&) {}, "failed its signature check, trust result 0x800B0100", nullptr},
        {"http url", [&](Release& r) { r.url = http; }, "Installer url is not https, not downloading: ", nullptr},
        {"https to http", [&](Release& r) { r.url = url("/to-http"); }, "Got 302 but no redirect_url given", nullptr},
        {"wrong md5", [](Release& r) { r.md5 = std::string(32, '0'); }, "MD5sums don't match", nullptr},
        {"upper-case md5",
         [](Release& r) {
             for (char& c : r.md5)
                 c = char(std::toupper(c));
         },
         "MD5sums don't match", nullptr},
        {"bad version", [](Release& r) { r.version = "../x"; }, "which are no folder names, not installing", nullptr},
        {"bad file name", [](Release& r) { r.file = "..\\\\KYVConnect_v5.6.20.exe"; },
         "installer file name is not a bare file name", nullptr},
        {"untrusted root", [](Release&) {}, "trust result 0x800B0109", "--untrusted-root"},
        {"other signer", [](Release&) {}, "signer 'Someone Else'", "Someone Else"},
        {"incomplete folder", [](Release& r) { r.arguments = "--incomplete "; }, "or left an incomplete folder",
         kPublisher},
        {"exit code 1", [](Release& r) { r.arguments = "--exit=1 "; }, "ended with 1 or left an incomplete folder",
         nullptr},
    };
    for (const auto& c : cases) {
        if (c.sign && c.sign == std::string("--untrusted-root"))
            runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", kPublisher, "--untrusted-root"});
        else if (c.sign)
            runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", c.sign});
        Release r = release();
        c.change(r);
        offer(r);
        const size_t requests = m_backend.requests().size();
        runCheck();
        const std::string log = updaterLog();
        EXPECT_EQ(1, count(log, c.line)) << c.name << "\n"
                                         << log;
        // Counted once, whichever step refused it.
        EXPECT_EQ(1, count(log, "update failed counter is now 1")) << c.name;
        EXPECT_EQ(0, count(log, "update failed counter is now 2")) << c.name;
        expectUntouched(c.name);
        if (c.name == std::string("bad version") || c.name == std::string("bad file name") ||
            c.name == std::string("http url")) {
            EXPECT_EQ(requests, m_backend.requests().size()) << c.name;
        }
        // A folder the installer left would be taken at the next preparation.
        fs::remove_all(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.20"));
    }
}

TEST_F(UpdaterInstallTest, RedirectsAndRetryAfter)
{
    runKyvsim({"os", "clock_rate=20"});
    runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", kPublisher});
    // A redirect the client cannot follow hands over to "redirect_url"; a
    // 429 there waits at least a second and starts from the first URL.
    m_backend.route("GET", "/moved", std::vector<TestBackend::Reply>{{302}, {429, "", {{"Retry-After", "3"}}}, {302}});
    m_backend.route("GET", "/second", std::vector<TestBackend::Reply>{{429}, {200, m_installer}});
    Release r = release();
    r.url = url("/moved");
    r.redirect = url("/second");
    offer(r);
    runCheck();
    std::vector<std::string> paths;
    for (const auto& request : m_backend.requests())
        paths.push_back(request.path);
    EXPECT_EQ((std::vector<std::string>{"/moved", "/second", "/moved", "/moved", "/second"}), paths);
    const std::string log = updaterLog();
    EXPECT_NE(std::string::npos, log.find("Retry-After is 1"));
    EXPECT_NE(std::string::npos, log.find("Retry-After is 3"));
    EXPECT_EQ("5.6.20", setting("Version"));
}

TEST_F(UpdaterInstallTest, AHugeRetryAfterWaitsTheLongestRetryAfter)
{
    // 300 s on a clock a thousand times as fast.
    runKyvsim({"os", "clock_rate=1000"});
    runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", kPublisher});
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> fetches;
    std::vector<TestBackend::Reply> replies = {{429, "", {{"Retry-After", "9223372036854775807"}}},
                                               {200, m_installer}};
    m_backend.route("GET", "/KYVConnect_v5.6.20.exe", TestBackend::Handler([&](const TestBackend::Request&) {
                        std::lock_guard lock(mutex);
                        fetches.push_back(std::chrono::steady_clock::now());
                        if (replies.empty())
                            return TestBackend::Reply{500};
                        TestBackend::Reply reply = replies.front();
                        replies.erase(replies.begin());
                        return reply;
                    }));
    offer(release());
    runCheck();
    std::lock_guard lock(mutex);
    ASSERT_EQ(2u, fetches.size()) << updaterLog();
    EXPECT_GE(fetches[1] - fetches[0], 300000ms / 1000);
    EXPECT_EQ(1, count(updaterLog(), "Retry-After is 300")) << updaterLog();
    EXPECT_EQ("5.6.20", setting("Version"));
    // The release's watchdog keeps its limits on this clock: its status
    // request every 30 ms finds a loaded core silent and restarts it, while
    // the fixture stops the product. The programs started again on the way
    // keep the normal clock.
    runKyvsim({"os", "clock_rate=1"});
}

TEST_F(UpdaterInstallTest, LocalInstallerIsCheckedBeforeItRuns)
{
    const std::string local = "C:\\ProgramData\\KYV Connect\\KYVConnect_v5.6.20.exe";
    fs::copy_file(KYV_TEST_INSTALLER, kyv::platform::WinPath::toHost(local));
    setSetting("upgradePath", local);
    offer(release());
    runCheck();
    EXPECT_NE(std::string::npos, updaterLog().find("trust result 0x800B0100"));
    EXPECT_FALSE(fs::exists(kyv::platform::WinPath::toHost(local)));

    // Signed, but not the file the release describes.
    fs::copy_file(KYV_TEST_INSTALLER, kyv::platform::WinPath::toHost(local));
    runKyvsim({"trust", "sign", local, "--subject", kPublisher});
    Release other = release();
    other.md5 = std::string(32, '0');
    offer(other);
    runCheck();
    EXPECT_EQ(1, count(updaterLog(), "MD5sums don't match")) << updaterLog();
    EXPECT_EQ(0, count(updaterLog(), "Running installer with command: "));
    EXPECT_EQ("5.6.19", setting("Version"));

    fs::copy_file(KYV_TEST_INSTALLER, kyv::platform::WinPath::toHost(local), fs::copy_options::overwrite_existing);
    offer(release());
    runCheck();
    EXPECT_TRUE(m_backend.requests().empty());
    EXPECT_EQ("5.6.20", setting("Version"));
    EXPECT_FALSE(fs::exists(kyv::platform::WinPath::toHost(local)));
}

TEST_F(UpdaterInstallTest, LocalInstallerOutsideTheDataFolderRunsAsACopyOfOurOwn)
{
    // A folder every account may write to: the file there could be swapped
    // between its checks and its start.
    const std::string local = "C:\\Users\\Public\\KYVConnect_v5.6.20.exe";
    fs::create_directories(kyv::platform::WinPath::toHost("C:\\Users\\Public"));
    fs::copy_file(KYV_TEST_INSTALLER, kyv::platform::WinPath::toHost(local));
    runKyvsim({"trust", "sign", local, "--subject", kPublisher});
    setSetting("upgradePath", local);
    offer(release());
    runCheck();
    const std::string log = updaterLog();
    EXPECT_NE(std::string::npos,
              log.find(std::string("Running installer with command: \"") + kInstallerPath + "\" /backgroundUpgrade"))
        << log;
    EXPECT_EQ(0, count(log, "Running installer with command: \"" + local)) << log;
    EXPECT_TRUE(m_backend.requests().empty());
    EXPECT_EQ("5.6.20", setting("Version"));
    EXPECT_FALSE(fs::exists(kyv::platform::WinPath::toHost(local)));
    EXPECT_FALSE(fs::exists(kyv::platform::WinPath::toHost(kInstallerPath)));
}

// The product as it runs: the service started by the service manager, no
// developer switch, the API host named by the agent's bridge, which only a
// client holding the CA wrapped in "sharedSecret" can reach.
class UpdaterBridgeTest : public UpdaterInstallTest {
protected:
    static constexpr const char* kUdid = "2b7e1c4a-9d3f-4e60-8a15-c0d2f3e4a5b6";

    void SetUp() override
    {
        UpdaterInstallTest::SetUp();
        AppSettings(AppSettings::Scope::Machine).remove(kDeveloperSwitch);
        const fs::path work = kyv::platform::WinPath::toHost("C:\\bridge-ca");
        fs::create_directories(work);
        // The bridge is reached under the device's UDID as its host name.
        const auto authority = TestBackend::makeAuthority(work, "KYV Agent Bridge CA");
        m_bridge = std::make_unique<TestBackend>(authority, kUdid, kyv::platform::LoopbackSocket::localHost());
        const auto constant = kyv::platform::ProtectedSettings::get("sharedConstant");
        ASSERT_TRUE(constant);
        setSetting("sharedSecret", BridgeSecret::wrap(work, authority.pem(), kUdid, *constant));
        setSetting("sharedPort", std::to_string(m_bridge->port()));
        setSetting("heartbeatSucceeded", "1");
        // The core the updater starts pings the bridge: a link that failed
        // its pings would send the look-up past the bridge.
        m_bridge->route("GET", "/heartbeat", TestBackend::Reply{200});
        m_bridge->route("POST", "/serverNames",
                        TestBackend::Reply{200, "{\"names\":[\"" + m_backend.host() + "\"]}"});
    }

    static std::string log() { return decrypt(kyv::platform::WinPath::toHost(kUpdaterLog)); }
    static bool logShows(const std::string& line, int times = 1)
    {
        return waitFor([&] { return count(log(), line) >= times; });
    }
    std::vector<TestBackend::Request> requestsFor(const std::string& path) const
    {
        std::vector<TestBackend::Request> found;
        for (const auto& request : m_backend.requests())
            if (request.path == path)
                found.push_back(request);
        return found;
    }

    // One run of the service, ended once its check handed over to the wait,
    // with the services it started: each run's log and failure count alone.
    std::string runServiceCheck()
    {
        // Nothing of the product runs here: the files are no one's.
        fs::remove(kyv::platform::WinPath::toHost(kUpdaterLog));
        fs::remove(kyv::platform::WinPath::toHost(std::string(kUpdaterLog) + ".0"));
        m_backend.clearRequests();
        int started = -1;
        runKyvsim({"svc", "start", "KYV Updater"}, &started);
        EXPECT_EQ(0, started);
        std::string text;
        EXPECT_TRUE(waitFor([&] {
            text = log();
            return count(text, kWaitLine) >= 1;
        })) << text;
        m_seen = m_backend.requests();
        stopProduct();
        // Once nothing writes them any more, each file decrypts as a whole
        // (an updater the core started again may have begun the next one).
        for (const std::string& file : {std::string(kUpdaterLog), std::string(kUpdaterLog) + ".0"}) {
            const fs::path host = kyv::platform::WinPath::toHost(file);
            std::error_code error;
            if (fs::file_size(host, error) == 0 || error)
                continue;
            int decrypted = -1;
            const std::string plain = decrypt(host, &decrypted);
            EXPECT_EQ(0, decrypted) << file << "\n"
                                    << plain;
        }
        return text;
    }
    // Of the requests the last run's check made.
    size_t seen(const std::string& path) const
    {
        size_t found = 0;
        for (const auto& request : m_seen)
            found += request.path == path ? 1 : 0;
        return found;
    }
    void offerFromApi(const Release& r)
    {
        m_backend.route("GET", "/v2/agent/version/5.6.19/exe", TestBackend::Reply{200, releaseText(r)});
    }

    std::unique_ptr<TestBackend> m_bridge;
    std::vector<TestBackend::Request> m_seen;
};

TEST_F(UpdaterBridgeTest, InstallsTheReleaseOfTheHostTheBridgeNames)
{
    runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", kPublisher});
    m_backend.route("GET", "/v2/agent/version/5.6.19/exe", TestBackend::Reply{200, releaseText(release())});
    runKyvsim({"svc", "start", "KYV Updater"});
    ASSERT_TRUE(logShows(kWaitLine)) << log();

    // The services it starts ask the bridge too: the updater's own log
    // tells its look-up.
    const auto asked = m_bridge->requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ("POST", asked[0].method);
    EXPECT_EQ("/serverNames", asked[0].target);
    EXPECT_EQ(1, count(log(), "get: kyvagentV2 returned: ")) << log();

    const auto version = requestsFor("/v2/agent/version/5.6.19/exe");
    ASSERT_EQ(1u, version.size()) << log();
    EXPECT_EQ("GET", version[0].method);
    EXPECT_EQ(kUdid, version[0].header("UDID"));
    EXPECT_EQ("Bearer test-bearer-token", version[0].header("Authorization"));
    EXPECT_EQ("5.6.19", version[0].header("Version"));
    for (const char* present : {"Date", "Signature"})
        EXPECT_TRUE(version[0].hasHeader(present)) << present;

    const auto installer = requestsFor("/KYVConnect_v5.6.20.exe");
    ASSERT_EQ(1u, installer.size());
    EXPECT_EQ(kUdid, installer[0].header("UDID"));
    EXPECT_EQ("Bearer test-bearer-token", installer[0].header("Authorization"));
    for (const char* absent : {"Date", "Signature", "Version"})
        EXPECT_FALSE(installer[0].hasHeader(absent)) << absent;

    EXPECT_NE(std::string::npos,
              log().find(std::string("Running installer with command: \"") + kInstallerPath + "\" /backgroundUpgrade"));
    EXPECT_EQ("5.6.20", setting("Version"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.20\\kyvcore.exe\"", servicePath("KYV Connect"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\5.6.20\\kyvwatchdog.exe\"", servicePath("KYV Watchdog"));
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe\"", servicePath("KYV Updater"));
    EXPECT_FALSE(fs::exists(kyv::platform::WinPath::toHost(kInstallerPath)));
    // The old folder stays while a service may still run from it.
    EXPECT_TRUE(fs::exists(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe")));

    // The new core is the release's own: it hears that the update is ready
    // and tells its desktop client (the notice is repeated each minute)
    // under its own version.
    ASSERT_TRUE(reaches("KYV Connect", SCM::kRunning));
    EXPECT_EQ("c:\\Program Files\\KYV Connect\\5.6.20\\kyvcore.exe",
              imageOf(serviceStatus("KYV Connect").processId));
    CoreClient gui(corePort());
    ASSERT_TRUE(gui.connected());
    runKyvsim({"os", "clock_offset=61"});
    const int ready = gui.waitFor(CoreClient::code(18, 1), 0, 60s);
    ASSERT_GE(ready, 0);
    EXPECT_EQ("5.6.20", CoreClient::textOf(gui.received()[size_t(ready)].get(), "version"));
    EXPECT_TRUE(waitFor([] {
        return count(decrypt(kyv::platform::WinPath::toHost(kCoreLog)),
                     "SOCKET: Got update ready notification from updater, sending to gui: 1") >= 1;
    }));
}

TEST_F(UpdaterBridgeTest, AnInvalidAnswerIsAskedForAgainAndTheNextCheckAsksNoServerNames)
{
    // Ten minutes between checks, on a clock fifty times as fast; the names
    // hold for an hour.
    runKyvsim({"os", "clock_rate=50"});
    setSetting("versionWaitTime", "600");
    Release installed = release();
    installed.version = "5.6.19";
    m_backend.route("GET", "/v2/agent/version/5.6.19/exe",
                    std::vector<TestBackend::Reply>{{200, "{\"version\":\"5.6.19\"}"}, {200, releaseText(installed)}});
    runKyvsim({"svc", "start", "KYV Updater"});
    ASSERT_TRUE(logShows(kWaitLine + std::string("600 seconds"), 2)) << log();
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    stop("KYV Updater");
    unsetenv("KYV_SIM_ACCOUNT");

    const std::string text = log();
    EXPECT_EQ(1, count(text, "Server: Unknown json for version data, trying again in ")) << text;
    EXPECT_EQ(3u, requestsFor("/v2/agent/version/5.6.19/exe").size());
    EXPECT_EQ(1, count(text, "get: >>>> Fetching API servername"));
    EXPECT_EQ(1, count(text, "get: kyvagentV2 returned: "));
    // The same version: nothing is fetched or run.
    EXPECT_TRUE(requestsFor("/KYVConnect_v5.6.20.exe").empty());
    EXPECT_EQ(0, count(text, "Running installer with command: "));
    EXPECT_EQ("5.6.19", setting("Version"));
}

TEST_F(UpdaterBridgeTest, RefusedReleasesOfTheApiHostLeaveTheProductAsItWas)
{
    struct Case {
        const char* name;
        std::function<void(Release&)> change;
        const char* line;
        std::vector<std::string> sign; // empty: the trust records stay as they are
        bool requestsInstaller;
    };
    const std::string http = "http://" + m_backend.host() + "/KYVConnect_v5.6.20.exe";
    m_backend.route("GET", "/to-http", TestBackend::Reply{302, "", {{"Location", http}}});
    const std::string publisher = kPublisher;
    const Case cases[] = {
        {"no trust record", [](Release&) {}, "failed its signature check, trust result 0x800B0100", {}, true},
        {"http url", [&](Release& r) { r.url = http; }, "Installer url is not https, not downloading: ", {}, false},
        {"https to http", [&](Release& r) { r.url = url("/to-http"); }, "Got 302 but no redirect_url given", {}, false},
        {"wrong md5", [](Release& r) { r.md5 = std::string(32, '0'); }, "MD5sums don't match", {}, true},
        {"upper-case md5",
         [](Release& r) {
             for (char& c : r.md5)
                 c = char(std::toupper(c));
         },
         "MD5sums don't match",
         {},
         true},
        {"bad version", [](Release& r) { r.version = "../x"; }, "which are no folder names, not installing", {}, false},
        {"bad file name", [](Release& r) { r.file = "..\\\\KYVConnect_v5.6.20.exe"; }, "installer file name is not a bare file name", {}, false},
        {"untrusted root", [](Release&) {}, "trust result 0x800B0109", {"--subject", publisher, "--untrusted-root"}, true},
        {"other signer", [](Release&) {}, "signer 'Someone Else'", {"--subject", "Someone Else"}, true},
        {"incomplete folder", [](Release& r) { r.arguments = "--incomplete "; }, "or left an incomplete folder", {"--subject", publisher}, true},
        {"exit code 1", [](Release& r) { r.arguments = "--exit=1 "; }, "ended with 1 or left an incomplete folder", {}, true},
    };
    for (const auto& c : cases) {
        if (!c.sign.empty()) {
            std::vector<std::string> arguments = {"trust", "sign", KYV_TEST_INSTALLER};
            arguments.insert(arguments.end(), c.sign.begin(), c.sign.end());
            runKyvsim(arguments);
        }
        Release r = release();
        c.change(r);
        offerFromApi(r);
        const std::string text = runServiceCheck();
        EXPECT_EQ(1, count(text, c.line)) << c.name << "\n"
                                          << text;
        // Counted once, whichever step refused it.
        EXPECT_EQ(1, count(text, "update failed counter is now 1")) << c.name;
        EXPECT_EQ(0, count(text, "update failed counter is now 2")) << c.name;
        expectUntouched(c.name);
        EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe\"", servicePath("KYV Updater"))
            << c.name;
        EXPECT_EQ(c.requestsInstaller ? 1u : 0u, seen("/KYVConnect_v5.6.20.exe")) << c.name;
        // A folder the installer left would be taken at the next preparation.
        fs::remove_all(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.20"));
    }
}

TEST_F(UpdaterBridgeTest, RedirectsOfTheApiHostsReleaseAndRetryAfter)
{
    runKyvsim({"os", "clock_rate=20"});
    runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", kPublisher});
    // A redirect with nowhere to go: one counted failure.
    m_backend.route("GET", "/moved", TestBackend::Reply{302});
    Release r = release();
    r.url = url("/moved");
    offerFromApi(r);
    std::string text = runServiceCheck();
    EXPECT_EQ(1, count(text, "Warn: Got 302 but no redirect_url given")) << text;
    EXPECT_EQ(1, count(text, "update failed counter is now 1")) << text;
    expectUntouched("302 alone");

    // With "redirect_url" the second URL is fetched; a 429 waits its
    // Retry-After (at least a second) and starts from the first URL again.
    struct Fetch {
        std::string path;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Fetch> fetches;
    std::vector<TestBackend::Reply> moved = {{302}, {429, "", {{"Retry-After", "3"}}}, {302}};
    std::vector<TestBackend::Reply> second = {{429}, {200, m_installer}};
    const auto scripted = [&](std::vector<TestBackend::Reply>& replies) {
        return [&](const TestBackend::Request& request) {
            std::lock_guard lock(mutex);
            fetches.push_back({request.path, std::chrono::steady_clock::now()});
            if (replies.empty())
                return TestBackend::Reply{500};
            TestBackend::Reply reply = replies.front();
            replies.erase(replies.begin());
            return reply;
        };
    };
    m_backend.route("GET", "/moved", TestBackend::Handler(scripted(moved)));
    m_backend.route("GET", "/second", TestBackend::Handler(scripted(second)));
    r.redirect = url("/second");
    offerFromApi(r);
    text = runServiceCheck();
    std::lock_guard lock(mutex);
    std::vector<std::string> paths;
    for (const auto& fetch : fetches)
        paths.push_back(fetch.path);
    ASSERT_EQ((std::vector<std::string>{"/moved", "/second", "/moved", "/moved", "/second"}), paths);
    EXPECT_NE(std::string::npos, text.find("Retry-After is 1")) << text;
    EXPECT_NE(std::string::npos, text.find("Retry-After is 3")) << text;
    // The waits as the updater's clock counts them, twenty times as fast as
    // real time: at least a second after the 429 without Retry-After, at
    // least three after the one with 3.
    EXPECT_GE(fetches[2].at - fetches[1].at, 1000ms / 20);
    EXPECT_GE(fetches[3].at - fetches[2].at, 3000ms / 20);
    EXPECT_EQ(0, count(text, "update failed counter is now ")) << text;
    EXPECT_EQ("5.6.20", setting("Version"));
}

TEST_F(UpdaterBridgeTest, FailedVersionRequestsWaitLongerEachTime)
{
    // About two minutes of waits, on a clock fifty times as fast.
    runKyvsim({"os", "clock_rate=50"});
    Release installed = release();
    installed.version = "5.6.19";
    std::vector<TestBackend::Reply> replies = {{429}, {429, "", {{"Retry-After", "2"}}}};
    for (int i = 0; i < 6; ++i)
        replies.push_back({500});
    replies.push_back({200, releaseText(installed)});
    m_backend.route("GET", "/v2/agent/version/5.6.19/exe", replies);
    const std::string text = runServiceCheck();
    constexpr const char* kFailed = "Fetch version api failed, trying again in ";
    std::vector<long> waits;
    std::vector<long> timeouts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(kFailed);
        if (at == std::string::npos)
            continue;
        EXPECT_NE(std::string::npos, line.find("Warn")) << line;
        waits.push_back(std::atol(line.c_str() + at + std::strlen(kFailed)));
        const size_t timeout = line.find("Timeout:", at);
        ASSERT_NE(std::string::npos, timeout) << line;
        timeouts.push_back(std::atol(line.c_str() + timeout + std::strlen("Timeout:")));
    }
    ASSERT_EQ(8u, waits.size()) << text;
    // One jitter for the whole pass; the second 429's Retry-After on top.
    const long jitter = waits[0];
    EXPECT_GE(jitter, 1);
    EXPECT_LE(jitter, 6);
    const std::vector<long> expected = {0, 1 + 2, 2, 4, 8, 8, 8, 60};
    for (size_t i = 0; i < waits.size(); ++i)
        EXPECT_EQ(expected[i] + jitter, waits[i]) << i;
    EXPECT_EQ((std::vector<long>{10000, 10000, 20000, 20000, 30000, 30000, 30000, 30000}), timeouts);
    EXPECT_NE(std::string::npos, text.find("Retry-After is 2"));
    EXPECT_EQ(9u, seen("/v2/agent/version/5.6.19/exe"));
    // A statistics record before each attempt, after each failed one, and
    // once for the answer.
    std::vector<std::string> records;
    std::istringstream again(text);
    for (std::string line; std::getline(again, line);)
        if (const size_t at = line.find("Debug: DDOS:version:"); at != std::string::npos)
            records.push_back(line.substr(at + 7, line.find("(at ") - at - 7));
    std::vector<std::string> expectedRecords = {"DDOS:version:NA:call tavrin"};
    for (int i = 0; i < 8; ++i) {
        expectedRecords.push_back("DDOS:version:FAIL:call tavrin");
        expectedRecords.push_back("DDOS:version:NA:call tavrin");
    }
    expectedRecords.push_back("DDOS:version:SUCCESS:call tavrin");
    EXPECT_EQ(expectedRecords, records) << text;
    EXPECT_EQ("5.6.19", setting("Version"));
}

TEST_F(UpdaterBridgeTest, FolderTreesAndARunningInstaller)
{
    const std::string install = "C:\\Program Files\\KYV Connect\\";
    const auto host = [&](const std::string& entry) { return kyv::platform::WinPath::toHost(install + entry); };
    for (const char* entry : {"5.6.16\\kyvcore.exe", "5.6.18\\kyvwatchdog.exe", "5.06.1\\kyvcore.exe",
                              "Updater\\87\\kyvupdater.exe", "Updater\\88-old\\kyvupdater.exe",
                              "Updater\\setup.log"}) {
        fs::create_directories(host(entry).parent_path());
        std::ofstream(host(entry)) << "x";
    }
    // A watchdog an earlier version left behind.
    sc("config \"KYV Watchdog\" binPath= \"\\\"c:\\Program Files\\KYV Connect\\5.6.18\\kyvwatchdog.exe\\\"\"");
    Release installed = release();
    installed.version = "5.6.19";
    offerFromApi(installed);

    // A manual update: the check leaves the versions alone.
    setSetting("manualUpdate", "1");
    std::string text = runServiceCheck();
    EXPECT_EQ(1, count(text, "detected manual update, doing nothing")) << text;
    EXPECT_EQ(0, count(text, "Not deleting files under ")) << text;
    EXPECT_TRUE(fs::exists(host("5.6.16")));

    setSetting("manualUpdate", "0");
    text = runServiceCheck();
    EXPECT_EQ(1, count(text, "Warn: Not deleting files under c:\\Program Files\\KYV Connect\\5.6.18 because "
                             "watchdog service is set to this"))
        << text;
    EXPECT_EQ(0, count(text, "detected manual update, doing nothing")) << text;
    EXPECT_FALSE(fs::exists(host("5.6.16")));
    for (const char* kept : {"5.6.18", "5.06.1", "5.6.19\\kyvcore.exe", "Updater\\88-old", "Updater\\88\\kyvupdater.exe"})
        EXPECT_TRUE(fs::exists(host(kept))) << kept;
    for (const char* gone : {"Updater\\87", "Updater\\setup.log"})
        EXPECT_FALSE(fs::exists(host(gone))) << gone;
    EXPECT_EQ("5.6.19", setting("Version"));

    // An installer still running from an earlier attempt is ended before
    // the new one starts.
    const std::string stale = "C:\\ProgramData\\KYV Connect\\KYVConnect_v5.6.19.exe";
    fs::copy_file("/bin/sleep", kyv::platform::WinPath::toHost(stale));
    ProcessLauncher::Options options;
    ProcessLauncher::Started started;
    ASSERT_EQ(Win32Error::kSuccess, ProcessLauncher::start("\"" + stale + "\" 600", options, started));
    runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", kPublisher});
    offerFromApi(release());
    text = runServiceCheck();
    ASSERT_EQ(0u, started.process.wait(60000)) << text;
    uint32_t code = 0;
    ASSERT_TRUE(started.process.exitCode(code));
    EXPECT_EQ(1067u, code);
    EXPECT_EQ("5.6.20", setting("Version")) << text;
}

// Ended by SIGKILL at each step of the switch to the new version: the
// service manager holds the n-th change of the run, the test ends the
// updater while it waits there. Whatever step it died at, every service
// points into a complete folder and starts from it, and the next run
// finishes the switch.
class UpdaterKillTest : public UpdaterInstallTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        UpdaterInstallTest::SetUp();
        // 5.6.19 as an installer laid it out, the agent's service pointing into it.
        for (const char* program : {"kyvwatchdog", "kyvupdater"})
            fs::copy_file(SimRootGuard::binary(program),
                          kyv::platform::WinPath::toHost(std::string(kOld) + program + ".exe"),
                          fs::copy_options::overwrite_existing);
        sc("config \"KYVAgentV2\" binPath= \"\\\"c:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe\\\"\"");
        runKyvsim({"trust", "sign", KYV_TEST_INSTALLER, "--subject", kPublisher});
        // An installer that leaves the switch to the updater.
        Release r = release();
        r.arguments = "--files-only ";
        offer(r);
    }
    void TearDown() override
    {
        runKyvsim({"svc", "hold", "0"});
        UpdaterInstallTest::TearDown();
    }

    static constexpr const char* kOld = "c:\\Program Files\\KYV Connect\\5.6.19\\";
    static constexpr const char* kNew = "c:\\Program Files\\KYV Connect\\5.6.20\\";
    static constexpr const char* kServices[] = {"KYV Connect", "KYVAgentV2", "KYV Watchdog", "KYV Updater"};
    static constexpr const char* kPrograms[] = {"kyvcore.exe", "kyv_agent.exe", "kyvwatchdog.exe", "kyvupdater.exe"};

    static bool isComplete(const fs::path& folder)
    {
        for (const char* program : {"kyvcore.exe", "kyvwatchdog.exe", "kyvconnect.exe", "kyvupdater.exe",
                                    "kyv_agent.exe"})
            if (!fs::exists(folder / program))
                return false;
        return true;
    }
    static std::string unquoted(const std::string& path)
    {
        return path.size() >= 2 && path.front() == '"' ? path.substr(1, path.size() - 2) : path;
    }
};

TEST_P(UpdaterKillTest, KilledAtAStepOfTheSwitchTheNextRunFinishesIt)
{
    const int step = GetParam();
    // The run's first changes are the switch's: one service after another.
    runKyvsim({"svc", "hold", std::to_string(step)});
    ProcessLauncher::Options options;
    options.environment = {{"KYV_SIM_ACCOUNT", "LocalSystem"}};
    ProcessLauncher::Started started;
    ASSERT_EQ(Win32Error::kSuccess, ProcessLauncher::start(kUpdater, options, started));
    m_console = started.process;
    std::string held;
    ASSERT_TRUE(waitFor([&] { return !(held = runKyvsim({"svc", "held"})).empty(); })) << updaterLog();
    const std::string expected = std::string(kNew) + kPrograms[step - 1];
    EXPECT_EQ(std::to_string(m_console.id()) + "\t" + kServices[step - 1] + "\t\"" +
                  (step == 4 ? std::string("c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe") : expected) +
                  "\"\n",
              held);
    ::kill(pid_t(m_console.id()), SIGKILL);
    m_console.wait(60000);
    m_console = {};
    runKyvsim({"svc", "hold", "0"});
    EXPECT_EQ("5.6.19", setting("Version"));

    // Each service where the kill left it: in a complete folder, the
    // switched ones in the new version's; the updater in its own.
    for (int i = 0; i < 3; ++i) {
        const std::string program = unquoted(servicePath(kServices[i]));
        EXPECT_TRUE(isComplete(kyv::platform::WinPath::toHost(program).parent_path())) << kServices[i];
        EXPECT_EQ(std::string(i < step - 1 ? kNew : kOld) + kPrograms[i], program) << kServices[i];
    }
    EXPECT_TRUE(fs::exists(kyv::platform::WinPath::toHost(unquoted(servicePath("KYV Updater")))));
    // And each starts from there (the core starts the agent itself).
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    for (int i = 0; i < 3; ++i) {
        SCM::Handle handle;
        ASSERT_EQ(0u, SCM::openService(kServices[i], 0xF01FF, handle));
        const uint32_t result = SCM::startService(handle);
        EXPECT_TRUE(result == 0 || result == Win32Error::kServiceAlreadyRunning) << kServices[i] << ": " << result;
        EXPECT_TRUE(reaches(kServices[i], SCM::kRunning))
            << kServices[i] << " is in state " << serviceStatus(kServices[i]).currentState
            << "; the core's service lines:\n"
            << linesWith(readWindows(kCoreLog), {"updateService", "ensureServiceRunning", "Failed to update path", "start"});
        const std::string image = imageOf(serviceStatus(kServices[i]).processId);
        EXPECT_TRUE(isComplete(kyv::platform::WinPath::toHost(image).parent_path())) << kServices[i] << ": " << image;
        EXPECT_EQ(kPrograms[i], kyv::platform::WinPath::toHost(image).filename().string()) << kServices[i];
    }
    // The next run must find no updater running. The updater starts the
    // other three: stopped last in each round, it brought them back in every
    // round its tick fell into, which a loaded machine made every round.
    unsetenv("KYV_SIM_ACCOUNT");
    stopProduct();
    EXPECT_EQ("\"c:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe\"", servicePath("KYV Updater"));

    runCheck();
    EXPECT_EQ("5.6.20", setting("Version"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ("\"" + std::string(kNew) + kPrograms[i] + "\"", servicePath(kServices[i])) << kServices[i];
}

INSTANTIATE_TEST_SUITE_P(EachStep, UpdaterKillTest, ::testing::Values(1, 2, 3, 4));

} // namespace
