// Built as C++17 in a target of its own: the websocket library does not
// compile as C++20.
#include "core/notify/KYVNotifyClient.h"

#include "common/LogExcerpt.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/sockets/HostsFile.h"

#define ASIO_STANDALONE
#include <asio/ssl.hpp>
#include <json-c/json.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The asio transport with one change: the TCP connection goes to the address
// the machine's hosts file gives the name, set before each connect, while
// the URI (the Host header and the TLS server name) keeps the name, as the
// product's HTTPS transfers do.
template <typename TransportConfig>
class ResolvedTransport : public websocketpp::transport::asio::endpoint<TransportConfig> {
    using Base = websocketpp::transport::asio::endpoint<TransportConfig>;

public:
    // Stays empty for a URL that already names an address or localhost; async_connect then passes
    // the target through unchanged.
    void setAddress(const std::string& address) { m_address = address; }

protected:
    void async_connect(typename Base::transport_con_ptr connection, websocketpp::uri_ptr target,
                       websocketpp::transport::connect_handler done)
    {
        if (m_address.empty()) {
            Base::async_connect(connection, target, done);
            return;
        }
        // Only the host is swapped; the scheme, port and resource are carried over from the
        // target.
        auto byAddress = std::make_shared<websocketpp::uri>(target->get_secure(), m_address, target->get_port_str(),
                                                            target->get_resource());
        Base::async_connect(connection, byAddress, done);
        // The resolve runs on the event loop, after this; the TLS set-up
        // then reads the server name from the connection's URI.
        connection->set_uri(target);
    }

private:
    std::string m_address;
};

// The library picks its transport through these typedefs; without the second one the client would
// use the stock endpoint and ignore the address. The TLS socket settings still come from the
// inherited transport_config.
struct NotifyConfig : websocketpp::config::asio_tls_client {
    typedef NotifyConfig type;
    typedef ResolvedTransport<transport_config> transport_type;
};

using Client = websocketpp::client<NotifyConfig>;
using Context = asio::ssl::context;

// The APIs whose triggers no job waits on: raising one would hold the
// dispatcher for ever.
bool hasJob(int api)
{
    // An API added to notifyApiNames is dispatched by default, so one that no job serves must be
    // listed here as well.
    switch (api) {
    case 0: // verify
    case 6: // flushdns
    case 9: // sendcrash
    case 13: // users
    case 14: // wsauth
    case 15: // startbeats
    case 16: // stopbeats
        return false;
    default:
        return true;
    }
}

// The address up to its last path segment, which holds the key.
std::string withoutKey(const std::string& url)
{
    // "a/b/key" becomes "a/b"; a text without a slash is returned whole.
    const size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(0, slash);
}

