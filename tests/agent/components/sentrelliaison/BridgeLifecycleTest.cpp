#include "LiaisonFixture.h"

#include "agent/components/sentrelliaison/BridgeServer.h"
#include "agent/messenger/broker/OneShot.h"

#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

using namespace bridgetest;
using namespace std::chrono_literals;

namespace {

// A port held by another listener for the life of the object.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    HeldPort()
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &sa.sin_addr);
        for (int candidate = 20000 + std::rand() % 30000;; ++candidate) {
            sa.sin_port = htons(static_cast<std::uint16_t>(candidate));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 4) == 0) {
                port = candidate;
                return;
            }
        }
    }
    ~HeldPort() { ::close(fd); }
};

// A loopback port nobody listens on now, as the kernel picks one; 0 when
// none could be had.
int unusedPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &sa.sin_addr);
    socklen_t length = sizeof sa;
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &length) == 0;
    if (probe >= 0)
        ::close(probe);
    return bound ? ntohs(sa.sin_port) : 0;
}

using BridgeLifecycle = LiaisonFixture;

} // namespace

TEST_F(BridgeLifecycle, PortHuntSkipsAPortHeldElsewhere)
{
    HeldPort held;
    setValue("sharedPort", std::to_string(held.port));
    serveRoles();
    startComponent();
    // The held port accepts connections too: wait for the hunt to move on.
    for (int i = 0; i < 1000 && value("sharedPort") == std::to_string(held.port); ++i) std::this_thread::sleep_for(10ms);
    waitUntilServing();
    EXPECT_EQ(port, held.port + 1);
    EXPECT_EQ(call("/heartbeat", auth).status, 200);
}

TEST_F(BridgeLifecycle, ShutdownAnswers202AndEndsTheComponent)
{
    startServing();
    Answer answer = call("/shutdown", auth);
    EXPECT_EQ(answer.status, 202);
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(shutdownCalled->fired());
    EXPECT_TRUE(bridge->Stopped()->waitFor(10s));
    EXPECT_FALSE(accepts(port));
}

TEST_F(BridgeLifecycle, SimultaneousShutdownsStopOnce)
{
    startServing();
    std::vector<std::thread> callers;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            if (call("/shutdown", auth).status == 202) ++accepted;
        });
    for (auto& t : callers) t.join();
    EXPECT_GE(accepted.load(), 1);
    EXPECT_TRUE(bridge->Stopped()->waitFor(10s));
}

TEST_F(BridgeLifecycle, SecretIsRewrittenAtEachStartUnderTheSameAuthorization)
{
    startServing();
    const std::string first = value("sharedSecret");
    EXPECT_EQ(call("/heartbeat", auth).status, 200);
    stopComponent();
    EXPECT_FALSE(accepts(port));

    options.hunt = std::make_shared<sentrelliaison::PortHunt>();
    startComponent();
    for (int i = 0; i < 1000 && value("sharedSecret") == first; ++i) std::this_thread::sleep_for(10ms);
    waitUntilServing();
    const std::string second = value("sharedSecret");
    EXPECT_NE(first, second);
    const std::string constant = kyv::platform::ProtectedSettings::get("sharedConstant").value();
    EXPECT_EQ(unwrapSecret(dir, first, kUdid, constant), TestCerts::get().ca);
    EXPECT_EQ(unwrapSecret(dir, second, kUdid, constant), TestCerts::get().ca);
    EXPECT_EQ(call("/heartbeat", auth).status, 200);
}

TEST_F(BridgeLifecycle, WaitsForTheUdidAndTheConfigurationHandler)
{
    kyv::platform::Registry::deleteValue("HKLM\\SOFTWARE\\KYV\\KYV Connect", "UDID", kyv::platform::Registry::View::Wow32);
    serveRoles(false);
    startComponent();
    std::this_thread::sleep_for(60ms);
    setValue("UDID", kUdid);
    std::this_thread::sleep_for(60ms);
    // The configuration handler comes up on an endpoint of its own.
    auto handler = parceler::Parceler::New(bus);
    ASSERT_FALSE(handler->RegisterOAConCert(&roles));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread serve([&, ctx = ctx] { handler->Serve(ctx, 16); });
    waitUntilServing();
    EXPECT_EQ(call("/heartbeat", auth).status, 200);
    stopComponent();
    cancel();
    serve.join();
}

