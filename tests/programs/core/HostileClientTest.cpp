// The core's command socket against local processes that try to use it
// without the right to: ordinary accounts through a product program with
// injected code, a connection handed on to another program, a client that
// floods the socket with junk.
#include "CoreClient.h"
#include "CoreRun.h"

#include "common/KYVLogger.h"
#include "corelib/VTSettings.h"
#include "platform/host/SimRoot.h"
#include "platform/host/WinPath.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/HelperProcess.h"
#include "support/ShellOutput.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::WinPath;
using namespace std::chrono_literals;

namespace {

class HostileClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        VTSettings::saveSetting("UDID", "0f0e0d0c-aaaa-4bbb-8ccc-1234567890ab");
        VTSettings::saveSetting("locked", "1");
        m_process = m_core.start();
        m_port = CoreRun::waitForPort();
        ASSERT_NE(m_port, 0);
    }

    void TearDown() override
    {
        CoreRun::interrupt(m_process);
        CoreRun::waitForExit(m_process);
    }

    // Runs the product's crash handler as `nobody` with the injected client
    // loaded; its report, one line per command.
    std::string asNobody(const std::string& steps) { return shellOutput(nobodyCommand(steps)); }

    // The shell command that runs it.
    std::string nobodyCommand(const std::string& steps)
    {
        const fs::path handler = WinPath::toHost("C:\\Program Files\\KYV Connect\\crashpad_handler.exe");
        // LD_PRELOAD splits at blanks: the root itself holds no blank.
        const fs::path library = kyv::platform::SimRoot::path() / "inject.so";
        if (!fs::exists(library))
            fs::copy_file(KYV_INJECTED_CLIENT, library);
        // The account must reach the program and the library.
        for (fs::path folder = handler.parent_path(); !folder.empty() && folder != folder.root_path() && folder != "/tmp";
             folder = folder.parent_path())
            fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(library, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        // A sanitizer build wants its runtime first among the libraries; the
        // injected one goes before it here, and is instrumented itself.
        std::string sanitizer;
        if (const char* options = std::getenv("ASAN_OPTIONS"))
            sanitizer = " ASAN_OPTIONS='" + std::string(options) + ":verify_asan_link_order=0'";
        return std::string("runuser -u nobody -- env") + sanitizer + " LD_PRELOAD='" + library.string() + "' KYV_INJECT_HOST=" + kyv::platform::LoopbackSocket::localHost() + " KYV_INJECT_PORT=" + std::to_string(m_port) + " KYV_INJECT_STEPS='" + steps + "' '" + handler.string() + "' 2>&1";
    }

    CoreRun m_core;
    kyv::platform::Process m_process;
    int m_port = 0;
};

std::function<bool(json_object*)> ackOf(int cmd)
{
    return [cmd](json_object* message) {
        return CoreClient::intOf(message, "code") == 4 && CoreClient::intOf(message, "cmd") == cmd;
    };
}

bool canRunAsNobody()
{
    return ::geteuid() == 0 && std::system("command -v runuser >/dev/null 2>&1") == 0;
}

} // namespace

