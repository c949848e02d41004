/*
 * Drives a VTSocket server over real loopback connections and checks what comes back. Bytes from a
 * TestClient reach the server, which hands blocks to a SocketCommandReader; its handlers record
 * command numbers in a list under a mutex, and its notifications return to the clients through the
 * pointer in live. A test that builds a second server must point live at it, and back at the
 * fixture's server before the second one goes. The last tests need no fixture: they check the
 * static rules for peers, places and ports with tables of cases, and the search for a free port.
 */
#include "core/server/SocketCommandReader.h"
#include "core/server/SocketMessages.h"
#include "core/server/VTSocket.h"

#include "corelib/VTSettings.h"
#include "platform/sockets/LoopbackPeer.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"
#include "TestCommands.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Gives -1 for text that is not JSON or has no code. The inner object is only borrowed from the
// outer one, so releasing the outer one is enough, and releasing null does nothing.
int codeOf(const std::string& frame)
{
    json_object* object = json_tokener_parse(frame.c_str());
    json_object* code = nullptr;
    const int result = object && json_object_object_get_ex(object, "code", &code) ? json_object_get_int(code) : -1;
    json_object_put(object);
    return result;
}

// A front-end stand-in on loopback.
class TestClient {
public:
    explicit TestClient(int port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Has to come before connect, because the receive window offered to the peer is settled
        // while the connection is set up.
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address = loopbackAddress(port);
        // True once the kernel has completed the connection, which can be before the server has
        // accepted it or judged the client.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestClient() { close(); }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Forgetting the descriptor makes a second close harmless. Otherwise the destructor could
        // close a number that has since been given to something else.
        m_fd = -1;
    }
    bool connected() const { return m_connected; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. The result is ignored; tests judge by the frames that come back.
    void send(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // One frame without its "\n" and zero byte; none on time-out or close.
    std::optional<std::string> frame(std::chrono::milliseconds timeout = 2000ms)
    {
        // Fixed once, so a frame that arrives in many pieces still gets one time-out in total, not
        // one for each piece.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Frames already buffered are handed out before the socket is touched. One receive may
            // bring several frames, and those behind the first wait here for later calls.
            const size_t end = m_buffer.find('\0');
            if (end != std::string::npos) {
                std::string text = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                // The text returned for a frame without its line break is not JSON, so code()
                // reports it as -1 and the expectation fails.
                if (text.empty() || text.back() != '\n')
                    return "BADFRAME";
                text.pop_back();
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, int(left.count())) <= 0)
                return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            // Only an end of stream or a receive error sets the flag; a time-out leaves it alone.
            // closedByPeer relies on that difference.
            if (n <= 0) {
                m_closed = true;
                return std::nullopt;
            }
            m_buffer.append(chunk, size_t(n));
        }
    }
    // Returns -1 when no frame came in time, so tests also use it with a short time-out to show
    // that a client was sent nothing.
    int code(std::chrono::milliseconds timeout = 2000ms)
    {
        const auto text = frame(timeout);
        return text ? codeOf(*text) : -1;
    }
    // Reads and throws away frames until none is left, then tells whether the connection ended.
    // The time-out applies to each frame, not to the whole call.
    bool closedByPeer(std::chrono::milliseconds timeout)
    {
        while (frame(timeout))
            ;
        return m_closed;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_buffer;
};

// Spreads start ports over 20000 to 49999 by process and by call, so parallel runs seldom meet.
// Process 1000 gets 20000 + 37000 % 30000 = 27000 first and 27101 next. The arithmetic is unsigned
// because a signed overflow would be undefined.
int spreadPort()
{
    static std::atomic<int> next{0};
    return 20000 + int((unsigned(::getpid()) * 37u + unsigned(next++) * 101u) % 30000u);
}

// A server with a command reader that records the commands it ran.
class SocketTest : public testing::Test {
protected:
    SimRootGuard root;
    std::mutex mutex;
    std::vector<int> ran;
    SocketCommandReader reader{[this](int code, int64_t value, const char* text) { notify(code, value, text); }, {}};
    // Declared after the mutex, the list and the reader that its callback uses, so it is destroyed
    // before them.
    std::unique_ptr<VTSocket> server;
    // What the command thread's notifications go through; set once the
    // server is built.
    std::atomic<VTSocket*> live{nullptr};