TEST_F(BridgeLifecycle, UnusableCertificatesEndTheComponentWithoutListening)
{
    for (const auto& [document, failure] :
         {std::pair{std::string("not json"), Error{}}, std::pair{std::string("{\"ca\":\"x\",\"cert\":\"y\",\"key\":\"z\"}"), Error{}},
          std::pair{std::string(), Error::make("cache: stored document unreadable")}}) {
        roles.conCerts = document;
        roles.conCertsError = failure;
        if (!serving.joinable()) serveRoles();
        startComponent();
        EXPECT_TRUE(bridge->Stopped()->waitFor(10s)) << document;
        EXPECT_EQ(value("sharedSecret"), "");
        bridge.reset();
    }
}

TEST_F(BridgeLifecycle, StalledConnectionsAreClosed)
{
    options.limits.handshake = 200ms;
    options.limits.idle = 200ms;
    startServing();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto began = std::chrono::steady_clock::now();
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    ::close(fd);
    EXPECT_EQ(call("/heartbeat", auth).status, 200);
}

TEST_F(BridgeLifecycle, ThousandsOfHeldConnectionsLeaveRoomForAnAuthorisedHeartbeat)
{
    constexpr int kHeld = 5000;
    // Room for the held connections and for the bridge's bounded share
    // beside them, not for one bridge descriptor and thread per connection.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < kHeld + 1000)
        GTEST_SKIP() << "the descriptor limit is below " << kHeld + 1000;
    rlimit limit = before;
    limit.rlim_cur = kHeld + 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    startServing();
    std::vector<int> held;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &sa.sin_addr);
    for (int i = 0; i < kHeld; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0) << i;
        // A bridge that stopped accepting leaves the connect waiting: the
        // limit turns that into a failure.
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        held.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
    }
    // The heartbeat's connection queues behind the held ones, which a slow
    // (sanitized, loaded) bridge takes and drops one by one: a limit only.
    timeoutMs = 60000;
    EXPECT_EQ(call("/heartbeat", auth).status, 200);
    // Only the newest of them were kept, within the bound on handshakes.
    size_t open = 0;
    for (int fd : held) {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    EXPECT_LE(open, sentrelliaison::BridgeServer::Limits{}.maxHandshakes);
    for (int fd : held) ::close(fd);
    stopComponent();
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(BridgeLifecycle, IdleConnectionsPastTheBoundMakeRoomForANewOne)
{
    options.limits.maxConnections = 3;
    options.limits.maxHandshakes = 1;
    startServing();
    // Each does its handshake and then sends nothing.
    std::vector<CURL*> idle;
    for (int i = 0; i < 6; ++i) {
        CURL* curl = curl_easy_init();
        const std::string url = "https://" + kUdid + ":" + std::to_string(port) + "/";
        curl_slist* resolve = curl_slist_append(nullptr, (kUdid + ":" + std::to_string(port) + ":" + kyv::platform::LoopbackSocket::localHost()).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << i;
        curl_slist_free_all(resolve);
        idle.push_back(curl);
    }
    EXPECT_EQ(call("/heartbeat", auth).status, 200);
    // The oldest went, the heartbeat's connection taking the last place (one
    // whose handshake the server had not seen end yet may have gone sooner).
    int closed = 0;
    for (CURL* curl : idle) {
        curl_socket_t fd = CURL_SOCKET_BAD;
        ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd), CURLE_OK);
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        }
        closed += n == 0;
    }
    EXPECT_GE(closed, 6 - 2);
    for (CURL* curl : idle) curl_easy_cleanup(curl);
}