TEST_F(HostileClientTest, OrdinaryAccountsGetOnlyWhatTheRuleAllows)
{
    if (!canRunAsNobody())
        GTEST_SKIP() << "running a client as nobody needs root and runuser";

    // A product program with injected code: status served, identity and
    // protection commands refused.
    EXPECT_EQ(asNobody("0;19;3;20;0"), "0 ack\n19 refused\n3 refused\n20 refused\n0 ack\n");
    // A connection held also by another program (a child that kept it
    // across exec) is served only while that program holds it.
    EXPECT_EQ(asNobody("0;fork;0;19;unfork;0"), "0 ack\n0 refused\n19 refused\n0 ack\n");
    EXPECT_EQ(VTSettings::getSetting("locked"), "1");
    EXPECT_EQ(VTSettings::getSetting("UDID"), "0f0e0d0c-aaaa-4bbb-8ccc-1234567890ab");
    const std::string log = CoreRun::coreLog();
    EXPECT_NE(log.find("SOCKET: Refused command 19 from process "), std::string::npos);
    EXPECT_NE(log.find("crashpad_handler.exe) running as User: only LocalSystem or an administrator may send it"),
              std::string::npos);
    EXPECT_NE(log.find("sleep) running as User: neither a product program nor an administrator"), std::string::npos)
        << log;

    // The same commands from root, an administrator here, are served.
    CoreClient admin(m_port);
    ASSERT_TRUE(admin.connected());
    ASSERT_TRUE(admin.waitForPhase(1));
    admin.send("{\"cmd\":3,\"UDID\":\"11112222-aaaa-4bbb-8ccc-1234567890ab\"}\n");
    EXPECT_GE(admin.waitFor(ackOf(3)), 0);
    admin.send("{\"cmd\":19}\n");
    EXPECT_GE(admin.waitFor(CoreClient::code(35, 19)), 0);
    admin.send("{\"cmd\":20}\n");
    EXPECT_GE(admin.waitFor(CoreClient::code(35, 20)), 0);
    EXPECT_EQ(VTSettings::getSetting("locked"), "0");
    EXPECT_EQ(VTSettings::getSetting("UDID"), "11112222-aaaa-4bbb-8ccc-1234567890ab");
}

TEST_F(HostileClientTest, AnOrdinaryAccountHoldsAFewPlacesAndAdministratorsAreStillServed)
{
    if (!canRunAsNobody())
        GTEST_SKIP() << "running a client as nobody needs root and runuser";

    // Its first connection and 40 more that greet and never read.
    PipedProcess holder({"/bin/sh", "-c", nobodyCommand("hold:40")});
    char line[64] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, holder.out()));
    ASSERT_STREQ(line, "held\n");

    CoreClient admin(m_port);
    ASSERT_TRUE(admin.connected());
    ASSERT_TRUE(admin.waitForPhase(1));
    const size_t from = admin.count();
    admin.send("{\"cmd\":0}\n");
    EXPECT_GE(admin.waitFor(ackOf(0), from), 0);

    // Every connection past the account's share was closed at once.
    std::fputs("report\n", holder.in());
    std::fflush(holder.in());
    ASSERT_TRUE(std::fgets(line, sizeof line, holder.out()));
    EXPECT_EQ(std::string(line), std::to_string(41 - 4) + " closed\n");
    holder.closeInput();
    holder.reap();
    EXPECT_NE(CoreRun::coreLog().find("crashpad_handler.exe) running as User: its account holds 4 connections"),
              std::string::npos);
}

