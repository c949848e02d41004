/*
 * Holds one websocket client and replaces it whenever it fails. Each pass of runOnce does one
 * thing: wait for the preconditions, fetch a key and connect, check the living client, or drop a
 * dead one. m_client is the state that selects the step, since a null pointer means the next pass
 * fetches a new key. Failures are not passed upwards; they end in a wait, and run goes on until
 * the process exits.
 */
#include "core/sync/NotifyThread.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "common/StringFormat.h"
#include "core/server/VTServer.h"
#include "core/sync/JobTiming.h"
#include "corelib/VTCurl.h"

#include <json-c/json.h>

namespace {

constexpr auto kTenSeconds = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(100);

} // namespace

NotifyThread::NotifyThread(Hooks hooks) : m_hooks(std::move(hooks)) { }

void NotifyThread::run()
{
    while (runOnce()) {
    }
}

void NotifyThread::shutDown(const char* line)
{
    KYV_LOG(LOG_DEBUG, line);
    // Destroyed here, between the two log lines, so the second is written once the client is gone.
    m_client.reset();
    KYV_LOG(LOG_DEBUG, "shut down websocket thread");
}

bool NotifyThread::runOnce()
{
    if (isExiting()) {
        shutDown("shutting down websocket thread");
        return false;
    }
    while (!m_hooks.started()) {
        if (isExiting()) {
            shutDown("shutting down websocket thread, failed in startup");
            return false;
        }
        JobTiming::sleep(kTenSeconds);
    }
    if (m_hooks.udid().empty() || !m_hooks.initialized() || isExiting()) {
        // The count is taken after the test, so the first failure is logged and then each 20th:
        // with ten seconds per pass, about one line in 200 seconds.
        if (m_preconditionFailures++ % 20 == 0)
            KYV_LOG(LOG_DEBUG, "notify: precondition failure");
        // An exit that led here is handled by the next pass, which shuts the client down.
        JobTiming::sleep(kTenSeconds);
        return true;
    }
    if (isExiting()) {
        shutDown("shutting down websocket thread, failed in startup");
        return false;
    }
    if (!m_client) {
        fetchKeyAndConnect();
        return true;
    }
    // A healthy client costs one check per 100 ms; this poll is how a failure is noticed.
    if (!m_client->failed()) {
        JobTiming::sleep(kPoll);
        return true;
    }
    KYV_LOG(LOG_DEBUG, "websocket is dead");
    m_client.reset();
    JobTiming::sleep(kTenSeconds);
    return true;
}

void NotifyThread::fetchKeyAndConnect()
{
    const ApiResponse reply = m_hooks.fetchKey(ApiRequest(kKeyUrl, WebsocketAuth));
    if (reply.isServerError()) {
        KYV_LOG(LOG_WARN, "websocket api gave api failure content, ignoring");
        m_hooks.afterServerError();
        return;
    }
    if (!reply.isSuccess()) {
        KYV_LOG(LOG_DEBUG, "could not get auth token for websocket");
        JobTiming::sleep(kTenSeconds);
        return;
    }
    json_object* document = reply.getJson();
    if (!document) {
        // m_backoff counts 100 ms steps: 10 waits 1 s, then 2, 4, 8, 16 and 32 s, and at 640 it
        // stays at 64 s.
        JobTiming::sleep(std::chrono::milliseconds(m_backoff * 100));
        if (m_backoff < 640)
            m_backoff *= 2;
        return;
    }
    // Any reply that parses resets the back-off, even if it turns out to hold no key.
    m_backoff = 10;
    json_object* member = nullptr;
    std::string key;
    const bool hasKey = json_object_object_get_ex(document, "key", &member) && json_object_is_type(member, json_type_string);
    // Copied before json_object_put, which releases the document that owns the string.
    if (hasKey)
        key = json_object_get_string(member);
    json_object_put(document);
    if (!hasKey) {
        KYV_LOG(LOG_DEBUG, "could not decode key from auth request for websocket:" + reply.getBody());
        JobTiming::sleep(kTenSeconds);
        return;
    }
    const std::string address = withHost(kAddress, m_hooks.websocketHost());
    // Logged without the key, which is appended only for the client.
    KYV_LOG(LOG_DEBUG, "temporary websocket addres is " + address);
    m_client = std::make_unique<NotifyClient>(address + "/" + key, *m_hooks.triggers, *m_hooks.refreshCache,
                                              m_hooks.clientTiming);
    const bool refused = m_client->start() != 0;
    if (refused)
        KYV_LOG(LOG_DEBUG, "websocket is dead, connect failed");
    // A start that succeeded may still have failed by now, so both are tested. Dropping the client
    // makes the next pass ask for a new key.
    if (refused || m_client->failed()) {
        KYV_LOG(LOG_DEBUG, "websocket is dead");
        m_client.reset();
        JobTiming::sleep(kTenSeconds);
        return;
    }
    JobTiming::sleep(kPoll);
}

void VTServer::notify()
{
    NotifyThread::Hooks hooks;
    hooks.started = [this] { return m_curl != nullptr; };
    hooks.udid = [this] { return getUDID(); };
    hooks.initialized = [this] { return isInitialized(); };
    hooks.fetchKey = [this](const ApiRequest& request) { return getApiResponse(request, true, true); };
    hooks.websocketHost = [this] { return m_serverNames.wsServer(); };
    hooks.afterServerError = [] { sleepAMinuteOrTwo(); };
    // The client works directly on the server's triggers and flags. fetchKeyAndConnect
    // dereferences both pointers, so they must be set and outlive the thread.
    hooks.triggers = &m_apiTriggers;
    hooks.refreshCache = &m_refreshCache;
    NotifyThread(std::move(hooks)).run();
}