    void SetUp() override
    {
        // Saved before the server is built, because its constructor starts looking for a port from
        // this setting.
        VTSettings::saveSetting("winStartPort", std::to_string(spreadPort()));
        for (int cmd = 0; cmd <= 20; ++cmd)
            reader.setHandler(cmd, [this](const SocketCommand& c) {
                // Throws before the number is recorded, so 17 never shows up in the list of
                // commands run.
                if (c.cmd == 17)
                    throw std::runtime_error("handler failed");
                // Handlers run on the server's command thread while the test thread reads the
                // list.
                std::lock_guard lock(mutex);
                ran.push_back(c.cmd);
            });
        server = std::make_unique<VTSocket>(
            [this](const char* block, const CommandSender& sender) { reader.processBlock(block, sender); });
        live = server.get();
    }

    void notify(int code, int64_t value, const char* text)
    {
        const std::string record = buildNotification(code, 0, 0, value, text);
        // These two codes go to every client; the rest go to the front end only, unless the server
        // is broadcasting.
        if (code == notifyStateChanged || code == notifyVerifyFailed)
            live.load()->sendToAll(record);
        else
            live.load()->sendToGui(record);
    }

    // Returns a copy made under the lock, so callers can compare it while handlers go on adding.
    std::vector<int> commandsRun()
    {
        std::lock_guard lock(mutex);
        return ran;
    }

    // A handler runs after its acknowledgement has left.
    std::vector<int> commandsRunOnce(size_t count)
    {
        // Gives up after two seconds and returns whatever has run, so a missing command shows as a
        // wrong list instead of a hanging test.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (commandsRun().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return commandsRun();
    }

