/*
 * Runs one cycle of the monitor: the check for the current state does DNS look-ups and, when
 * called for, an HTTP request, and its result becomes the next state. A change to NetworkDown, or
 * enough time since the last ping test, starts a new one on a thread of its own. At the end the
 * results are copied into ns under stateSync, from where NetworkState hands them out. The ping
 * thread writes its results under the same mutex, so they may show up in a later cycle's snapshot.
 */
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "agent/components/networkmonitor/NetworkMonitor.h"
#include "agent/logger/PanicGuard.h"
#include "agent/settings/Settings.h"
#include "platform/sockets/CurlGuard.h"

namespace kyv::agent::networkmonitor {

namespace {

constexpr const char* kExpectedBody = "Microsoft Connect Test";

// Two digits per byte, high half first: "Mi" gives "4d69". The loop variable is unsigned so that
// bytes from 0x80 up do not become negative indexes.
std::string lowerHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// libcurl may deliver a body in several pieces, so each is appended. A return value other than the
// number of bytes offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// A non-zero return makes libcurl abort, which is how the end of the context stops a transfer that
// is still running.
int progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const Context*>(ctx)->done() ? 1 : 0;
}

// Accepts numeric IPv4 or IPv6 text only, with no name resolution; 16 bytes hold the larger of the
// two binary forms.
bool isAddress(const std::string& text)
{
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

} // namespace

// The checks run before stateSync is taken. They can wait seconds for the network, which would
// hold up readers of the snapshot, and isDNSUp locks the same non-recursive mutex itself.
void NetworkMonitor::connectivityHealthCheck(const ContextPtr& ctx)
{
    // One time stamp serves the whole cycle: the state change, the intervals and the log limits
    // are all measured against it, however long the checks take.
    cycleTime = options_.now();
    const auto t = cycleTime;

    netstate next = NetworkStart;
    switch (state) {
    case NetworkStart:
        next = checkNetworkStart(ctx);
        break;
    case NetworkDown:
        next = checkNetworkDown(ctx);
        break;
    case NetworkUp:
        next = checkNetworkUp(ctx);
        break;
    }

    bool pingDue = false;
    if (next != state) {
        logger::warn("connectivityHealthCheck: network state change",
                     {{"prev", netStateStr(state)}, {"curr", netStateStr(next)}, {"last_state_change", t - lastStateChange}});
        state = next;
        lastStateChange = t;
        // Only the change into NetworkDown asks for a ping outside the interval; further cycles in
        // that state wait for the 120 s again.
        pingDue = state == NetworkDown;
    }
    netLogInfo("currState", "connectivityHealthCheck: current network state",
               {{"curr", netStateStr(state)}, {"last_state_change", t - lastStateChange}});

    if (t > lastPingTest + defaultPingTestInterval || pingDue) {
        lastPingTest = t;
        startPingTest(ctx);
    }

    std::unique_lock lock(stateSync);
    ns.State = state;
    ns.ExternalConnectivity = externalConnectivity;
    ns.InternalConnectivity = internalConnectivity;
    ns.LastStateChange = lastStateChange;
    ns.LastDNSSuccess = lastDNSSuccess;
    ns.LastDNSAttempt = lastDNSAttempt;
    ns.LastPingSuccess = lastPingSuccess;
    ns.LastPingAttempt = lastPingTest;
    ns.LastMSConnectSuccess = lastMSConnectSuccess;
    ns.LastMSConnectAttempt = lastMSConnectCheck;
    ns.LastSuccessfulDNSDomain = lastSuccessfulDNSDomain;
    ns.LastPingRTT = lastPingRTT;
    ns.LastPingPacketLoss = lastPingPacketLoss;
    ns.LastConnectedVorsel = settings::Settings::LastClosestServer();
}

// Both tests must pass to leave for NetworkUp. The look-ups run first and in any case, so the
// connectivity flags are set even when the connect test then fails.
netstate NetworkMonitor::checkNetworkStart(const ContextPtr& ctx)
{
    const bool dnsUp = isDNSUp(ctx);
    if (Error err = msConnectTest(ctx)) {
        netLogWarn("msconnect", "CheckNetworkStart: msconnect test failed", {{"err", err}});
        return NetworkDown;
    }
    return dnsUp ? NetworkUp : NetworkDown;
}

// The connect test is skipped while DNS fails, as the state could not change anyway.
netstate NetworkMonitor::checkNetworkDown(const ContextPtr& ctx)
{
    if (!isDNSUp(ctx)) return NetworkDown;
    if (Error err = msConnectTest(ctx)) {
        netLogWarn("msconnect", "CheckNetworkStart: msconnect failed", {{"err", err}});
        return NetworkDown;
    }
    return NetworkUp;
}

// DNS is checked in each cycle, the connect test only when more than 120 s have passed since the
// last one made here. With working DNS and a connect test 50 s ago, the state stays NetworkUp
// without an HTTP request.
netstate NetworkMonitor::checkNetworkUp(const ContextPtr& ctx)
{
    const bool dnsUp = isDNSUp(ctx);
    if (dnsUp && cycleTime > lastMSConnectCheck + defaultMSConnectTestInterval) {
        lastMSConnectCheck = cycleTime;
        if (Error err = msConnectTest(ctx)) {
            netLogWarn("msconnect", "CheckNetworkStart: msconnect failed", {{"err", err}});
            return NetworkDown;
        }
    }
    return dnsUp ? NetworkUp : NetworkDown;
}

// Without external domains DNS counts as up and no look-up is made, which leaves the state to the
// connect test. Otherwise both lists are tried, even if the first succeeds, because each sets its
// own flag; one working list is enough.
bool NetworkMonitor::isDNSUp(const ContextPtr& ctx)
{
    if (dnsDomains.empty()) return true;
    const bool internal = checkDomainList(ctx, internalDomains, internalDomainCurr);
    {
        // The ping thread also writes this flag, so the lock is needed, but only for the
        // assignment and not for the slow look-ups. The return value uses the local copy, which a
        // ping cannot change.
        std::unique_lock lock(stateSync);
        internalConnectivity = internal;
    }
    externalConnectivity = checkDomainList(ctx, dnsDomains, dnsDomainCurr);
    return internal || externalConnectivity;
}

// Tries each domain at most once and stops at the first that resolves; an empty list gives false.
// The position outlives the call, so successive cycles rotate through the list: with three domains
// and a success at index 0, the next cycle starts at index 1, and after index 2 it wraps to 0.
bool NetworkMonitor::checkDomainList(const ContextPtr& ctx, const std::vector<std::string>& domains, std::size_t& position)
{
    for (std::size_t tries = 0; tries < domains.size(); ++tries) {
        if (position >= domains.size()) position = 0;
        const std::string& domain = domains[position++];
        Error err = checkDNS(ctx, domain);
        if (!err) return true;
        netLogWarn(domain, "isDNSup: dns failed",
                   {{"domain", domain}, {"err", err}, {"testrtt", options_.now() - cycleTime}});
        options_.pause(dnsFailurePause);
    }
    return false;
}

// The attempt is stamped before the look-up and the success only after it, so a failure leaves the
// last success and its domain as they were.
Error NetworkMonitor::checkDNS(const ContextPtr& ctx, const std::string& domain)
{
    lastDNSAttempt = options_.now();
    auto [lookup, cancel] = Context::withTimeout(ctx, defaultDNSTimeout);
    auto answer = options_.dns->LookupHost(lookup, domain);
    cancel();
    if (answer.err) return answer.err;
    lastDNSSuccess = options_.now();
    lastSuccessfulDNSDomain = domain;
    return {};
}

// Passes only on status 200 with exactly the expected body. Redirects are followed, so a portal's
// login page may well arrive with status 200; the comparison of the body catches that case.
Error NetworkMonitor::msConnectTest(const ContextPtr& ctx)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(platform::CurlGuard::newHandle(), &curl_easy_cleanup);
    if (!handle) return Error::make("Get \"" + msConnectTestUrl + "\": cannot make an HTTP client");
    auto [request, cancel] = Context::withTimeout(ctx, defaultMSConnectTestTimeout);
    std::string body;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, msConnectTestUrl.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(defaultMSConnectTestTimeout).count()));
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // libcurl calls the progress function only when this option is off. The raw context pointer
    // set below stays valid because request lives until after the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.get());
    const CURLcode code = curl_easy_perform(h);
    cancel();
    if (code != CURLE_OK) return Error::make("Get \"" + msConnectTestUrl + "\": " + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return Error::make("msConnectTest: non-200 response: suspect captive portal: " + std::to_string(status));
    // The body goes into the message as hex, so that arbitrary bytes stay printable and on one
    // line.
    if (body != kExpectedBody)
        return Error::make("msConnectTest: data mismatch: suspect captive portal: " + lowerHex(body));
    lastMSConnectSuccess = options_.now();
    return {};
}

