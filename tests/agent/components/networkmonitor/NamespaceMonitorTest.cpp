#include <sched.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "MonitorFixture.h"
#include "agent/components/networkmonitor/DnsClient.h"
#include "agent/components/networkmonitor/NetPinger.h"
#include "support/KyvsimRun.h"

namespace monitortest {
namespace {

using Strings = std::vector<std::string>;

// A DNS responder on a loopback address at port 53: an A record for the
// names it knows, "name error" for the others; every question is counted.
class DnsResponder {
public:
    // The socket is bound before the thread starts, so a query sent right after construction waits
    // in the socket's buffer. A failed bind throws, for example when the address is in use or the
    // port is not permitted.
    DnsResponder(const std::string& address, std::set<std::string> names) : names_(std::move(names))
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error(std::string("DnsResponder: bind: ") + std::strerror(errno));
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("DnsResponder: pipe");
        thread_ = std::thread([this] { serve(); });
    }
    // Wakes the poll through the pipe and joins before closing what the thread uses.
    ~DnsResponder()
    {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(socket_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    // Names in order of arrival, unknown ones included, so a test can check both who was asked and
    // in what order.
    std::vector<std::string> questions()
    {
        std::lock_guard lock(mu_);
        return questions_;
    }

private:
    void serve()
    {
        for (;;) {
            pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            unsigned char packet[512];
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            ssize_t got = ::recvfrom(socket_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            // 17 bytes are the least a question can take: a 12-byte header, the zero label, and
            // two bytes each for type and class. A failed receive returns -1 and is dropped here
            // as well.
            if (got < 17) continue;
            // The question's name: length-prefixed labels from byte 12.
            std::string name;
            std::size_t at = 12;
            // For "probe.test" the index goes from 12 over the 5-letter label to 18 and over the
            // 4-letter one to 23, where the zero label stands; the question then ends at 28.
            while (at < static_cast<std::size_t>(got) && packet[at] != 0) {
                const std::size_t length = packet[at];
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char*>(packet) + at + 1, length);
                at += length + 1;
            }
            const std::size_t questionEnd = at + 5; // zero label, type, class
            if (questionEnd > static_cast<std::size_t>(got)) continue;
            bool known = false;
            {
                std::lock_guard lock(mu_);
                questions_.push_back(name);
                known = names_.count(name) > 0;
            }
            // Header and question are copied back, so the reply keeps the query's id, by which a
            // client matches the two. Whatever followed the question is left out.
            std::vector<unsigned char> reply(packet, packet + questionEnd);
            reply[2] = 0x81; // response, recursion desired
            reply[3] = known ? 0x80 : 0x83; // recursion available; name error when unknown
            // The answer count is a 16-bit number, high byte first: 1 for a known name, else 0.
            reply[6] = 0;
            reply[7] = known ? 1 : 0;
            // The authority and additional counts must be cleared, as the query may have announced
            // records that were not copied.
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (known) {
                // The same record goes out for each known name; the look-up test expects it to
                // read as 198.18.0.7.
                const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18, 0, 7};
                reply.insert(reply.end(), answer, answer + sizeof answer);
            }
            ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        }
    }

    int socket_ = -1;
    int wake_[2] = {-1, -1};
    std::set<std::string> names_;
    std::mutex mu_;
    std::vector<std::string> questions_;
    std::thread thread_;
};

// Reports each finished echo test of the real requester.
class ObservedPinger : public kyv::agent::networkmonitor::Pinger {
public:
    // Passes calls on to the real pinger unchanged; only the two 50 ms limits differ, which keep a
    // run without replies short.
    ObservedPinger()
    {
        auto ping = kyv::agent::nettools::Ping::NewPing();
        (void)ping->SetTimeout(50ms);
        (void)ping->SetWaitime(50ms);
        real_ = std::make_unique<kyv::agent::networkmonitor::NetPinger>(std::move(ping));
    }
    Echo EchoReq(const kyv::agent::ContextPtr& ctx, int count, bool stopOnSuccess) override
    {
        return real_->EchoReq(ctx, count, stopOnSuccess);
    }
    void SetTargetIP(const std::string& address) override { real_->SetTargetIP(address); }
    std::string TargetIP() const override { return real_->TargetIP(); }

private:
    std::unique_ptr<kyv::agent::networkmonitor::NetPinger> real_;
};

class NamespaceMonitorTest : public MonitorFixture {
protected:
    // Runs the body on a thread inside a fresh network namespace with
    // loopback up; the monitor's tasks, started from there, live in it too.
    // Empty when it could be made, else why not.
    static std::string inNamespace(const std::function<void()>& body)
    {
        std::string problem;
        // unshare moves only the calling thread, so a throwaway thread takes the change and the
        // rest of the test process stays where it was. The join before the return keeps the
        // captured references valid.
        std::thread thread([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                problem = std::string("cannot make a network namespace: ") + std::strerror(errno);
                return;
            }
            // A new namespace starts with loopback down, and nothing could reach 127.0.0.x in it.
            if (std::system("ip link set lo up") != 0) {
                problem = "cannot bring loopback up";
                return;
            }
            body();
        });
        thread.join();
        return problem;
    }

    void SetUp() override
    {
        MonitorFixture::SetUp();
        // One internal and two public names keep the order of questions easy to foretell. They
        // replace the base fixture's lists before any monitor starts.
        setSetting("networkProbeDomains", "probe.test,other.test");
        setSetting("networkProbeInternalDomains", "api.test");
        int status = -1;
        // The adapter exists in the simulator, not in the kernel; its DNS entry is the address at
        // which the tests bind their responder.
        runKyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--address", "198.18.44.2/24",
                   "--dns", "127.0.0.53"},
                  &status);
        ASSERT_EQ(status, 0);
    }
};