    // Greets and waits for the acknowledgement, so the server has admitted it.
    std::unique_ptr<TestClient> admitted(const std::string& greeting, int receiveBuffer = 0)
    {
        auto client = std::make_unique<TestClient>(server->port(), receiveBuffer);
        // This command 9 is recorded too. That is why lists expected after admitted() begin with 9
        // and counts are one higher than what the test itself sends.
        client->send(greeting + "{\"cmd\":9}\n");
        EXPECT_EQ(client->code(), notifyCommandAck);
        return client;
    }
};

// Keeps only text that ends in a line break: "a\nb" gives just "a", so an unfinished last line is
// not counted.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0, end = 0;
    while ((end = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST_F(SocketTest, IndependentClientSpeaksTheWireProtocol)
{
    EXPECT_EQ(VTSettings::getSetting("winCoreListPort"), std::to_string(server->port()));
    const auto script = std::filesystem::path(KYV_TESTS_DIR) / "core" / "server" / "command_client.py";
    const std::string core = kyv::platform::LoopbackSocket::localHost() + " " + std::to_string(server->port());
    // The single quotes keep the shell from touching the JSON quotes and the backslashes, so the
    // script gets each step as one argument. The second command is sent in two halves 200 ms apart
    // and must still be read as one.
    const std::string out = commandOutput("/usr/bin/python3 " + script.string() + " " + core +
                                          " greet:G 'send:{\"cmd\":0,\"version\":\"5.6.19\"}\\n' read:400" +
                                          " 'send:{\"cmd\":' pause:200 'send:14}\\n' read:400" +
                                          " 'send:hello\\n{\"cmd\":1}\\n' read:400");
    const auto frames = lines(out);
    // Four lines are sent but three frames return. The line that is not JSON brings an error, and
    // command 1 behind it in the same send is neither acknowledged nor run.
    ASSERT_EQ(frames.size(), 3u) << out;
    EXPECT_EQ(codeOf(frames[0]), notifyCommandAck);
    EXPECT_NE(frames[0].find("\"cmd\": 0"), std::string::npos) << frames[0];
    EXPECT_EQ(codeOf(frames[1]), notifyCommandAck);
    EXPECT_NE(frames[1].find("\"cmd\": 14"), std::string::npos) << frames[1];
    EXPECT_EQ(codeOf(frames[2]), notifyCommandError);
    EXPECT_EQ(commandsRunOnce(2), (std::vector<int>{0, 14}));
}

TEST_F(SocketTest, NewestGuiClientGetsGuiOnlyNotificationsAndEveryoneGetsZeroAndSix)
{
    auto first = admitted("G");
    auto second = admitted("G");
    // Acknowledgements go to the newest front end, not to the service client.
    auto service = std::make_unique<TestClient>(server->port());
    // The hex escape ends at the brace, which is no hex digit, so exactly one greeting byte goes
    // out before the command.
    service->send("\xB8{\"cmd\":9}\n");
    // Taking this acknowledgement also shows that the service client has been admitted, and clears
    // the second client's queue for the checks below.
    EXPECT_EQ(second->code(), notifyCommandAck);

    notify(notifyStartPaused, 1, nullptr);
    EXPECT_EQ(second->code(), notifyStartPaused);
    // Silence can only be shown by waiting, so these two checks use a short time-out to keep the
    // test quick.
    EXPECT_EQ(first->code(200ms), -1);
    EXPECT_EQ(service->code(200ms), -1);

    notify(notifyStateChanged, 2, nullptr);
    notify(notifyVerifyFailed, 1, nullptr);
    for (TestClient* client : {first.get(), second.get(), service.get()}) {
        EXPECT_EQ(client->code(), notifyStateChanged);
        EXPECT_EQ(client->code(), notifyVerifyFailed);
    }
}

TEST_F(SocketTest, ClientWithoutGreetingKeepsItsByteAndTurnsBroadcastOn)
{
    auto gui = admitted("G");
    TestClient older(server->port());
    older.send("{\"cmd\":5,\"pause\":1}\n");
    EXPECT_EQ(older.code(), notifyCommandAck);   // the '{' was not eaten
    EXPECT_EQ(gui->code(), notifyCommandAck);    // broadcasting now
    // The previous test shows such a record reaching only the newest front end. Here both clients
    // get it, because the client without a greeting has switched broadcasting on.
    EXPECT_TRUE(server->sendToGui(buildNotification(notifyHomeData, 0, 0, 0, "{}")));
    EXPECT_EQ(gui->code(), notifyHomeData);
    EXPECT_EQ(older.code(), notifyHomeData);
}

TEST_F(SocketTest, GuiClientThatLeavesIsRemoved)
{
    auto gui = admitted("G");
    EXPECT_TRUE(server->sendToGui("{}"));
    gui->close();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // The kernel may still accept a send or two after the peer has closed, so the first call need
    // not fail. The loop repeats until the server notices, for two seconds at most.
    while (server->sendToGui("{}") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(server->sendToGui("{}"));
    EXPECT_FALSE(server->sendToAll("{}"));
}

TEST_F(SocketTest, BlockLargerThanOneReceiveLosesNoCommand)
{
    auto gui = admitted("G");
    std::string block;
    const int count = 200;
    // Each line is 99 bytes: 16 before the padding, 80 of padding and 3 after it. The block is
    // therefore 19800 bytes, and the assertion below makes sure that this exceeds one receive.
    for (int i = 0; i < count; ++i)
        block += "{\"cmd\":0,\"pad\":\"" + std::string(80, 'x') + "\"}\n";
    ASSERT_GT(block.size(), VTSocket::kReceiveSize);
    gui->send(block);
    int acks = 0;
    while (acks < count && gui->code() == notifyCommandAck)
        ++acks;
    EXPECT_EQ(acks, count);
    EXPECT_EQ(commandsRunOnce(count + 1).size(), size_t(count + 1));
    // One acknowledgement for each command and no more: a line read twice at a receive boundary
    // would leave an extra frame here.
    EXPECT_EQ(gui->code(100ms), -1);
}

TEST_F(SocketTest, CommandCutAcrossReadsIsJoinedAndAnOverlongLineDroppedWhole)
{
    auto gui = admitted("G");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Two full receives end just before the PIN: a piece read on its own
    // would begin with it.
    std::string command = "{\"cmd\":8,\"deviceName\":\"";
    const std::string tail = "\",\"pin\":\"";
    // The padding is whatever is missing to make the text before the PIN exactly two receives
    // long, so the third receive would begin with "PIN-9".
    command += std::string(2 * VTSocket::kReceiveSize - command.size() - tail.size(), 'd') + tail;
    command += "PIN-9\",\"deployKey\":\"DEP-9\"}\n";
    gui->send(command);
    EXPECT_EQ(gui->code(), notifyCommandAck);

    // Longer than any command may be: dropped up to its line break, then
    // the next line is read again.
    gui->send("{\"cmd\":2,\"pin\":\"" + std::string(CommandLines::kMaxLine, 'p'));
    gui->send(std::string(VTSocket::kReceiveSize, 'q') + "\n{\"cmd\":1}\n");
    EXPECT_EQ(gui->code(), notifyCommandError);
    EXPECT_EQ(gui->code(), notifyCommandAck);
    // Command 2 is missing because its line was dropped whole, while 1, sent right behind the line
    // break, was run.
    EXPECT_EQ(commandsRunOnce(3), (std::vector<int>{9, 8, 1}));
    std::fflush(nullptr);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // Neither the secrets of a joined command nor pieces of a dropped line may reach the log. The
    // dropped line leaves only the message with the limit.
    EXPECT_EQ(log.find("PIN-9"), std::string::npos) << log;
    EXPECT_EQ(log.find("DEP-9"), std::string::npos) << log;
    EXPECT_EQ(log.find("JSON buffer"), std::string::npos) << log;
    EXPECT_EQ(log.find("qqqq"), std::string::npos) << log;
    EXPECT_NE(log.find("SOCKET: Dropped a command line longer than 262144 bytes"), std::string::npos) << log;
}

TEST_F(SocketTest, WhatAClientsCommandsLogIsBoundedEachMinute)
{
    std::atomic<int64_t> seconds{0};
    // The clock is static and is taken up when a server is built. It is set just before the
    // construction and cleared right after, so no later server reads this test's local variable.
    VTSocket::setLogClock([&] { return ClientLogBudget::Clock::time_point(std::chrono::seconds(seconds.load())); });
    VTSettings::saveSetting("winStartPort", std::to_string(spreadPort()));
    VTSocket budgeted([this](const char* block, const CommandSender& sender) { reader.processBlock(block, sender); });
    VTSocket::setLogClock({});
    // Acknowledgements go out through live, so without this they would be sent by the fixture's
    // server, where the flooding client is not connected.
    live = &budgeted;

    auto flood = std::make_unique<TestClient>(budgeted.port());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    flood->send("G");
    // Each command logs its block and its version.
    const int commands = int(ClientLogBudget::kLines);
    const auto send = [&](const std::string& version) {
        std::string block;
        for (int i = 0; i < commands; ++i)
            block += "{\"cmd\":9,\"version\":\"" + version + std::to_string(i) + "\"}\n";
        flood->send(block);
        // The assertion leaves only this lambda, not the test, which then goes on with its next
        // step.
        for (int i = 0; i < commands; ++i)
            ASSERT_EQ(flood->code(), notifyCommandAck) << i;
    };
    send("first");
    // Moves the test's clock into the next minute without waiting. The budget starts afresh, so
    // the "after" version must be logged, and the round that follows uses the budget up again.
    seconds = 60;
    flood->send("{\"cmd\":9,\"version\":\"after\"}\n");
    EXPECT_EQ(flood->code(), notifyCommandAck);
    // Gone again with lines left out: one more line tells how many.
    send("again");
    live = server.get();
    // The socket's end writes what was left out of its clients' lines.
    budgeted.cleanup();
    std::fflush(nullptr);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        // Starts each search one character after the last hit, so every occurrence is counted.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    // Two minutes with one budget each allow at most this many lines, although over twice the
    // budget in commands was sent.
    EXPECT_LE(count("SOCKET: Version from gui is "), 2 * ClientLogBudget::kLines);
    EXPECT_NE(log.find("SOCKET: Version from gui is after"), std::string::npos) << "a new minute, a new budget";
    // One summary for the first minute, written once the second begins, and one for the second,
    // written by cleanup.
    EXPECT_EQ(count("SOCKET: suppressed "), 2u) << log.substr(0, 4000);
    // The client lives in the test program itself, so the process named in the summary is this
    // one.
    EXPECT_NE(log.find(" lines from client process " + std::to_string(::getpid()) + " ("), std::string::npos);
}

TEST_F(SocketTest, ThrowingDispatcherDoesNotEndTheCommandThread)
{
    auto gui = admitted("G");
    gui->send("{\"cmd\":17}\n");
    // The acknowledgement leaves before the handler throws, so it does not show that the thread
    // survived. The answer to the next command does.
    EXPECT_EQ(gui->code(), notifyCommandAck);
    gui->send("{\"cmd\":1}\n");
    EXPECT_EQ(gui->code(), notifyCommandAck);
    EXPECT_EQ(commandsRunOnce(2), (std::vector<int>{9, 1}));
}

TEST_F(SocketTest, ClientThatNeverReadsIsDroppedAfterTheRetryBudget)
{
    // The small receive buffer and the 16 MiB message make sure the connection fills up while
    // nobody reads, so the server cannot finish its send.
    auto stuck = admitted("G", 4096);
    const std::string huge(16 * 1024 * 1024, 'x');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server->sendToAll(huge));
    // Shows that the server kept trying for two seconds before it gave up, and did not drop the
    // client at the first full buffer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(server->sendToAll("{}"));
    EXPECT_FALSE(server->sendToGui("{}"));
    // What was sent before the drop is still queued and has to be read before the end of the
    // stream is seen. It holds no zero byte, so no frame comes of it.
    EXPECT_TRUE(stuck->closedByPeer(3s));
}

TEST_F(SocketTest, SilentClientHoldsUpNobody)
{
    TestClient silent(server->port());
    ASSERT_TRUE(silent.connected());
    // Gives the server time to take up the silent connection first, so that it would be in the way
    // if it could block.
    std::this_thread::sleep_for(100ms);
    auto gui = admitted("G");
    EXPECT_TRUE(server->sendToGui("{\"code\":25}"));
    EXPECT_EQ(gui->code(), 25);
    // It is served once it speaks.
    silent.send("G{\"cmd\":1}\n");
    EXPECT_EQ(silent.code(), notifyCommandAck);
}

TEST_F(SocketTest, ProcessesOfOrdinaryAccountsAreRefused)
{
    const int port = server->port();
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // The child leaves through _exit, so the test framework's exit code does not run a second
        // time.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopbackAddress(port);
        // Connecting works even for a refused account, because the server can judge a client only
        // after the connection exists. The refusal shows as an end of stream or a reset below.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(4);
        const char command[] = "G{\"cmd\":12}\n";
        ::send(fd, command, sizeof command - 1, MSG_NOSIGNAL);
        // Limits the wait, so a server that neither answers nor closes gives exit code 2 instead
        // of a hanging child. Code 1 means that it answered.
        timeval wait{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : n > 0 ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(commandsRun().empty());
}

// A look at the holders stands for the bytes queued before it began, never
// for a block sent after them: a connection handed to a process of an
// ordinary account is refused from its next block on.
TEST_F(SocketTest, ABlockSentAfterTheHoldersChangedIsLookedAtAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    TestClient client(server->port());
    ASSERT_TRUE(client.connected());
    std::string first = "G{\"cmd\":9}\n";
    for (int i = 0; i < 10; ++i)
        first += "{\"cmd\":1}\n";
    client.send(first);
    // Eleven answers for one command 9 and ten commands 1. Reading them all shows that the first
    // block is finished and leaves no old acknowledgement for the child to mistake for its own.
    for (int i = 0; i < 11; ++i)
        ASSERT_EQ(client.code(), notifyCommandAck);

    // The pipe holds the child back until the parent has closed its copy of the connection, so the
    // child is the only holder when it sends.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::read(go[0], &byte, 1) != 1)
            ::_exit(3);
        client.send("{\"cmd\":5}\n");
        // Refused: the error comes back, never the acknowledgement.
        ::_exit(client.code(5s) == notifyCommandError ? 0 : 1);
    }
    ::close(go[0]);
    // Closes only the parent's copy; the connection lives on in the child. It must come before the
    // write that releases the child.
    client.close();
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<int> run = commandsRun();
    EXPECT_EQ(std::count(run.begin(), run.end(), 5), 0);
}

TEST_F(SocketTest, ClientsThatNeverGreetAreClosedAndMakeRoomForOthers)
{
    // The limit is static, so it is shortened for this one server and put back as soon as that
    // server is built.
    VTSocket::setGreetingLimit(300ms);
    VTSettings::saveSetting("winStartPort", std::to_string(spreadPort()));
    VTSocket shortLimit([this](const char* block, const CommandSender& sender) { reader.processBlock(block, sender); });
    VTSocket::setGreetingLimit(VTSocket::kGreetingLimit);
    live = &shortLimit;

    std::vector<std::unique_ptr<TestClient>> silent;
    // Eight more than the table holds, so the server also has to deal with connections that find
    // it full.
    for (size_t i = 0; i < VTSocket::kMaxClients + 8; ++i) {
        silent.push_back(std::make_unique<TestClient>(shortLimit.port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    // A full table of silent clients still lets a greeting one in.
    auto gui = std::make_unique<TestClient>(shortLimit.port());
    gui->send("G{\"cmd\":9}\n");
    EXPECT_EQ(gui->code(10s), notifyCommandAck);
    for (auto& client : silent)
        EXPECT_TRUE(client->closedByPeer(10s));
    // The greeted client stays.
    gui->send("{\"cmd\":1}\n");
    EXPECT_EQ(gui->code(10s), notifyCommandAck);
    // The second server ends with this test body, so live must stop pointing at it first.
    live = server.get();
}

TEST_F(SocketTest, StreamingClientCannotHoldOffAnother)
{
    auto gui = admitted("G");
    TestClient streamer(server->port());
    ASSERT_TRUE(streamer.connected());
    std::atomic<bool> streaming{true};
    std::thread junk([&] {
        // Greets and then sends bytes without any line break, so the server faces one endless line
        // that never becomes a command.
        streamer.send("\xB8");
        const std::string chunk(65536, 'j');
        while (streaming)
            streamer.send(chunk);
    });
    // The stream never ends while the test asks: a client it held off would
    // get no answer at all, so the limit only turns that into a failure.
    for (int i = 0; i < 20; ++i) {
        gui->send("{\"cmd\":1}\n");
        int code = gui->code(10s);
        // Skips only error frames. A time-out gives -1, which ends the loop and fails the check
        // below.
        while (code == notifyCommandError) // the streamer's refusals go to every client while broadcasting
            code = gui->code(10s);
        EXPECT_EQ(code, notifyCommandAck);
    }
    streaming = false;
    streamer.close();
    junk.join();
}

TEST_F(SocketTest, PeerLookupFollowsEveryProcessHoldingTheConnection)
{
    // The server end of a connection this process opens to itself.
    const auto [listener, port] = loopbackListener();
    ASSERT_GT(port, 0);
    TestClient client(port);
    // The accepted socket is the server's end. The lookup asks who holds the other end, which at
    // this point is the test program alone.
    const int accepted = ::accept(listener, nullptr, nullptr);
    kyv::platform::LoopbackPeer peer(accepted);
    const auto pidsOf = [](const std::vector<kyv::platform::PeerProcess>& holders) {
        std::vector<int> pids;
        for (const auto& holder : holders)
            pids.push_back(holder.pid);
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    auto holders = peer.holdersOfRemoteEnd();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, ::getpid());
    EXPECT_EQ(holders[0].administrator, ::geteuid() == 0);
    EXPECT_EQ(holders[0].image, kyv::platform::WinPath::toWindows(std::filesystem::read_symlink("/proc/self/exe")));

    // A child keeps the descriptor across fork, and passes it on to a child
    // of its own: every one holds the connection, found by the same lookup
    // that knew only the first holder.
    int ready[2];
    // The first pipe keeps the children alive until the parent has looked; the second brings the
    // grandchild's process number to the parent.
    int forked[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(forked), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[1]);
        ::close(forked[0]);
        const pid_t grandchild = ::fork();
        // 0 in the child and 1 in the grandchild, so that only the child waits for the other.
        const int self = grandchild == 0 ? 1 : 0;
        if (grandchild != 0) {
            const int pid = int(grandchild);
            ssize_t ignored = ::write(forked[1], &pid, sizeof pid);
            (void)ignored;
        }
        char byte = 0;
        // Nothing is ever written to this pipe. Both children have no copy of its write end, so
        // the read returns for both when the parent closes the last one.
        ssize_t ignored = ::read(ready[0], &byte, 1); // until the parent has looked
        (void)ignored;
        if (self == 0)
            ::waitpid(grandchild, nullptr, 0);
        ::_exit(0);
    }
    ::close(ready[0]);
    ::close(forked[1]);
    int grandchild = 0;
    // Besides the number, this read guarantees that the grandchild exists before the holders are
    // looked up.
    ASSERT_EQ(::read(forked[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    ::close(forked[0]);
    holders = peer.holdersOfRemoteEnd();
    std::vector<int> expected{::getpid(), int(child), grandchild};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pidsOf(holders), expected);

    // The first holder lets go: the two children still hold it.
    client.close();
    holders = peer.holdersOfRemoteEnd();
    expected = {int(child), grandchild};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pidsOf(holders), expected);

    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child waits for the grandchild before it exits, so once it has been collected no process
    // holds the connection.
    EXPECT_TRUE(peer.holdersOfRemoteEnd().empty());
    ::close(accepted);
    ::close(listener);
}

// An administrator passes with any program; others must run a file inside the program folder or
// below it, in any letter case. A folder whose name merely starts the same way, the bare folder
// and an empty record all fail.
TEST(VTSocketRules, TrustedPeers)
{
    using kyv::platform::PeerProcess;
    EXPECT_TRUE(VTSocket::isTrustedPeer(PeerProcess{10, "/usr/bin/python3", "Administrator", true}));
    EXPECT_TRUE(VTSocket::isTrustedPeer(PeerProcess{10, "C:\\Program Files\\KYV Connect\\kyvconnect.exe", "User", false}));
    EXPECT_TRUE(VTSocket::isTrustedPeer(PeerProcess{10, "c:\\program files\\kyv connect\\5.6.19\\kyvwatchdog.exe", "User", false}));
    EXPECT_FALSE(VTSocket::isTrustedPeer(PeerProcess{10, "C:\\Program Files\\KYV ConnectX\\evil.exe", "User", false}));
    EXPECT_FALSE(VTSocket::isTrustedPeer(PeerProcess{10, "C:\\Program Files\\KYV Connect\\", "User", false}));
    EXPECT_FALSE(VTSocket::isTrustedPeer(PeerProcess{10, "/tmp/evil", "User", false}));
    EXPECT_FALSE(VTSocket::isTrustedPeer(PeerProcess{0, "", "", false}));
}

// Trust needs every holder to pass, and privilege needs every holder to be an administrator, so
// the product beside the system is trusted but not privileged. No holders at all give neither,
// although "every" would hold for an empty list.
TEST(VTSocketRules, EveryHolderMustPass)
{
    using kyv::platform::PeerProcess;
    const PeerProcess system{1, "C:\\Windows\\System32\\x.exe", "LocalSystem", true};
    const PeerProcess product{2, "C:\\Program Files\\KYV Connect\\kyvconnect.exe", "User", false};
    const PeerProcess stranger{3, "C:\\usr\\bin\\python3.exe", "User", false};
    struct Case {
        std::vector<PeerProcess> holders;
        bool trusted, privileged;
        int named; // pid in the log text, 0: none
    };
    const Case cases[] = {
        {{system}, true, true, 0},
        {{product}, true, false, 2},
        {{product, system}, true, false, 2},
        {{product, stranger}, false, false, 3},
        {{stranger, system}, false, false, 3},
        {{}, false, false, 0},
    };
    for (const Case& c : cases) {
        const CommandSender::Rights sender = VTSocket::senderOf(c.holders);
        EXPECT_EQ(sender.trusted, c.trusted) << c.holders.size();
        EXPECT_EQ(sender.privileged, c.privileged) << c.holders.size();
        if (c.named) {
            // The space after the number keeps process 2 from matching a text about process 20.
            EXPECT_NE(sender.who.find("process " + std::to_string(c.named) + " "), std::string::npos) << sender.who;
        }
    }
}

TEST(VTSocketRules, PlacesOfOrdinaryAccountsAndAdministrators)
{
    using Seat = VTSocket::Seat;
    const auto at = [](int seconds) { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds)); };
    // n greeted clients of an account (empty: an administrator), then one silent one of silentOf.
    const auto table = [&](std::vector<std::pair<std::string, size_t>> accounts, std::optional<std::string> silentOf) {
        std::vector<Seat> seats;
        for (const auto& [account, count] : accounts)
            for (size_t i = 0; i < count; ++i)
                seats.push_back(Seat{int(seats.size()) + 10, true, account, at(int(seats.size()))});
        if (silentOf)
            seats.push_back(Seat{99, false, *silentOf, at(100)});
        return seats;
    };
    const size_t share = VTSocket::kMaxClients - VTSocket::kKeptForAdministrators;
    struct Case {
        const char* what;
        std::vector<Seat> seats;
        std::string account;
        int place;
    };
    // Six accounts with four clients each fill the 24 places open to ordinary accounts: a seventh
    // account is refused, while an administrator still finds a free place. When the whole table is
    // full, the silent client's descriptor is returned as the place to take.
    const Case cases[] = {
        {"empty table", {}, "User", VTSocket::kFreePlace},
        {"an account's share", table({{"User", VTSocket::kMaxPerAccount}}, std::nullopt), "User", VTSocket::kNoPlace},
        {"its silent ones count", table({{"User", VTSocket::kMaxPerAccount - 1}}, "User"), "User", VTSocket::kNoPlace},
        {"another account", table({{"User", VTSocket::kMaxPerAccount}}, std::nullopt), "Guest", VTSocket::kFreePlace},
        {"administrators beside an account's share", table({{"User", VTSocket::kMaxPerAccount}}, std::nullopt), "", VTSocket::kFreePlace},
        {"the accounts' share", table({{"A", 4}, {"B", 4}, {"C", 4}, {"D", 4}, {"E", 4}, {"F", 4}}, std::nullopt), "G",
         VTSocket::kNoPlace},
        {"kept for administrators", table({{"A", 4}, {"B", 4}, {"C", 4}, {"D", 4}, {"E", 4}, {"F", 4}}, std::nullopt), "",
         VTSocket::kFreePlace},
        {"a silent administrator's client is no room for an account",
         table({{"A", 4}, {"B", 4}, {"C", 4}, {"D", 4}, {"E", 4}, {"F", 4}}, std::string()), "G", VTSocket::kNoPlace},
        {"a full table", table({{"", VTSocket::kMaxClients}}, std::nullopt), "", VTSocket::kNoPlace},
        {"a silent client makes room", table({{"", VTSocket::kMaxClients - 1}}, "User"), "", 99},
    };
    // Fails the build if the limits change, because the rows with six accounts of four would then
    // no longer fill the share exactly.
    static_assert(6 * 4 == share);
    for (const Case& c : cases) {
        std::string refusal;
        EXPECT_EQ(VTSocket::placeFor(c.seats, c.account, refusal), c.place) << c.what;
        // The refusal text is filled in exactly when no place is given.
        EXPECT_EQ(refusal.empty(), c.place != VTSocket::kNoPlace) << c.what;
    }
}

// Leading digits count, so "7000x" gives 7000. Text without a number, zero, a negative number or
// one above 65535 falls back to 6633.
TEST(VTSocketRules, StartPortFromSetting)
{
    const std::pair<const char*, int> cases[] = {{"", 6633},    {"0", 6633},     {"abc", 6633},  {"7000", 7000},
                                                 {"7000x", 7000}, {"70000", 6633}, {"-5", 6633}, {"65535", 65535}};
    for (const auto& [text, port] : cases)
        EXPECT_EQ(VTSocket::startPort(text), port) << text;
}

TEST(VTSocketPorts, HuntSkipsAHeldPortAndCleanupUnpublishes)
{
    SimRootGuard root;
    const auto [held, heldPort] = loopbackListener();
    ASSERT_GT(heldPort, 0);
    // The search only goes upwards, so with the highest port held there would be nothing left to
    // find.
    if (heldPort == 65535)
        GTEST_SKIP() << "no port above the held one";
    VTSettings::saveSetting("winStartPort", std::to_string(heldPort));
    {
        testing::internal::CaptureStdout();
        VTSocket server([](const char*, const CommandSender&) {});
        std::fflush(stdout);
        const std::string log = testing::internal::GetCapturedStdout();
        // Only greater, not exactly one more, because other programs may hold the ports that
        // follow.
        EXPECT_GT(server.port(), heldPort);
        EXPECT_EQ(VTSettings::getSetting("winCoreListPort"), std::to_string(server.port()));
        EXPECT_NE(log.find("SOCKET: Unable to bind to port " + std::to_string(heldPort) + " trying next port"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("SOCKET: Able to bind and listen on port " + std::to_string(server.port())),
                  std::string::npos);
    }
    // The server was destroyed at the end of the block above, and that has to clear the published
    // port.
    EXPECT_EQ(VTSettings::getSetting("winCoreListPort"), "");
    ::close(held);
}

} // namespace