// The server's own time limits and its watch on clients that give up while
// their request is handled: a connection with a limit sooner than the one the
// reaper sleeps towards is still closed at its limit, and a client that hangs
// up mid-request ends that request's context.
TEST_F(BridgeLifecycle, ASoonerLimitAndAClientHangingUpReachTheSleepingReaper)
{
    const TestCerts& certs = TestCerts::get();
    auto identity = sentrelliaison::TlsCertificate::X509KeyPair(certs.cert + certs.ca, certs.key);
    ASSERT_FALSE(identity.err);
    caFile = (dir / "server-ca.pem").string();
    writeFile(caFile, certs.ca);
    broker::OneShot handling;
    broker::OneShot ended;
    Error endedWith;
    sentrelliaison::BridgeServer::Limits limits;
    limits.handshake = 300ms;
    limits.idle = std::chrono::hours(1);
    sentrelliaison::BridgeServer server(
        [&](sentrelliaison::BridgeReply&, sentrelliaison::BridgeRequest& request) {
            handling.fire();
            // Only the client's hang-up ends it.
            request.context()->wait();
            endedWith = request.context()->err();
            ended.fire();
        },
        limits);
    server.setCertificate(identity.value);
    port = unusedPort();
    ASSERT_NE(port, 0);
    std::thread listening([&] { server.listenAndServeTLS(kyv::platform::LoopbackSocket::localHost(), port); });
    for (int attempt = 0; attempt < 3000 && !accepts(port); ++attempt) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(handshakes(port));

    // An idle connection: the reaper then sleeps towards its hour.
    CURL* idle = curl_easy_init();
    const std::string host = kUdid + ":" + std::to_string(port);
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":" + kyv::platform::LoopbackSocket::localHost()).c_str());
    curl_easy_setopt(idle, CURLOPT_URL, ("https://" + host + "/").c_str());
    curl_easy_setopt(idle, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(idle, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(idle, CURLOPT_CONNECT_ONLY, 1L);
    ASSERT_EQ(curl_easy_perform(idle), CURLE_OK);
    // Past the handshake limits so far, so that the only limit left is the hour.
    std::this_thread::sleep_for(limits.handshake * 2);
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &sa.sin_addr);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval wait{30, 0};
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0);
    ::close(stalled);

    std::atomic<bool> giveUp{false};
    std::thread client([&] {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, ("https://" + host + "/wait").c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &giveUp);
        curl_easy_setopt(
            curl, CURLOPT_XFERINFOFUNCTION, +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
                return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
            });
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    });
    ASSERT_TRUE(handling.waitFor(30s));
    giveUp = true;
    ASSERT_TRUE(ended.waitFor(30s));
    EXPECT_TRUE(endedWith.is(Context::canceled()));
    client.join();

    curl_easy_cleanup(idle);
    curl_slist_free_all(resolve);
    auto [limit, cancel] = Context::withTimeout(Context::background(), 30s);
    EXPECT_FALSE(server.shutdown(limit));
    cancel();
    listening.join();
}

// A reply must not wait for the client's acknowledgement of the handshake's
// last records: every connection the bridge accepts sends at once.
TEST_F(BridgeLifecycle, AcceptedConnectionsSendWithoutWaitingForAcknowledgements)
{
    const TestCerts& certs = TestCerts::get();
    auto identity = sentrelliaison::TlsCertificate::X509KeyPair(certs.cert + certs.ca, certs.key);
    ASSERT_FALSE(identity.err);
    caFile = (dir / "server-ca.pem").string();
    writeFile(caFile, certs.ca);
    port = unusedPort();
    ASSERT_NE(port, 0);
    // The accepted sockets of this process on the bridge's port: the far
    // end's port and the no-delay flag of each. The probes that waited for
    // the listener may still be among them, not yet set up.
    const auto acceptedNoDelay = [&] {
        std::vector<std::pair<uint16_t, int>> flags;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_in local{}, remote{};
            socklen_t length = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
                ntohs(local.sin_port) != port)
                continue;
            length = sizeof remote;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0)
                continue;
            int on = 0;
            length = sizeof on;
            ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length);
            flags.emplace_back(ntohs(remote.sin_port), on);
        }
        return flags;
    };
    std::vector<std::pair<uint16_t, int>> seen;
    sentrelliaison::BridgeServer server([&](sentrelliaison::BridgeReply& reply, sentrelliaison::BridgeRequest&) {
        seen = acceptedNoDelay();
        reply.write("seen");
    });
    server.setCertificate(identity.value);
    std::thread listening([&] { server.listenAndServeTLS(kyv::platform::LoopbackSocket::localHost(), port); });
    for (int attempt = 0; attempt < 3000 && !accepts(port); ++attempt) std::this_thread::sleep_for(10ms);

    CURL* curl = curl_easy_init();
    const std::string host = kUdid + ":" + std::to_string(port);
    curl_slist* resolve = curl_slist_append(nullptr, (host + ":" + kyv::platform::LoopbackSocket::localHost()).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, ("https://" + host + "/").c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long clientPort = 0;
    curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &clientPort);
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    const auto request = std::find_if(seen.begin(), seen.end(), [&](const auto& entry) { return entry.first == clientPort; });
    ASSERT_NE(request, seen.end()) << "the request's connection was not found";
    EXPECT_EQ(request->second, 1);

    auto [limit, cancel] = Context::withTimeout(Context::background(), 30s);
    EXPECT_FALSE(server.shutdown(limit));
    cancel();
    listening.join();
}
