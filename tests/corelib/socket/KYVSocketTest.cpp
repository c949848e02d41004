#include "corelib/KYVSocket.h"

#include "platform/sim/MachineFacts.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that plays the core: accepts, reads what the
// client sends and writes scripted bytes.
class ScriptedListener {
public:
    ScriptedListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 4);
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~ScriptedListener()
    {
        for (int fd : m_accepted)
            ::close(fd);
        ::close(m_fd);
    }
    int port() const { return m_port; }

    // The next connection; -1 when none comes within the limit.
    int accept(std::chrono::milliseconds limit = 5s)
    {
        pollfd wait{m_fd, POLLIN, 0};
        if (::poll(&wait, 1, int(limit.count())) <= 0)
            return -1;
        const int fd = ::accept(m_fd, nullptr, nullptr);
        m_accepted.push_back(fd);
        return fd;
    }
    // Reads until `count` bytes came or the limit passed.
    static std::string read(int fd, size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - data.size()), 0);
            if (got <= 0)
                break;
            data.append(buffer, size_t(got));
        }
        return data;
    }
    // True when nothing more arrives within the time.
    static bool quiet(int fd, std::chrono::milliseconds time)
    {
        pollfd wait{fd, POLLIN, 0};
        return ::poll(&wait, 1, int(time.count())) == 0;
    }
    static void write(int fd, const std::string& data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_accepted;
};

// What the notification thread handed on.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;

    static void callback(void* user, const char* text)
    {
        auto* self = static_cast<Received*>(user);
        std::lock_guard lock(self->mutex);
        self->texts.emplace_back(text);
        self->changed.notify_all();
    }
    bool waitForCount(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return texts.size() >= count; });
    }
};

const std::string kStatus = std::string("\xB8") + "{ \"cmd\": 0, \"state\": 0 }\n";

int count(const std::string& text, const std::string& needle)
{
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

class KYVSocketTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        m_socket.finalize();
        m_socket.join();
    }
    SimRootGuard m_root;
    KYVSocket m_socket;
};

TEST_F(KYVSocketTest, CommandTextIsJsonCsSpacedForm)
{
    EXPECT_EQ("{ \"cmd\": 11, \"state\": 1 }", KYVSocket::commandText(11, 1));
}

TEST_F(KYVSocketTest, NoPortMeansNoConnection)
{
    EXPECT_FALSE(m_socket.ensureConnected());
}

TEST_F(KYVSocketTest, NewConnectionGreetsAndAsksForTheStatusOnce)
{
    ScriptedListener core;
    m_socket.setPort(core.port());
    ASSERT_TRUE(m_socket.ensureConnected());
    const int peer = core.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(kStatus, ScriptedListener::read(peer, kStatus.size()));
    // Already connected: nothing more goes out.
    EXPECT_TRUE(m_socket.ensureConnected());
    EXPECT_TRUE(ScriptedListener::quiet(peer, 100ms));

    // A new port closes the connection; the next one greets again.
    ScriptedListener moved;
    m_socket.setPort(moved.port());
    ASSERT_TRUE(m_socket.ensureConnected());
    const int second = moved.accept();
    ASSERT_GE(second, 0);
    EXPECT_EQ(kStatus, ScriptedListener::read(second, kStatus.size()));
    EXPECT_EQ("", ScriptedListener::read(peer, 1, 1s)) << "the old connection is closed";
}

TEST_F(KYVSocketTest, ReconnectInsideSendTextSendsOnlyTheGreeting)
{
    ScriptedListener core;
    m_socket.setPort(core.port());
    m_socket.sendCommand(11, 1, false);
    const int peer = core.accept();
    ASSERT_GE(peer, 0);
    const std::string expected = std::string("\xB8") + "{ \"cmd\": 11, \"state\": 1 }\n";
    EXPECT_EQ(expected, ScriptedListener::read(peer, expected.size()));
    EXPECT_TRUE(ScriptedListener::quiet(peer, 100ms));
}

TEST_F(KYVSocketTest, SendWithoutRetryToNobodyReturnsAtOnce)
{
    int port = 0;
    {
        ScriptedListener gone;
        port = gone.port();
    }
    m_socket.setPort(port);
    const auto before = std::chrono::steady_clock::now();
    m_socket.sendCommand(11, 1, false);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(m_socket.ensureConnected());
}

