/*
 * Runs health check passes against small HTTP servers on loopback, and against a name that cannot
 * resolve, then checks the counters, flags and reconnects that follow. StatusServer answers from
 * its own thread while the pass runs in the test's thread. PassFixture owns the state that
 * HttpHealthChecks works on, so failures add up across separate checks() objects. One test runs in
 * a child process and reports through its exit code.
 */
#include "support/ConsoleLogCapture.h"
#include "support/DeathTestRoot.h"
#include "support/SimRootGuard.h"

#include "core/protection/DnsVerification.h"
#include "core/protection/HttpHealthChecks.h"
#include "corelib/VTCurl.h"
#include "corelib/VTProcess.h"
#include "platform/sim/StandinCommands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// A plain HTTP server on a loopback port of its own: every request gets the
// one status; it counts what it served.
class StatusServer {
public:
    explicit StatusServer(int status) : m_status(status)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port lets the kernel choose a free one, and getsockname then reads it back
        // for url(). Servers in one test therefore cannot collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback listener";
        m_port = ntohs(address.sin_port);
        // The thread starts last, once the listener and the port are set.
        m_thread = std::thread([this] { serve(); });
    }
    // The shutdown wakes the worker out of accept4, which then fails and ends the loop. The join
    // comes before the close, so the descriptor number cannot be reused while the thread still
    // holds it.
    ~StatusServer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/health"; }
    int requests() const { return m_requests; }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string request;
            char buffer[1024];
            // The request may arrive in several pieces, so reading goes on until the blank line
            // that ends the headers. An early end or a read error stops the reading, but the
            // connection is still counted and answered.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            // Counted before the reply is written, so a client that has its answer is already in
            // the count when the test reads it.
            ++m_requests;
            // The zero length and the close tell the client that the answer is complete and that
            // the next request needs a new connection.
            const std::string reply = "HTTP/1.1 " + std::to_string(m_status) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(client, reply.data(), reply.size());
            ::close(client);
        }
    }

    int m_status;
    int m_fd = -1;
    uint16_t m_port = 0;
    // Atomic because the server thread increments it while the test's thread reads it.
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

// The server's members and the effects of a pass.
struct PassFixture {
    // With the default limit of 1, a single failed pass already reaches the limit.
    explicit PassFixture(std::vector<HttpHealthCheck> entries, int32_t limit = 1) : list(std::move(entries)), failCount(limit) { }

    HttpHealthChecks checks()
    {
        HttpHealthChecks::Hooks hooks;
        hooks.check = [this](const std::string& url, int32_t timeout, int32_t expected, int32_t& result) {
            return curl.healthCheck(url, timeout, expected, result);
        };
        // This runs a real DnsVerification in phase 2, so the query reaches the command journal.
        // The zero trust and OpenVPN hooks stay unset; phase 2 has no use for their effects.
        hooks.verifyDns = [this] {
            ++dnsChecks;
            DnsVerification::Hooks dns;
            dns.run = [](const std::string& command) { return VTProcess::runCommand(command); };
            dns.expectedDns = [] { return std::string("10.0.0.1"); };
            dns.phase = [] { return 2; };
            DnsVerification(std::move(dns)).verify();
        };
        hooks.connected = [this] { return connected; };
        hooks.reconnect = [this] { ++reconnects; };
        hooks.disableSetting = [this] { return disable; };
        // The members are matched by position. Three integers and two flags of the same types
        // stand side by side, so a swapped pair would still compile and quietly mix up their
        // meaning.
        return HttpHealthChecks({mutex, list, timeoutSeconds, failCount, failures, fail, failDns}, std::move(hooks));
    }

    // Declared first, so the simulated root exists before the other members and is destroyed after
    // them.
    SimRootGuard root;
    VTCurl curl;
    std::mutex mutex;
    std::vector<HttpHealthCheck> list;
    std::atomic<int32_t> timeoutSeconds{5};
    std::atomic<int32_t> failCount;
    std::atomic<int32_t> failures{0};
    std::atomic<bool> fail{false};
    std::atomic<bool> failDns{false};
    bool connected = true;
    std::string disable;
    int dnsChecks = 0;
    int reconnects = 0;
};