TEST_F(HostileClientTest, AJunkStreamNeitherWipesTheLogNorHoldsOffOthers)
{
    CoreClient gui(m_port);
    ASSERT_TRUE(gui.connected());
    ASSERT_TRUE(gui.waitForPhase(1));
    const std::string before = CoreRun::coreLog();

    const int junk = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(m_port));
    ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
    ASSERT_EQ(::connect(junk, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::atomic<size_t> sent{0};
    std::thread stream([&] {
        ::send(junk, "\xB8", 1, MSG_NOSIGNAL);
        const std::string chunk(64 * 1024, 'j');
        while (sent < 100u * 1024 * 1024) {
            const ssize_t n = ::send(junk, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
    });
    // Status asked while the stream runs is answered promptly.
    for (int i = 0; i < 5; ++i) {
        const size_t from = gui.count();
        const auto asked = std::chrono::steady_clock::now();
        gui.send("{\"cmd\":0}\n");
        EXPECT_GE(gui.waitFor(ackOf(0), from, 1s), 0) << "status " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    }
    stream.join();
    ::close(junk);
    EXPECT_EQ(sent.load(), 100u * 1024 * 1024);
    // The last block is read once the stream is in: a command after it shows the core got there.
    gui.send("{\"cmd\":9}\n");
    const size_t from = gui.count();
    EXPECT_GE(gui.waitFor(ackOf(9), from, 30s), 0);

    const std::string after = CoreRun::coreLog();
    EXPECT_NE(after.find("SOCKET: Able to bind and listen on port"), std::string::npos) << "start-up lines lost";
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the log was rotated or rewritten";
    // The core's own lines go on meanwhile; the stream adds one line per interval.
    EXPECT_LE(linesWith(after, "SOCKET: Unknown command JSON buffer").size(), 2u);
    EXPECT_LT(linesWith(after, "SOCKET").size() - linesWith(before, "SOCKET").size(), 100u);
    EXPECT_EQ(after.find(std::string(100, 'j')), std::string::npos) << "junk logged whole";
}

TEST_F(HostileClientTest, AFloodOfCommandsLeavesTheStartOfTheRunInTheLog)
{
    {
        CoreClient gui(m_port);
        ASSERT_TRUE(gui.connected());
        ASSERT_TRUE(gui.waitForPhase(1));
        ASSERT_NE(CoreRun::coreLog().find("Core starting, version: "), std::string::npos);
        // Every line at the finest level, each command with a version text
        // that goes to the log whole: unbounded, more than a log file's worth.
        gui.send("{\"cmd\":4,\"level\":5}\n");
        const std::string version(50000, 'v');
        const int commands = 150;
        static_assert(commands * 50000 > KYVLogger::kMaxFileSize);
        for (int i = 0; i < commands; ++i) {
            const size_t from = gui.count();
            gui.send("{\"cmd\":9,\"version\":\"" + version + "\"}\n");
            ASSERT_GE(gui.waitFor(ackOf(9), from), 0) << i;
        }
    }
    // The client's end tells what was left out.
    std::string log;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((log = CoreRun::coreLog()).find("SOCKET: suppressed ") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(log.find(" lines from client process "), std::string::npos);
    EXPECT_NE(log.find("Core starting, version: "), std::string::npos) << "the log was rotated";
    EXPECT_LT(log.size(), size_t(KYVLogger::kMaxFileSize));
}

TEST_F(HostileClientTest, QuitEndsTheCoreOnceItsSocketThreadHasEnded)
{
    for (int round = 0; round < 3; ++round) {
        CoreClient gui(m_port);
        ASSERT_TRUE(gui.connected());
        ASSERT_TRUE(gui.waitForPhase(1));
        const size_t from = gui.count();
        gui.send("{\"cmd\":12}\n");
        EXPECT_GE(gui.waitFor(ackOf(12), from), 0);
        // A quit the server asked for ends the run with -1, after the full clean-up.
        EXPECT_EQ(CoreRun::waitForExit(m_process, 90s), 0xFFFFFFFFu) << "round " << round;
        const std::string log = CoreRun::coreLog();
        EXPECT_NE(log.find("VTServer::cleanup finalize logger"), std::string::npos) << "round " << round;
        VTSettings::deleteSetting("winCoreListPort");
        m_process = m_core.start();
        m_port = CoreRun::waitForPort();
        ASSERT_NE(m_port, 0);
    }
}

TEST(HostileClients, HalfOpenConnectionsAreClosedAfterTheGreetingLimit)
{
    CoreRun run;
    // Enrolled: start-up waits for the CA certificate job, which needs a UDID.
    VTSettings::saveSetting("UDID", "0f0e0d0c-aaaa-4bbb-8ccc-1234567890ab");
    // The core built with a greeting limit of half a second.
    const fs::path core = WinPath::toHost("C:\\Program Files\\KYV Connect\\kyvcore.exe");
    fs::copy_file(SimRootGuard::binary("kyvcore_shortgreeting"), core, fs::copy_options::overwrite_existing);
    kyv::platform::Process process = run.start();
    const int port = CoreRun::waitForPort();
    ASSERT_NE(port, 0);

    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        silent.push_back(fd);
    }
    // A client that greets is still served beside them, and stays.
    CoreClient gui(port);
    ASSERT_TRUE(gui.connected());
    EXPECT_TRUE(gui.waitForPhase(1, 0, 30s));
    for (int fd : silent) {
        timeval wait{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Notifications for every client may come first; then the end.
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            ;
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "a silent client was kept";
        ::close(fd);
    }
    const size_t from = gui.count();
    gui.send("{\"cmd\":9}\n");
    EXPECT_GE(gui.waitFor(ackOf(9), from), 0);
    CoreRun::interrupt(process);
    CoreRun::waitForExit(process);
}
