/*
 * Test doubles and a fixture that run the network monitor without outside network or real waiting.
 * A loopback HTTP server plays the connect-test site, a fake resolver and a fake pinger answer as
 * scripted and record what they were asked, and the fixture supplies the clock, the ticker and the
 * pauses. A test writes its settings, calls start(), moves on with cycle() and reads the result
 * with snapshot(), which asks over the bus. The doubles are used from the monitor's threads and
 * the test's at once, so their shared state is under mutexes.
 */
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/components/networkmonitor/NetworkMonitor.h"
#include "agent/messenger/dispatcher/MessageDispatcher.h"
#include "platform/registry/Registry.h"
#include "support/AgentLogCapture.h"
#include "support/ManualTicker.h"
#include "support/SimRootGuard.h"

namespace monitortest {

using namespace std::chrono_literals;
using kyv::agent::networkmonitor::NetworkMonitor;
using Clock = std::chrono::system_clock;

// A plain HTTP server on 127.0.0.1 that answers every request with the
// status and body of the moment; "/redirect" sends a 302 to "/connecttest.txt".
class ConnectTestServer {
public:
    ConnectTestServer()
    {
        // The port stays 0 in the bind, so the system picks a free one and getsockname reads it
        // back for url(). Listening starts before the thread does, so a client that connects at
        // once waits in the backlog instead of being refused.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("ConnectTestServer: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("ConnectTestServer: pipe");
        thread_ = std::thread([this] { serve(); });
    }
    // The byte in the pipe ends the poll in serve(). The join must come before the closes, or the
    // thread could still be polling descriptors that are gone.
    ~ConnectTestServer()
    {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    std::string url(const std::string& path = "/connecttest.txt") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Applies from the next request that serve() answers; status and body change together under
    // the lock, so no reply mixes old and new.
    void answer(int status, std::string body)
    {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    int requests() const
    {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Serves one connection at a time on the server's own thread, with one request and one reply
    // for each, until the wake pipe becomes readable.
    void serve()
    {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // Looked at before the listener, so shutdown wins over a client that is still waiting.
            if (fds[1].revents) return;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[2048];
            // Reads to the blank line that ends the headers; the headers may arrive in several
            // pieces. A client that closes early ends the loop too, and what it sent is still
            // counted as a request.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string reply;
            {
                std::lock_guard lock(mu_);
                // A followed redirect counts as two requests, one for each address.
                ++requests_;
                // rfind from position 0 is a prefix test, and the blank after the path keeps
                // longer paths such as "/redirected" out. The target then gets the status and body
                // of the moment like any other path.
                if (request.rfind("GET /redirect ", 0) == 0) {
                    reply = "HTTP/1.1 302 Found\r\nLocation: /connecttest.txt\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                } else {
                    reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_;
                }
            }
            (void)!::write(client, reply.data(), reply.size());
            ::close(client);
        }
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mu_;
    int status_ = 200;
    std::string body_ = "Microsoft Connect Test";
    int requests_ = 0;
    std::thread thread_;
};

// Names that resolve or fail as the test says; every query is recorded.
class FakeResolver : public kyv::agent::networkmonitor::LookUphoster {
public:
    // The name is recorded before it is judged, so queries() lists failed look-ups too, in the
    // order they were made. Names that resolve all get the same address.
    kyv::agent::Result<std::vector<std::string>> LookupHost(const kyv::agent::ContextPtr&, const std::string& host) override
    {
        std::lock_guard lock(mu_);
        queries_.push_back(host);
        if (good_.count(host)) return {{"198.18.0.7"}, {}};
        return {{}, kyv::agent::Error::make("lookup " + host + ": no such host")};
    }
    // Replaces the whole set: a name left out fails from the next look-up on.
    void resolve(std::set<std::string> good)
    {
        std::lock_guard lock(mu_);
        good_ = std::move(good);
    }
    std::vector<std::string> queries()
    {
        std::lock_guard lock(mu_);
        return queries_;
    }
    void clear()
    {
        std::lock_guard lock(mu_);
        queries_.clear();
    }

private:
    std::mutex mu_;
    std::set<std::string> good_;
    std::vector<std::string> queries_;
};

// A requester that answers as scripted; a held test waits until released.
class FakePinger : public kyv::agent::networkmonitor::Pinger {
public:
    // Records the start and wakes waitForStarted() before it blocks, so a test can tell that a
    // held ping is under way. The reply is read after the wait, so a script() call made during the
    // hold still counts.
    Echo EchoReq(const kyv::agent::ContextPtr& ctx, int count, bool stopOnSuccess) override
    {
        std::unique_lock lock(mu_);
        counts_.push_back(count);
        stopOnSuccess_ = stopOnSuccess;
        cv_.notify_all();
        // The condition is looked at again only when the variable is woken, and cancelling the
        // context does not notify it; hold(false) does, which is why stop() calls it.
        cv_.wait(lock, [&] { return !held_ || ctx->done(); });
        // Counted before the caller has the reply, so waitForFinished() does not mean that the
        // monitor has used the result. Tests that need the result wait for its log line.
        ++finished_;
        cv_.notify_all();
        return reply_;
    }
    void SetTargetIP(const std::string& address) override
    {
        std::lock_guard lock(mu_);
        target_ = address;
    }
    std::string TargetIP() const override
    {
        std::lock_guard lock(mu_);
        return target_;
    }
    void script(Echo reply)
    {
        std::lock_guard lock(mu_);
        reply_ = reply;
    }
    void hold(bool held)
    {
        std::lock_guard lock(mu_);
        held_ = held;
        cv_.notify_all();
    }
    bool waitForFinished(int count)
    {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return finished_ >= count; });
    }
    bool waitForStarted(int count)
    {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return static_cast<int>(counts_.size()) >= count; });
    }
    std::vector<int> counts() const
    {
        std::lock_guard lock(mu_);
        return counts_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    // Replies received, their summed round-trip time and an error: 10 replies in 1200 µs give an
    // average of 120 µs.
    Echo reply_{10, 1200us, {}};
    bool held_ = false;
    bool stopOnSuccess_ = true;
    int finished_ = 0;
    std::vector<int> counts_;
    std::string target_;
};

// Values are stored as text in the 32-bit registry view, switches such as "0" and "1" included.
inline void setSetting(const std::string& name, const std::string& value)
{
    kyv::platform::Registry::setValue("HKLM\\SOFTWARE\\KYV\\KYV Connect", name, kyv::platform::Registry::View::Wow32,
                                      kyv::platform::Registry::Value::text(value));
}

// The monitor on a bus of its own with the test's clock, ticks, resolver
// and requester; probe hosts and the connect-test address point at the test.
class MonitorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // By default all four probe names resolve and the connect test passes, so a test changes
        // only what it is about, and does so before start() for values read at creation.
        setSetting("networkProbeDomains", "pub1.test,pub2.test");
        setSetting("networkProbeInternalDomains", "api.test,fleet.test");
        setSetting("networkConnectTestUrl", server.url());
        setSetting("lastClosestServer", "127.0.0.1");
        resolver->resolve({"pub1.test", "pub2.test", "api.test", "fleet.test"});
    }
    void TearDown() override { stop(); }

    // Null arguments choose the fakes; the namespace tests pass real ones. Returns once the
    // monitor first waits on its ticker, before any cycle has run.
    void start(std::shared_ptr<kyv::agent::networkmonitor::LookUphoster> dns = nullptr,
               std::shared_ptr<kyv::agent::networkmonitor::Pinger> requester = nullptr)
    {
        NetworkMonitor::Options options;
        // The monitor reads the clock while the test may be moving it, hence the lock.
        options.now = [this] {
            std::lock_guard lock(clockMu);
            return now;
        };
        options.newTicker = [control = ticks](std::chrono::steady_clock::duration interval) {
            EXPECT_EQ(interval, 10s);
            return std::make_unique<tickertest::ManualTicker>(control);
        };
        options.dns = dns ? dns : resolver;
        // Pauses are noted instead of slept, so tests can count them and lose no time.
        options.pause = [this](std::chrono::milliseconds pause) {
            std::lock_guard lock(clockMu);
            pauses.push_back(pause);
        };
        monitor = NetworkMonitor::New(kyv::agent::parceler::Parceler::New(bus), requester ? requester : pinger, options);
        auto [ctx, cancel] = kyv::agent::Context::withCancel(kyv::agent::Context::background());
        cancelMonitor = cancel;
        ASSERT_FALSE(monitor->Start(ctx));
        ASSERT_TRUE(ticks->waitForWaits(++waits));
    }

    // May be called twice: a test can stop the monitor itself, and TearDown() then finds none. A
    // held ping is released first, as the wait for the monitor's end could otherwise last until
    // its limit.
    void stop()
    {
        if (!monitor) return;
        pinger->hold(false);
        cancelMonitor();
        EXPECT_TRUE(monitor->Stopped()->waitFor(60s));
        monitor.reset();
    }

    // Moves the clock by the step and lets one cycle run to its end.
    void cycle(Clock::duration step = 10s)
    {
        {
            // The clock moves before the tick, so the cycle sees the new time: after start() the
            // first default cycle runs at at(10s), the second at at(20s). The lock is released
            // before the tick, as the cycle reads the clock under it.
            std::lock_guard lock(clockMu);
            now += step;
        }
        ticks->tick();
        ASSERT_TRUE(ticks->waitForWaits(++waits));
    }

    // Asks over the bus as any other component would, for at most 30 s, and starts no cycle of its
    // own.
    kyv::agent::typedefs::NetworkState snapshot()
    {
        auto [ctx, cancel] = kyv::agent::Context::withTimeout(kyv::agent::Context::background(), 30s);
        auto state = client->NetworkState(ctx);
        cancel();
        return state;
    }

    // Counts from the fixed start, not from the current time, so an expected value is the sum of
    // the steps so far.
    Clock::time_point at(Clock::duration offset) const { return start0 + offset; }

    // Declared first, so it is built before the other members and destroyed after them.
    SimRootGuard sim;
    AgentLogCapture log;
    ConnectTestServer server;
    std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
    std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>();
    std::shared_ptr<kyv::agent::dispatcher::MessageDispatcher> bus = std::make_shared<kyv::agent::dispatcher::MessageDispatcher>();
    std::shared_ptr<kyv::agent::parceler::Parceler> client = kyv::agent::parceler::Parceler::New(bus);
    std::shared_ptr<tickertest::TickControl> ticks = std::make_shared<tickertest::TickControl>();
    const Clock::time_point start0 = Clock::from_time_t(1780302000);
    // Guards the clock and the list of pauses.
    std::mutex clockMu;
    Clock::time_point now = start0;
    std::vector<std::chrono::milliseconds> pauses;
    // Ticker waits expected so far on the current tick control; a test that swaps the control must
    // set this back to 0.
    int waits = 0;
    std::shared_ptr<NetworkMonitor> monitor;
    kyv::agent::CancelFunc cancelMonitor;
};

} // namespace monitortest