void NetworkMonitor::startPingTest(const ContextPtr& ctx)
{
    const std::string target = settings::Settings::LastClosestServer();
    if (target.empty()) {
        netLogInfo("ping", "not running ping test because there is no last vorsel connected", {});
        return;
    }
    // Does not wait: a ping test may take up to 60 s, and the monitor loop must go on with its
    // cycles. The permit taken here is given back by the ping thread, which a semaphore allows and
    // a mutex would not.
    if (!pingSync.try_acquire()) {
        logger::warn("connectivityHealthCheck: ping test still running");
        return;
    }
    // The last test released the semaphore as its final step.
    if (pinging_.joinable()) pinging_.join();
    // The lambda holds its own copies of the context and the target, since both must outlive this
    // call.
    pinging_ = logger::go("networkmonitor ping", [this, ctx, target] {
        pingTest(ctx, target);
        pingSync.release();
    });
}

// Runs on the ping thread. A bad address or a failed request returns before the results are
// written, so the earlier figures stay.
void NetworkMonitor::pingTest(const ContextPtr& ctx, const std::string& target)
{
    if (!isAddress(target)) {
        logger::warn("pingTest: failed to parse IP for last connected Vorsel",
                     {{"ip", target}, {"err", Error::make("ParseAddr(\"" + target + "\"): unable to parse IP")}});
        return;
    }
    if (target != ping->TargetIP()) {
        logger::info("pingTest: new vorsel IP", {{"ip", target}});
        ping->SetTargetIP(target);
    }
    auto [limited, cancel] = Context::withTimeout(ctx, defaultPingTestTimeout);
    const Pinger::Echo echo = ping->EchoReq(limited, pingRequests, false);
    cancel();
    if (echo.err) {
        logger::warn("pingTest: failed to monitor pings", {{"ip", target}, {"err", echo.err}});
        return;
    }
    // With 7 replies to 10 requests and 140 ms in sum, the loss is 30 percent and the mean round
    // trip 20 ms. Without replies the loss is 100 percent and the round trip stays 0, which avoids
    // a division by zero.
    const double loss = (1.0 - static_cast<double>(echo.replies) / pingRequests) * 100.0;
    const Duration rtt = echo.replies > 0 ? echo.sum / echo.replies : Duration{0};
    {
        std::unique_lock lock(stateSync);
        lastPingPacketLoss = loss;
        lastPingRTT = rtt;
        if (echo.replies > 0) {
            lastPingSuccess = options_.now();
            internalConnectivity = true;
        }
    }
    logger::info("pingTest: stats", {{"ip", target}, {"packetloss", loss}, {"rtt", rtt}});
}

} // namespace kyv::agent::networkmonitor
