#pragma once

#include "corelib/KYVHTTP.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class VTCurl;

// The back end's host names as a server-name document gave them, each
// falling back to its built-in default (a build setting).
class ServerNames {
public:
    ServerNames();

    std::string getServerName() const { return m_servername; }
    std::string getWebsocket() const { return m_websocket; }
    std::string getAuth() const { return m_auth; }
    std::string getThrust() const { return m_thrust; }
    std::string getDownload() const { return m_download; }
    std::string getFleet() const { return m_fleet; }
    // Why the defaults were used; empty when a document named the API host.
    std::string getMessage() const { return m_message; }
    bool usedDefaults() const { return m_usedDefaults; }

private:
    friend struct ServerNamesReader;

    std::string m_servername;
    std::string m_websocket;
    std::string m_auth;
    std::string m_thrust;
    std::string m_download;
    std::string m_fleet;
    std::string m_message;
    bool m_usedDefaults = true;
};

// The retry loop of the back-end GET requests and the server-name discovery.
// Everything the runner needs of the core service comes in as callbacks, so
// that the HTTPS client does not depend on the server.
namespace KYVAPIs {

// A front-end notification: code, number, text (the runner passes null).
using NotifyCallback = std::function<void(int, int64_t, const char*)>;
using FlagCallback = std::function<bool()>;
using ActionCallback = std::function<void()>;
// Whether the user asked to retry this API at once; asking consumes it.
using RetryNowCallback = std::function<bool(ApiId)>;

// Time-out of each attempt in milliseconds, by attempt index.
inline constexpr std::array<int32_t, 8> kTimeoutTable{10000, 10000, 20000, 20000, 30000, 30000, 30000, 30000};
inline constexpr uint32_t kLastAttemptIndex = 7;
// From this attempt index on, failing passes tell the front ends.
inline constexpr uint32_t kNoticeThreshold = 4;
// A Retry-After is honoured up to this many seconds; the waits see the
// exiting flag every second, so a shutdown is never held by one.
inline constexpr int64_t kMaxRetryAfterSeconds = 300;

// How the runner waits: one sleep per second of waiting, and the jitter
// drawn once per call. Empty members mean the real clock and VTUtil's
// jitter; tests replace them.
struct RetryTiming {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<int()> jitter;
};
void setRetryTiming(RetryTiming timing);
// The timing in force, with the real clock and jitter filled in.
RetryTiming retryTiming();

// Waits up to length for a retry-now request of the API (retryNow reads
// and lowers it) or the end (exiting); true when a request came. On the
// real clock the wait ends on the request itself; a test's sleeper is
// called in steps of step, with a look after each.
bool waitForRetryNow(ApiId api, std::chrono::milliseconds length, const RetryNowCallback& retryNow,
                     const FlagCallback& exiting, std::chrono::milliseconds step);
// Wakes the waits for a retry-now request; called after raising one.
void retryNowRaised();

// One GET request carried to a final reply, a server error (after one more
// wait) or the process's exit; returns the last reply received.
ApiResponse callAPI(ApiRequest request, bool checkRoutes, bool retryOnEmptyBody, VTCurl& client,
                    bool recoverAndNotify, bool interruptibleWaits, NotifyCallback notify, FlagCallback exiting,
                    ActionCallback verifyDns, FlagCallback noticeAllowed, FlagCallback routeCheckAllowed,
                    ActionCallback checkIPSecAdapter, ActionCallback removeBadRoutes, RetryNowCallback retryNow);

// callAPI without route checks and with empty bodies final.
ApiResponse callAPIForward(ApiRequest request, VTCurl& client, bool recoverAndNotify, bool interruptibleWaits,
                           NotifyCallback notify, FlagCallback exiting, ActionCallback verifyDns,
                           FlagCallback noticeAllowed, FlagCallback routeCheckAllowed,
                           ActionCallback checkIPSecAdapter, ActionCallback removeBadRoutes,
                           RetryNowCallback retryNow);

// Waits `seconds` in one-second steps and moves the attempt index on (up to
// the last), or back to 0 when an interruptible wait saw a retry-now. A set
// `exiting` ends the wait at the next second.
void waitForRetry(ApiId api, uint32_t& attempt, int64_t seconds, RetryNowCallback retryNow, bool interruptible,
                  const FlagCallback& exiting = {});

// The back end's host names: through the agent's bridge when the agent link
// is in use, and from the back end (one attempt) in every case; the bridge's
// document wins. `responsePath` is the canned reply of the back-end request.
ServerNames getServerNames(VTCurl& client, const std::string& responsePath, NotifyCallback notify,
                           FlagCallback exiting, ActionCallback verifyDns, FlagCallback noticeAllowed,
                           FlagCallback routeCheckAllowed, ActionCallback checkIPSecAdapter,
                           ActionCallback removeBadRoutes, RetryNowCallback retryNow);

} // namespace KYVAPIs