TEST(HttpHealthChecksTest, AHealthyFirstEntryEndsThePass)
{
    StatusServer first(200);
    StatusServer second(204);
    PassFixture pass({{first.url(), 200}, {second.url(), 204}});
    // Left over from earlier failures: the one healthy answer must clear both the count and the
    // flag.
    pass.failures = 4;
    pass.fail = true;
    pass.checks().runPass();
    EXPECT_EQ(first.requests(), 1);
    EXPECT_EQ(second.requests(), 0);
    EXPECT_EQ(pass.failures, 0);
    EXPECT_FALSE(pass.fail);
}

TEST(HttpHealthChecksTest, FailedPassesCountUpToTheLimitThenReconnect)
{
    StatusServer moved(301);
    PassFixture pass({{moved.url(), 200}}, 3);
    ConsoleLogCapture log;
    // Each pass uses a new HttpHealthChecks, so the count of 2 can only have been kept in the
    // fixture.
    for (int i = 0; i < 2; ++i)
        pass.checks().runPass();
    EXPECT_EQ(pass.failures, 2);
    EXPECT_FALSE(pass.fail);
    EXPECT_EQ(pass.reconnects, 0);
    // The third failure brings the count from 2 to 3, which meets the limit of 3: the flag goes up
    // and one reconnect follows.
    pass.checks().runPass();
    EXPECT_TRUE(pass.fail);
    EXPECT_FALSE(pass.failDns);
    EXPECT_EQ(pass.reconnects, 1);
    EXPECT_EQ(moved.requests(), 3);
    EXPECT_TRUE(log.contains("HealthCheck Failed: Health check of " + moved.url() + " didn't give 200 gave: 0"));
    EXPECT_TRUE(log.contains("HealthCheck Failed: http Health Check count is now 3 which is >= 3 reconnecting."));
}

TEST(HttpHealthChecksTest, TheReconnectNeedsTheConnectedPhaseAndNoDisableSetting)
{
    StatusServer broken(500);
    const struct {
        bool connected;
        const char* disable;
        int reconnects;
    } cases[] = {{true, "1", 0}, {true, "true", 1}, {false, "", 0}, {true, "", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.disable) + (c.connected ? " connected" : " not connected"));
        PassFixture pass({{broken.url(), 200}});
        pass.connected = c.connected;
        pass.disable = c.disable;
        pass.checks().runPass();
        EXPECT_TRUE(pass.fail);
        EXPECT_EQ(pass.reconnects, c.reconnects);
    }
}

// The DNS settings check asks the system for its servers.
TEST(HttpHealthChecksTest, ANameThatDoesNotResolveVerifiesTheDnsSettingsAndRaisesTheDnsFlag)
{
    // The .invalid top-level domain is reserved and never resolves, so this test does not depend
    // on a network.
    PassFixture pass({{"http://health.kyv-connect.invalid/", 200}});
    HttpHealthChecks checks = pass.checks();
    ConsoleLogCapture log;
    checks.runPass();
    EXPECT_EQ(pass.dnsChecks, 1);
    EXPECT_TRUE(pass.failDns);
    // The limit here is 1, so a failure counted as an HTTP one would have raised this flag.
    EXPECT_FALSE(pass.fail);
    EXPECT_TRUE(log.contains("DNS is broken again, verifying settings"));
    const auto journal = kyv::platform::StandinCommands::journal("powershell");
    // Exactly one PowerShell run shows that the settings were queried once for the failed name,
    // not repeatedly.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].commandLine, "powershell.exe -NonInteractive Get-DnsClientServerAddress");
}

TEST(HttpHealthChecksTest, AnEmptyListOnlyWarns)
{
    PassFixture pass({});
    ConsoleLogCapture log;
    pass.checks().runPass();
    EXPECT_TRUE(log.contains("No http health checks configured, returning"));
    EXPECT_EQ(pass.failures, 0);
}

// After the client's clean-up no request is made, and a check that never
// ran counts as failed, not as healthy. In a child: the clean-up is for the
// whole process.
TEST(HttpHealthChecksTest, AClientThatIsNotReadyIsNoPass)
{
    DeathTestRoot root;
    // Assertions made in the child would not reach the parent, so the three conditions are folded
    // into the exit code. std::_Exit leaves without running destructors, and so without joining
    // the server thread.
    EXPECT_EXIT(
        {
            StatusServer healthy(200);
            PassFixture pass({{healthy.url(), 200}});
            VTCurl::globalCleanup();
            pass.checks().runPass();
            std::_Exit(pass.failures == 1 && pass.reconnects == 1 && healthy.requests() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
