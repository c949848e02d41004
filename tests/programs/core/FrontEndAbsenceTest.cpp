// The core without a desktop program: its notifications have nowhere to go,
// and the log says so once for each such stretch.
#include "CoreClient.h"
#include "CoreRun.h"

#include "corelib/VTSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr const char* kFailedLine = "notifyGUI: send notification failed";
constexpr const char* kClosedLine = "SOCKET: Command proc socket has shutdown";

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

size_t inCoreLog(const char* line)
{
    return occurrences(CoreRun::coreLog(), line);
}

class FrontEndAbsenceTest : public testing::Test {
protected:
    void SetUp() override
    {
        VTSettings::saveSetting("UDID", "0f0e0d0c-aaaa-4bbb-8ccc-1234567890ab");
        m_process = m_core.start();
        m_port = CoreRun::waitForPort();
        ASSERT_NE(m_port, 0);
    }

    void TearDown() override
    {
        CoreRun::interrupt(m_process);
        CoreRun::waitForExit(m_process);
    }

    // A status ask from the service client: its acknowledgement is for the
    // front end alone, the state that answers it for every client.
    void askStatus(CoreClient& service)
    {
        const size_t before = service.count();
        service.send("{\"cmd\":0}\n");
        ASSERT_GE(service.waitFor(CoreClient::code(0), before), 0);
    }

    CoreRun m_core;
    kyv::platform::Process m_process;
    int m_port = 0;
};

} // namespace

TEST_F(FrontEndAbsenceTest, TheFailedNotificationIsLoggedOnceForEachStretchWithoutAFrontEnd)
{
    CoreClient service(m_port, char(0xB8));
    ASSERT_TRUE(service.connected());
    for (int ask = 0; ask < 5; ++ask)
        askStatus(service);
    EXPECT_EQ(inCoreLog(kFailedLine), 1u);

    // A front end takes the notifications for a while, then goes.
    const size_t closed = inCoreLog(kClosedLine);
    {
        CoreClient gui(m_port);
        ASSERT_TRUE(gui.connected());
        gui.send("{\"cmd\":0}\n");
        ASSERT_GE(gui.waitFor([](json_object* message) {
            return CoreClient::intOf(message, "code") == 4 && CoreClient::intOf(message, "cmd") == 0;
        }),
                  0);
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (inCoreLog(kClosedLine) == closed && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(inCoreLog(kClosedLine), closed);

    for (int ask = 0; ask < 3; ++ask)
        askStatus(service);
    EXPECT_EQ(inCoreLog(kFailedLine), 2u);
}