TEST_F(NamespaceMonitorTest, TheInterfacesDnsServerAndARealPingFillTheSnapshot)
{
    if (::geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets and port 53 need root";
    const std::string problem = inNamespace([this] {
        DnsResponder responder("127.0.0.53", {"probe.test"});
        ConnectTestServer connectTest;
        // The fixture's own server listens on the loopback of the outer namespace, out of reach
        // from here, so one is made inside. The setting must be written before start(), which is
        // when the address is read.
        setSetting("networkConnectTestUrl", connectTest.url());
        auto dns = std::make_shared<kyv::agent::networkmonitor::DnsClient>();
        start(dns, std::make_shared<ObservedPinger>());
        cycle();
        // The ping runs beside the cycles: its line is awaited, then a second cycle run before its
        // results are read.
        ASSERT_TRUE(log.waitFor("pingTest: stats", 1, 60s));
        cycle();
        auto state = snapshot();
        EXPECT_EQ(state.State, 2);
        EXPECT_TRUE(state.ExternalConnectivity);
        EXPECT_FALSE(state.InternalConnectivity) << "the responder does not know the back end";
        EXPECT_EQ(state.LastSuccessfulDNSDomain, "probe.test");
        EXPECT_EQ(state.LastPingPacketLoss, 0);
        EXPECT_GT(state.LastPingRTT, 0ns);
        EXPECT_EQ(state.LastPingSuccess, at(10s));
        // The first cycle asks api.test, which fails, then probe.test, which answers. The second
        // asks api.test again, the only internal name, goes on with other.test, which fails, and
        // wraps round to probe.test.
        EXPECT_EQ(responder.questions(), (Strings{"api.test", "probe.test", "api.test", "other.test", "probe.test"}));

        // Echo replies switched off in the namespace: all lost, the last success stays.
        std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1\n";
        // 121 s is past the interval between pings, so this cycle starts the second one. The
        // temporary stream above was flushed and closed at the end of its statement, so the switch
        // is already set.
        cycle(121s);
        ASSERT_TRUE(log.waitFor("pingTest: stats", 2, 60s));
        cycle();
        state = snapshot();
        EXPECT_EQ(state.LastPingPacketLoss, 100);
        EXPECT_EQ(state.LastPingRTT, 0ns);
        EXPECT_EQ(state.LastPingSuccess, at(10s));
        // Stops the monitor while the responder and the connect-test server, both local to this
        // body, still exist.
        stop();
    });
    // The skip is made here, in the test's own function; the helper only hands back the reason.
    if (!problem.empty()) GTEST_SKIP() << problem;
}

TEST_F(NamespaceMonitorTest, ProbingOffSendsNoQuery)
{
    if (::geteuid() != 0) GTEST_SKIP() << "port 53 needs root";
    // Set before start(), so the monitor finds probing off from the beginning.
    setSetting("activeProbing", "0");
    const std::string problem = inNamespace([this] {
        DnsResponder responder("127.0.0.53", {"probe.test"});
        start(std::make_shared<kyv::agent::networkmonitor::DnsClient>(), std::make_shared<ObservedPinger>());
        cycle();
        cycle();
        // The responder is up and would have recorded a question, so an empty list shows that none
        // reached it in two cycles.
        EXPECT_TRUE(responder.questions().empty());
        EXPECT_EQ(snapshot(), kyv::agent::typedefs::NetworkState{});
        stop();
    });
    if (!problem.empty()) GTEST_SKIP() << problem;
}

TEST_F(NamespaceMonitorTest, OnlyTheInterfacesServersAreAsked)
{
    if (::geteuid() != 0) GTEST_SKIP() << "port 53 needs root";
    const std::string problem = inNamespace([] {
        // Both responders know the name, so the answer alone would not show which was used; the
        // empty question list of the second one does.
        DnsResponder responder("127.0.0.53", {"probe.test"});
        DnsResponder other("127.0.0.54", {"probe.test"});
        kyv::agent::networkmonitor::DnsClient dns(500ms);
        auto answer = dns.LookupHost(kyv::agent::Context::background(), "probe.test");
        ASSERT_FALSE(answer.err) << answer.err.text();
        EXPECT_EQ(answer.value, Strings{"198.18.0.7"});
        EXPECT_TRUE(other.questions().empty());
        auto missing = dns.LookupHost(kyv::agent::Context::background(), "other.test");
        EXPECT_TRUE(missing.err);
        // An interface server outside loopback and the namespaces is never asked.
        kyv::agent::networkmonitor::DnsClient outside(500ms, [] {
            // The server list is passed in here in place of the adapter's, and its one entry is
            // not usable.
            return kyv::agent::Result<std::vector<std::string>>{{"8.8.8.8"}, {}};
        });
        auto refused = outside.LookupHost(kyv::agent::Context::background(), "probe.test");
        // The text matters: it tells an outright refusal from a query that was sent and ran into
        // the 500 ms limit.
        ASSERT_TRUE(refused.err);
        EXPECT_NE(refused.err.text().find("no reachable DNS server"), std::string::npos) << refused.err.text();
    });
    if (!problem.empty()) GTEST_SKIP() << problem;
}

} // namespace
} // namespace monitortest
