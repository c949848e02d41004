/*
 * Runs the console application in-process against a loopback listener that accepts a connection
 * and reads from it but sends nothing back. The simulated root comes first, then the listener,
 * which puts its port into the machine settings, and the application last. The test passes when
 * exec returns through its own time limit.
 */
#include "consolevelto/ConsoleVeltoApp.h"

#include "platform/registry/AppSettings.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kyv::platform::AppSettings;

// A core that takes the connection and the command but never answers.
class SilentCore {
public:
    SilentCore()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        // The port was left at zero, so bind picked a free one; it has to be read back before it
        // can be published.
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        AppSettings(AppSettings::Scope::Machine).setValue("winCoreListPort", std::to_string(ntohs(address.sin_port)));
        m_thread = std::thread([this] { serve(); });
    }
    ~SilentCore()
    {
        // serve sees the flag within one 20 ms poll. The join comes before the close, so the
        // thread never polls a closed listener.
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

private:
    void serve()
    {
        int client = -1;
        while (!m_stop) {
            // Only one descriptor is watched: the listener until a client is accepted, then that
            // client alone.
            pollfd wait{client < 0 ? m_listener : client, POLLIN, 0};
            if (::poll(&wait, 1, 20) <= 0)
                continue;
            if (client < 0) {
                client = ::accept(m_listener, nullptr, nullptr);
                continue;
            }
            char buffer[4096];
            if (::recv(client, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        if (client >= 0)
            ::close(client);
    }

    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(ConsoleVeltoAppTest, DeployKeyWithoutAnAnswerEndsAfterItsLimit)
{
    SimRootGuard root;
    SilentCore core;
    int argc = 3;
    char program[] = "consolevelto";
    char command[] = "/deployKey";
    char key[] = "K-0a1b";
    char* argv[] = {program, command, key, nullptr};
    testing::internal::CaptureStderr();
    int code = 0;
    {
        ConsoleVeltoApp app(argc, argv, 1s);
        ASSERT_FALSE(app.isDone());
        ASSERT_FALSE(app.showedUsage());
        // With a limit of 1s this returns -1, and the message names the same number of seconds.
        code = app.exec();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, code);
    EXPECT_NE(std::string::npos, errors.find("No registration result from core within 1 seconds, quitting")) << errors;
    // The deploy key from the command line must not turn up in the error output.
    EXPECT_EQ(std::string::npos, errors.find("K-0a1b"));
}

} // namespace