bool isAddressOrLocalhost(const std::string& host)
{
    // Sized for the larger IPv6 form, so it holds either result; only the return value of
    // inet_pton matters here.
    unsigned char buffer[sizeof(in6_addr)];
    return host == "localhost" || ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string hostOf(const std::string& url)
{
    // This runs in Impl's initialiser list, where an escaping exception would end the construction
    // of the client; an empty host is returned instead.
    try {
        return websocketpp::uri(url).get_host();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

// Three threads work beside the owner: one runs the event loop and with it the handlers, one turns
// queued requests into triggers, one sends pings. onMessage only queues, because waiting there for
// a job would stall the event loop. Errors from all of them end up in m_failed, which is never
// reset, so a failed client stays failed.
class NotifyClient::Impl {
public:
    Impl(const std::string& url, Triggers& triggers, RefreshFlags& refreshCache, Timing timing)
        : m_url(url), m_host(hostOf(url)), m_apiTriggers(triggers), m_refreshCache(refreshCache),
          m_timing(std::move(timing))
    {
    }

    void connect();
    int start();
    void stop();

    std::atomic<bool> m_failed{false};
    // Starts true so that the first keep-alive round, which comes before any ping was sent, does
    // not count as a lost connection.
    std::atomic<bool> m_alive{true};

private:
    std::shared_ptr<Context> onTlsInit(websocketpp::connection_hdl);
    // Runs on the event loop and ends the wait in connect() on the owner's thread.
    void onOpen(websocketpp::connection_hdl) { m_connected.set(1); }
    // An orderly close counts as a failure too, so failed() reports it whichever side ended the
    // connection.
    void onClose(websocketpp::connection_hdl)
    {
        KYV_LOG(LOG_DEBUG, "websocket closed");
        m_failed = true;
        markClosed();
    }
    // Marks the connection closed as well, so that stop() does not wait for a closing handshake
    // after a failed opening.
    void onFail(websocketpp::connection_hdl)
    {
        m_failed = true;
        markClosed();
    }
    void markClosed()
    {
        {
            std::lock_guard lock(m_closedMutex);
            m_closed = true;
        }
        m_closedWake.notify_all();
    }
    // The result tells the library whether to answer with a pong; once the process is exiting none
    // is sent.
    bool onPing(websocketpp::connection_hdl, const std::string&) { return !isExiting(); }
    void onPong(websocketpp::connection_hdl, const std::string&) { m_alive = true; }
    // Only raises the flag; closing the connection is left to stop().
    void onPongTimeout(websocketpp::connection_hdl, const std::string& payload)
    {
        KYV_LOG(LOG_DEBUG, "websocket pong timeout " + payload);
        m_failed = true;
    }
    void onMessage(websocketpp::connection_hdl, Client::message_ptr message);
    void dispatchRequests();
    void keepAlive();
    void sleep(std::chrono::milliseconds length);
    bool stopping() const { return m_stopping.load(); }

    std::string m_url;
    std::string m_host;
    // Held by reference and used from the dispatch thread, so the triggers and the refresh flags
    // must outlive this object.
    Triggers& m_apiTriggers;
    RefreshFlags& m_refreshCache;
    Timing m_timing;

    Conditional m_connected;
    // Set once the connection is closed or its opening failed; its wait
    // does not end with the process's exit, as the close must still go out.
    std::mutex m_closedMutex;
    std::condition_variable m_closedWake;
    bool m_closed = false;
    Client m_client;
    std::thread m_runThread;
    Client::connection_ptr m_connection;
    std::mutex m_mutex;
    // Guarded by m_mutex. Keyed by API id, so three "home" messages arriving before the dispatcher
    // looks leave one entry, and a batch runs in ascending id order.
    std::map<int, std::string> m_pendingRequests;
    std::atomic<bool> m_stopping{false};
    std::thread m_dispatchThread;
    std::thread m_keepAliveThread;

    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;
};

// The ids serve as indexes into the trigger and refresh arrays, so each must lie within both.
const std::map<std::string, int>& NotifyClient::notifyApiNames()
{
    static const std::map<std::string, int> names{
        {"verify", 0},
        {"home", 1},
        {"update", 2},
        {"ovpn", 3},
        {"certificate", 5},
        {"flushdns", 6},
        {"identity", 7},
        {"lzt", 8},
        {"sendcrash", 9},
        {"register", 10},
        {"analyzers", 11},
        {"logout", 12},
        {"users", 13},
        {"wsauth", 14},
        {"startbeats", 15},
        {"stopbeats", 16},
        {"stoplzt", 17},
        {"uploadcrashes", 18},
        {"serverName", 19},
        {"subscription", 20},
        {"conCerts", 21},
        {"tunnelWFP", 23},
        {"pollTimes", 24},
        {"collectLogs", 25},
    };
    return names;
}

void NotifyClient::Impl::sleep(std::chrono::milliseconds length)
{
    // A supplied sleep function replaces the real wait and gets the same stop condition, so it has
    // to return early when that turns true.
    if (m_timing.sleep) {
        m_timing.sleep(length, [this] { return stopping(); });
        return;
    }
    std::unique_lock lock(m_sleepMutex);
    m_sleepWake.wait_for(lock, length, [this] { return stopping(); });
}

std::shared_ptr<Context> NotifyClient::Impl::onTlsInit(websocketpp::connection_hdl)
{
    auto context = std::make_shared<Context>(Context::tls_client);
    try {
        context->set_options(Context::default_workarounds | Context::no_sslv2 | Context::no_sslv3 | Context::no_compression | Context::single_dh_use);
        context->set_verify_mode(asio::ssl::verify_peer);
        // verify_peer needs trusted roots to accept any server: they come from the machine store's
        // bundle if it has one, else from OpenSSL's default locations.
        if (auto bundle = kyv::platform::MachineCertStore::rootBundle())
            context->load_verify_file(bundle->string());
        else
            context->set_default_verify_paths();
        // verify_peer alone would accept a valid chain issued for some other host; this also
        // requires the certificate to match m_host.
        context->set_verify_callback(asio::ssl::host_name_verification(m_host));
    } catch (const std::exception& error) {
        // A half-set context could skip the checks: no connection without them.
        KYV_LOG(LOG_ERROR, std::string("websocket TLS set-up failed: ") + error.what());
        m_failed = true;
        return nullptr;
    }
    return context;
}

// Blocks the constructor's caller until the connection opens or is given up. The outcome is
// reported through m_failed alone. On an early return m_runThread was never started, which stop()
// allows for.
void NotifyClient::Impl::connect()
{
    // Silences the library's own channels; its access log can print the resource path, whose last
    // segment holds the key.
    m_client.clear_access_channels(websocketpp::log::alevel::all);
    m_client.clear_error_channels(websocketpp::log::elevel::all);
    m_client.init_asio();
    using std::placeholders::_1;
    using std::placeholders::_2;
    // A connection takes over the handlers when it is created, so all of them are set before
    // get_connection. They hold a raw this, which is why stop() must join the event loop before
    // the object goes.
    m_client.set_tls_init_handler(std::bind(&Impl::onTlsInit, this, _1));
    m_client.set_open_handler(std::bind(&Impl::onOpen, this, _1));
    m_client.set_message_handler(std::bind(&Impl::onMessage, this, _1, _2));
    m_client.set_close_handler(std::bind(&Impl::onClose, this, _1));
    m_client.set_fail_handler(std::bind(&Impl::onFail, this, _1));
    m_client.set_ping_handler(std::bind(&Impl::onPing, this, _1, _2));
    m_client.set_pong_handler(std::bind(&Impl::onPong, this, _1, _2));
    m_client.set_pong_timeout(static_cast<long>(m_timing.pongTimeout.count()));
    m_client.set_pong_timeout_handler(std::bind(&Impl::onPongTimeout, this, _1, _2));

    KYV_LOG(LOG_DEBUG, "websocket connecting to " + withoutKey(m_url));
    websocketpp::lib::error_code error;
    auto target = std::make_shared<websocketpp::uri>(m_url);
    // A name is connected to by the address the machine resolves it to; the
    // handshake and the certificate check still carry the name.
    if (target->get_valid() && !isAddressOrLocalhost(target->get_host())) {
        const std::optional<std::string> address = kyv::platform::HostsFile::resolve(target->get_host());
        if (!address) {
            KYV_LOG(LOG_ERROR, "could not create connection because: the host name " + target->get_host() + " does not resolve");
            m_failed = true;
            return;
        }
        m_client.setAddress(*address);
    }
    m_connection = m_client.get_connection(target, error);
    if (error) {
        KYV_LOG(LOG_ERROR, "could not create connection because: " + error.message());
        // An empty m_connection tells stop() that there is nothing to close.
        m_connection.reset();
        m_failed = true;
        return;
    }
    // Queues the connect before the loop starts, as run() returns at once when it has no work.
    m_client.connect(m_connection);
    // Reset before the loop thread exists; done later, it could wipe out the 1 that onOpen sets.
    m_connected.set(0);
    m_runThread = std::thread([this] {
        // An exception leaving a thread function would terminate the process, so it is turned into
        // a failed client.
        try {
            m_client.run();
        } catch (const std::exception& failure) {
            KYV_LOG(LOG_ERROR, std::string("websocket event loop ended: ") + failure.what());
            m_failed = true;
        }
    });
    // A refused TLS set-up or handshake fails at once; it need not wait out the time-out.
    const auto deadline = std::chrono::steady_clock::now() + m_timing.connectTimeout;
    // Waits in short slices to look at the failure flag, the process's exit and the deadline in
    // between. All three leave by the same branch, so the time-out message appears for each of
    // them.
    while (!m_connected.waitFor(50, 1)) {
        if (m_failed || isExiting() || std::chrono::steady_clock::now() >= deadline) {
            m_failed = true;
            KYV_LOG(LOG_DEBUG, "websocket timed out");
            return;
        }
    }
}

// Messages that came in since the connection opened are already queued and go out once the
// dispatch thread runs. Call it once at most: assigning to a std::thread that is still joinable
// terminates the process.
int NotifyClient::Impl::start()
{
    if (m_failed)
        return -1;
    m_dispatchThread = std::thread([this] { dispatchRequests(); });
    m_keepAliveThread = std::thread([this] { keepAlive(); });
    return 0;
}

void NotifyClient::Impl::onMessage(websocketpp::connection_hdl, Client::message_ptr message)
{
    std::unique_lock lock(m_mutex, std::defer_lock);
    // Polls instead of blocking on the lock, so that the process's exit is noticed while another
    // thread holds it.
    while (!lock.try_lock()) {
        if (isExiting()) {
            KYV_LOG(LOG_DEBUG, "websocket shutting down, discarding message");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (isExiting()) {
            KYV_LOG(LOG_DEBUG, "websocket shutting down, discarding message");
            return;
        }
    }
    if (isExiting()) {
        lock.unlock();
        KYV_LOG(LOG_DEBUG, "websocket shutting down, discarding message");
        return;
    }
    const std::string& payload = message->get_payload();
    KYV_LOG(LOG_DEBUG, "got " + logExcerpt(payload) + " from notify websocket");
    json_tokener* tokener = json_tokener_new();
    json_object* document = json_tokener_parse_ex(tokener, payload.c_str(), static_cast<int>(payload.size()));
    // Text after the object, or an embedded NUL, is no object either.
    const bool whole = document && json_tokener_get_parse_end(tokener) == payload.size();
    json_tokener_free(tokener);
    json_object* member = nullptr;
    std::string name;
    // {"callAPI":"home"} gives "home", queued below as id 1. Any other shape leaves name empty,
    // which the table does not contain, so it is reported as strange. The string belongs to
    // document and is therefore copied before the release below.
    if (whole && json_object_is_type(document, json_type_object) && json_object_object_get_ex(document, "callAPI", &member) && json_object_is_type(member, json_type_string))
        name = json_object_get_string(member);
    json_object_put(document);
    const auto& names = notifyApiNames();
    const auto found = names.find(name);
    if (found == names.end()) {
        KYV_LOG(LOG_ERROR, "got strange message from notify websocket" + logExcerpt(payload));
        return;
    }
    KYV_LOG(LOG_INFO, "enqueuing request to " + name);
    m_pendingRequests.emplace(found->second, name);
}

// Takes the whole queue at once, then serves it one request at a time: raise the trigger, wait
// until it is back at 0, go on to the next.
void NotifyClient::Impl::dispatchRequests()
{
    while (!stopping()) {
        std::vector<std::pair<int, std::string>> batch;
        bool coolOff = false;
        {
            std::unique_lock lock(m_mutex);
            for (const auto& [api, name] : m_pendingRequests) {
                if (!m_apiTriggers[static_cast<size_t>(api)].isOlderThan(5))
                    coolOff = true;
                batch.emplace_back(api, name);
            }
            // Cleared under the lock that covered the copying, so a message lands either in this
            // batch or in the next one.
            m_pendingRequests.clear();
        }
        if (batch.empty()) {
            // onMessage does not wake this sleep, so a new request can wait up to a second before
            // it is picked up.
            sleep(std::chrono::milliseconds(1000));
            continue;
        }
        // One recently run API delays the whole batch by 5 seconds; requests arriving during the
        // pause go into the next batch.
        if (coolOff) {
            KYV_LOG(LOG_DEBUG, "got request for the same API in a 5 second interval, cooling off for a bit");
            sleep(std::chrono::milliseconds(5000));
        }
        for (const auto& [api, name] : batch) {
            if (stopping())
                return;
            if (!hasJob(api)) {
                KYV_LOG(LOG_INFO, "websocket request for " + name + " has no job, not dispatching it");
                continue;
            }
            Conditional& trigger = m_apiTriggers[static_cast<size_t>(api)];
            // Set before the trigger is raised, so that the job finds the flag in place when it
            // wakes.
            m_refreshCache[static_cast<size_t>(api)] = true;
            trigger.set(1);
            KYV_LOG(LOG_DEBUG, "websocket waiting for " + name + " data to update");
            // Also ends when this client goes, so that its destructor is not held up.
            while (!stopping() && !trigger.waitFor(100, 0)) {
                if (isExiting())
                    break;
            }
            KYV_LOG(LOG_DEBUG, "websocket done waiting for " + name + " data to update");
        }
    }
}

// Each round judges the ping of the round before: one sent at 30 seconds and still unanswered at
// 60 marks the client failed. Pings go on after that until stop() is called.
void NotifyClient::Impl::keepAlive()
{
    while (!stopping()) {
        sleep(std::chrono::milliseconds(30000));
        if (stopping())
            return;
        if (!m_alive) {
            m_failed = true;
            KYV_LOG(LOG_DEBUG, "lost connection to server");
        }
        // Cleared before the ping goes out; the other way round, a quick pong could be overwritten
        // and the next round would report a loss.
        m_alive = false;
        websocketpp::lib::error_code ignored;
        // The error can be ignored because a ping that was not sent brings no pong, which the next
        // round notices.
        m_client.ping(m_connection, "heartbeat", ignored);
    }
}

// The order matters: the flag and the wake-up release the worker threads, the close needs the
// event loop still running, and only then is the loop stopped and everything joined.
void NotifyClient::Impl::stop()
{
    m_stopping = true;
    {
        // m_stopping is set without this mutex, so taking it once lets a thread that has just
        // tested the flag reach its wait. Without that the notification could be missed and
        // keepAlive would sleep out its 30 seconds.
        std::lock_guard lock(m_sleepMutex);
    }
    m_sleepWake.notify_all();
    if (m_connection) {
        KYV_LOG(LOG_INFO, "closing websocket connection");
        websocketpp::lib::error_code error;
        m_client.close(m_connection, websocketpp::close::status::normal, "reconnecting", error);
        if (error)
            KYV_LOG(LOG_ERROR, "could not close connection because: " + error.message());
    }
    if (m_runThread.joinable()) {
        KYV_LOG(LOG_INFO, "stopping websocket");
        // The closing handshake gets a moment before the loop is stopped.
        if (m_connection) {
            std::unique_lock lock(m_closedMutex);
            // onClose or onFail ends this wait early; a server that does not answer costs 2
            // seconds at most.
            m_closedWake.wait_for(lock, std::chrono::seconds(2), [this] { return m_closed; });
        }
        m_client.stop();
        m_runThread.join();
    }
    // Both workers use members of this object, and destroying a joinable std::thread terminates
    // the process, so they are joined here. start() may never have run, hence the checks.
    if (m_dispatchThread.joinable())
        m_dispatchThread.join();
    if (m_keepAliveThread.joinable())
        m_keepAliveThread.join();
}

// Returns only when connect() is done, which can take up to the connect time-out. A failed
// connection is not thrown; it shows in failed() and in start() returning -1.
NotifyClient::NotifyClient(const std::string& url, Triggers& triggers, RefreshFlags& refreshCache, Timing timing)
    : m_impl(std::make_unique<Impl>(url, triggers, refreshCache, std::move(timing)))
{
    // Fills the static table before connect() starts the thread whose onMessage reads it.
    notifyApiNames();
    m_impl->connect();
}

NotifyClient::~NotifyClient()
{
    // Must finish before m_impl is freed, since the threads hold a raw pointer to it.
    m_impl->stop();
}

int NotifyClient::start()
{
    return m_impl->start();
}

bool NotifyClient::failed() const
{
    return m_impl->m_failed.load();
}