TEST_F(KYVSocketTest, EveryRecordReachesTheCallbackOnceAndWhole)
{
    Received received;
    ASSERT_EQ(0, m_socket.start(&received, Received::callback));
    ScriptedListener core;
    m_socket.setPort(core.port());
    ASSERT_TRUE(m_socket.ensureConnected());
    const int peer = core.accept();
    ASSERT_GE(peer, 0);
    ScriptedListener::read(peer, kStatus.size());

    const std::string first = "{\"code\":0,\"state\":2}\n";
    const std::string second = "{\"code\":6,\"state\":1}\n";
    const std::string third = "{\"code\":0,\"state\":6,\"phase\":1}\n";
    ScriptedListener::write(peer, first + '\0' + second + '\0');
    ASSERT_TRUE(received.waitForCount(2));
    // The start of the third record comes behind a whole one, so the thread
    // has read it by the time that one is delivered; the rest follows.
    ScriptedListener::write(peer, first + '\0' + third.substr(0, 10));
    ASSERT_TRUE(received.waitForCount(3));
    ScriptedListener::write(peer, third.substr(10) + '\0');
    ASSERT_TRUE(received.waitForCount(4));
    m_socket.finalize();
    m_socket.join();
    std::lock_guard lock(received.mutex);
    EXPECT_EQ((std::vector<std::string>{first, second, first, third}), received.texts);
}

// The poll another thread of this process sits in, other than the caller's:
// its entry count and time limit ("-1" for none), as soon as one is seen;
// "a sleep" for a thread that sleeps instead.
std::string otherThreadsPoll()
{
    const std::string own = std::to_string(::syscall(SYS_gettid));
    for (;;) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == own)
                continue;
            std::ifstream in(task.path() / "syscall");
            std::string number, fds, count, timeout;
            if (!(in >> number >> fds >> count >> timeout))
                continue;
            if (number == std::to_string(SYS_nanosleep) || number == std::to_string(SYS_clock_nanosleep))
                return "a sleep";
            if (number != std::to_string(SYS_poll))
                continue;
            return count + " " + (timeout == "0xffffffff" || timeout == "0xffffffffffffffff" ? "-1" : timeout);
        }
        std::this_thread::yield();
    }
}

// Idle and connected, the notification thread sleeps on its connection and
// its wake-ups with no time limit; a record still reaches the callback, and
// finalize ends the thread at once.
TEST_F(KYVSocketTest, TheIdleNotificationThreadSleepsWithoutALimitAndStillStops)
{
    Received received;
    ASSERT_EQ(0, m_socket.start(&received, Received::callback));
    // Not connected yet: it waits for the connection, not in steps.
    EXPECT_EQ(otherThreadsPoll(), "0x1 -1");
    ScriptedListener core;
    m_socket.setPort(core.port());
    ASSERT_TRUE(m_socket.ensureConnected());
    const int peer = core.accept();
    ASSERT_GE(peer, 0);
    ScriptedListener::read(peer, kStatus.size());
    // Then the connection and the wake-ups, once the thread has looked again.
    std::string polled;
    while ((polled = otherThreadsPoll()) == "0x1 -1")
        std::this_thread::yield();
    EXPECT_EQ(polled, "0x2 -1");
    const std::string record = "{\"code\":0,\"state\":2}\n";
    ScriptedListener::write(peer, record + '\0');
    ASSERT_TRUE(received.waitForCount(1));
    m_socket.finalize();
    m_socket.join();
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(std::vector<std::string>{record}, received.texts);
}

TEST_F(KYVSocketTest, ListenerOfAnOrdinaryAccountOutsideTheProductIsRefused)
{
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An ordinary account's program that took the core's old port.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ScriptedListener squatter;
        const int port = squatter.port();
        if (::write(ready[1], &port, sizeof port) != sizeof port)
            ::_exit(4);
        for (;;)
            squatter.accept(10s);
    }
    ::close(ready[1]);
    int port = 0;
    const bool gotPort = ::read(ready[0], &port, sizeof port) == sizeof port;
    ::close(ready[0]);
    // The owner's tick tries again and again while the port stays taken: the
    // refusal is logged once, and again only after the long interval.
    const auto tries = [&](int count) {
        testing::internal::CaptureStderr();
        bool connected = false;
        for (int i = 0; i < count && gotPort; ++i)
            connected = m_socket.ensureConnected() || connected;
        EXPECT_FALSE(connected);
        return testing::internal::GetCapturedStderr();
    };
    m_socket.setPort(port);
    const std::string first = tries(5);
    ASSERT_TRUE(kyv::platform::MachineFacts::set("clock_offset", std::to_string(KYVSocket::kRefusalLogSeconds / 2)));
    const std::string early = tries(3);
    ASSERT_TRUE(kyv::platform::MachineFacts::set("clock_offset", std::to_string(KYVSocket::kRefusalLogSeconds + 60)));
    const std::string late = tries(3);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(gotPort);
    const std::string refusal = "SOCKET: refusing the listener on port " + std::to_string(port) + " (process ";
    EXPECT_EQ(1, count(first, refusal)) << first;
    EXPECT_EQ(0, count(early, refusal)) << early;
    EXPECT_EQ(1, count(late, refusal)) << late;
}

} // namespace
