/*
 * Talks HTTPS to the agent's bridge on the local host: a POST that hands back the reply text with
 * a status, and a GET heartbeat reduced to true or false. Both copy the CA, check the host name,
 * take a leased easy handle, put headers, trust, address, buffer and time limits on it, and
 * perform one transfer. The helpers return an empty optional on success, so a filled one stops the
 * request before anything is sent. libcurl keeps plain pointers to the header list, the resolve
 * list and the reply vector, so these stay locals of the calling operation until its transfer has
 * ended.
 */
#include "corelib/VTCurl.h"

#include "common/KYVLogger.h"
#include "corelib/BridgeHandlePool.h"
#include "corelib/CurlHandles.h"
#include "corelib/KYVConstants.h"
#include "corelib/VTString.h"
#include "platform/sockets/LoopbackSocket.h"

#include <optional>
#include <vector>

using namespace CurlHandles;

namespace {

// The value the agent compares every request's Authorization header with.
// Neither it nor the constant it is made of may reach a log.
std::string bridgeAuthorization(const std::string& udid)
{
    // SHA-256 in hex over the identity followed directly by the constant. The POST passes the
    // object's own UDID, whatever host it was given; the heartbeat passes the host name it chose.
    return VTString::sha256Hex(udid + KYVConstants::sharedConstant());
}

// A refused option ends a bridge request: the returned text carries the
// library's code, the log line its text.
struct Refusal {
    std::string text;
};

// Empty for CURLE_OK, so callers can test and bind the outcome in one `if`. Otherwise the numeric
// code is appended to the prefix: CURLE_OUT_OF_MEMORY turns "Failed to set CURLOPT_URL: " into
// "Failed to set CURLOPT_URL: 27", while the log gets the library's wording.
std::optional<Refusal> refuse(const std::string& prefix, CURLcode result)
{
    if (result == CURLE_OK)
        return std::nullopt;
    KYV_LOG(LOG_ERROR, prefix + curl_easy_strerror(result));
    return Refusal{prefix + std::to_string(static_cast<int>(result))};
}

// What both bridge operations share: the bridge CA as the only trust, the
// UDID pinned to the local host's address, where the agent's bridge listens,
// IPv4 only (a refusal of that alone is logged under `familyTag` and passed
// over).
std::optional<Refusal> setBridgeConnection(CURL* easy, const std::string& operation, const std::string& familyTag,
                                           const std::string& ca,
                                           const std::string& url, const std::string& hostPort,
                                           HeaderList& resolve)
{
    const std::string failed = operation + ": Failed to set ";
    const CURLcode family = curl_easy_setopt(easy, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    if (family != CURLE_OK)
        KYV_LOG(LOG_ERROR, familyTag + ": Failed to set CURLOPT_IPRESOLVE, continuing " + curl_easy_strerror(family));
    // With CURLSSLOPT_NO_REVOKE, Schannel makes no revocation check, so the handshake does not
    // wait on a revocation server.
    if (auto refused = refuse(failed + "CURLOPT_SSL_OPTIONS: ",
                              curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS,
                                               static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT | CURLSSLOPT_NO_REVOKE))))
        return refused;
    // The const_cast is needed only because curl_blob's field is not const. CURL_BLOB_COPY makes
    // the library duplicate the bytes, so `ca` need not outlive this call.
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    if (auto refused = refuse(failed + "CURLOPT_CAINFO_BLOB: ", curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob)))
        return refused;
    // The library's own bundle and folder would be trusted beside the blob.
    if (auto refused = refuse(failed + "CURLOPT_CAINFO: ", curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr)))
        return refused;
    if (auto refused = refuse(failed + "CURLOPT_CAPATH: ", curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr)))
        return refused;
    if (auto refused = refuse(failed + "CURLOPT_URL: ", curl_easy_setopt(easy, CURLOPT_URL, url.c_str())))
        return refused;
    KYV_LOG(LOG_DEBUG, operation + ": CURLOPT_URL: " + url);
    // The entry has the form host:port:address. Host "abc" and port 9000 give "abc:9000:" plus the
    // local address, so libcurl connects there without a DNS lookup and still checks the
    // certificate against "abc". It matches on host and port, so `hostPort` must be the same text
    // the URL was built from.
    const std::string resolveEntry = hostPort + ":" + kyv::platform::LoopbackSocket::localHost();
    // The list goes into the caller's `resolve`, not a local: libcurl reads it during the
    // transfer, after this function has returned.
    resolve.reset(curl_slist_append(nullptr, resolveEntry.c_str()));
    if (!resolve) {
        KYV_LOG(LOG_ERROR, operation + ": Failed to create CURLOPT_RESOLV: " + curl_easy_strerror(CURLE_OK));
        return Refusal{operation + ": Failed to create CURLOPT_RESOLV: 0"};
    }
    return refuse(failed + "CURLOPT_RESOLVE: ", curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get()));
}

// Seconds for the whole transfer, chosen by the first substring found anywhere in the route. Order
// matters: "sase/collectLogs" matches two cases and gets 300, not 120. Routes that match nothing
// get 30.
long bridgeTimeout(const std::string& route)
{
    if (route.find("collectLogs") != std::string::npos) {
        KYV_LOG(LOG_DEBUG, "getKyvAgentV2ResponsePost: Setting timeout to 300 as collectLogs was called.");
        return 300;
    }
    if (route.find("elasticfile") != std::string::npos) {
        KYV_LOG(LOG_DEBUG, "getKyvAgentV2ResponsePost: Setting timeout to 120 as elasticfile was called.");
        return 120;
    }
    if (route.find("sase/") != std::string::npos) {
        KYV_LOG(LOG_DEBUG, "getKyvAgentV2ResponsePost: Setting timeout to 120 for: " + route);
        return 120;
    }
    return 30;
}

// CURLOPT_TIMEOUT covers the connect phase too, so the equal connect limit adds no time:
// connecting may use up the whole allowance, but both phases together stay within `seconds`.
std::optional<Refusal> setTimeoutPair(CURL* easy, const std::string& operation, long seconds)
{
    if (auto refused = refuse(operation + ": Failed to set CURLOPT_TIMEOUT: ", curl_easy_setopt(easy, CURLOPT_TIMEOUT, seconds)))
        return refused;
    return refuse(operation + ": Failed to set CURLOPT_CONNECTTIMEOUT: ",
                  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, seconds));
}

// Without a write function libcurl prints the body to standard output. The cast gives the variadic
// call the exact pointer type the callback receives back, and `reply` must stay in place until the
// transfer ends.
std::optional<Refusal> setReplyBuffer(CURL* easy, const std::string& operation, std::vector<char>& reply)
{
    if (auto refused = refuse(operation + ": Failed to set CURLOPT_WRITEFUNCTION: ",
                              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &VTCurl::writeToBuffer)))
        return refused;
    return refuse(operation + ": Failed to set CURLOPT_WRITEDATA: ",
                  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&reply)));
}

} // namespace

std::string VTCurl::agentCA() const
{
    // Returns a copy made under the lock, so a request keeps one consistent CA even if another
    // thread replaces it meanwhile.
    std::lock_guard lock(m_agentCAMutex);
    return m_agentCA;
}

std::string VTCurl::getKyvAgentV2Response(const std::string& host, int port, const std::string& route,
                                          const std::string& body, bool refreshCache, uint32_t& status)
{
    // Stays in force for every return before the transfer. The returned string is the error text
    // in those cases and the bridge's body otherwise, so callers must look at `status` to tell
    // them apart.
    status = 417;
    const std::string ca = agentCA();
    if (!s_curlReady || ca.empty()) {
        const std::string text = "getKyvAgentV2Response: cannot run yet, the HTTPS library or the agent CA is not set up";
        KYV_LOG(LOG_ERROR, text);
        return text;
    }
    // The host goes into the URL and the resolve entry, and the CA is
    // checked against it: only a plain DNS name will do.
    if (!isValidHostName(host, false)) {
        const std::string text = "getKyvAgentV2Response: the agent host name is not a valid DNS name";
        KYV_LOG(LOG_ERROR, text);
        return text;
    }
    const BridgeHandlePool::Lease handle = BridgeHandlePool::take();
    if (!handle) {
        KYV_LOG(LOG_ERROR, "getKyvAgentV2Response: Could not initialize curl instance for url:" + route);
        return "getKyvAgentV2Response: Could not initialize curl instance for url: " + route;
    }
    CURL* easy = handle.get();
    const std::string operation = "getKyvAgentV2Response";

    HeaderList headers(curl_slist_append(nullptr, "Content-Type:application/x-www-form-urlencoded"));
    // Appending to a non-empty list returns the same head, so `headers` remains the sole owner and
    // `grown` only shows success; giving it an owner as well would free the list twice. On failure
    // the first header is still released by `headers`.
    curl_slist* grown = headers ? curl_slist_append(headers.get(), ("Authorization:" + bridgeAuthorization(getUDID())).c_str()) : nullptr;
    if (!grown)
        return "getKyvAgentV2Response: headers_next";
    if (auto refused = refuse(operation + ": Failed to set CURLOPT_HTTPHEADER: ",
                              curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get())))
        return refused->text;

    const std::string hostPort = host + ":" + std::to_string(port);
    std::string url = "https://" + hostPort + "/" + route;
    if (refreshCache)
        url += "?refreshCache=1";
    HeaderList resolve;
    if (auto refused = setBridgeConnection(easy, operation, "CURL", ca, url, hostPort, resolve))
        return refused->text;

    // The body is never logged: it carries the callers' credentials.
    if (auto refused = refuse("getKyvAgentV2ResponsePost: Failed to set CURLOPT_POST", curl_easy_setopt(easy, CURLOPT_POST, 1L)))
        return refused->text;
    // Must come before CURLOPT_COPYPOSTFIELDS, which copies as many bytes as this size says.
    // Without it the library would measure with strlen and cut a body at its first zero byte.
    if (auto refused = refuse("getKyvAgentV2ResponsePost: Failed to set CURLOPT_POSTFIELDSIZE ",
                              curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()))))
        return refused->text;
    if (!body.empty()) {
        const CURLcode copied = curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
        if (copied != CURLE_OK)
            KYV_LOG(LOG_ERROR, std::string("getKyvAgentV2ResponsePost: Failed to set CURLOPT_COPYPOSTFIELDS ")
                                   + curl_easy_strerror(copied));
    }
    std::vector<char> reply;
    if (auto refused = setReplyBuffer(easy, operation, reply))
        return refused->text;
    if (auto refused = setTimeoutPair(easy, operation, bridgeTimeout(route)))
        return refused->text;

    // Blocks the calling thread until the reply is complete or the route's time limit runs out.
    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
        status = 503;
        KYV_LOG(LOG_ERROR, std::string("getKyvAgentV2Response: Could not perform curl operation(") + curl_easy_strerror(result)
                               + "() url: " + route);
        return "getKyvAgentV2Response: Could not perform curl operation(" + std::to_string(static_cast<int>(result))
            + "() url: " + route;
    }
    // CURLE_OK only means the exchange completed. Nothing here asks libcurl to fail on HTTP
    // errors, so a 404 or 500 also arrives here, and its body is returned with that status.
    status = static_cast<uint32_t>(responseCode(easy));
    // An empty body is logged even with a 200, but it is no failure: `status` stands and the
    // caller gets an empty string.
    if (reply.empty())
        KYV_LOG(LOG_ERROR, "getKyvAgentV2Response: Tried to get '" + url + "', but got no data, error is " + std::to_string(status));
    // Built from the range rather than a C string, so zero bytes in the reply survive.
    return std::string(reply.begin(), reply.end());
}

bool VTCurl::pingKyvAgentV2(const std::string& name, int port, const std::string& udid)
{
    // Without a CA every heartbeat fails the same way: the first and every
    // 600th ping in a row say so.
    const std::string ca = agentCA();
    if (ca.empty()) {
        // The old value is tested before the increment: 0 logs the first ping, 600 the 601st, 1200
        // the 1201st.
        if (m_missingCaPings++ % 600 == 0)
            KYV_LOG(LOG_DEBUG, "pingKyvAgentV2: missing CA");
        return false;
    }
    // Restarts the count, so a CA that goes missing again is logged at its first failed ping.
    m_missingCaPings = 0;
    // This one name serves as URL host, resolve entry, certificate name and input to the
    // Authorization hash.
    const std::string host = udid.empty() ? name : udid;
    if (host.empty()) {
        KYV_LOG(LOG_DEBUG, "pingKyvAgentV2: empty UDID and server name");
        return false;
    }
    if (!s_curlReady || !isValidHostName(host, false)) {
        KYV_LOG(LOG_DEBUG, "pingKyvAgentV2: library not ready or invalid host name");
        return false;
    }
    const BridgeHandlePool::Lease handle = BridgeHandlePool::take();
    if (!handle) {
        KYV_LOG(LOG_ERROR, "pingKyvAgentV2: Could not initialize curl instance");
        return false;
    }
    CURL* easy = handle.get();
    const std::string operation = "pingKyvAgentV2";
    HeaderList headers(curl_slist_append(nullptr, ("Authorization:" + bridgeAuthorization(host)).c_str()));
    if (!headers)
        return false;
    // `refuse` has already logged the reason; with only a bool to return, its text is dropped here
    // and in the checks below.
    if (refuse(operation + ": Failed to set CURLOPT_HTTPHEADER: ", curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get())))
        return false;

    const std::string hostPort = host + ":" + std::to_string(port);
    const std::string url = "https://" + hostPort + "/heartbeat";
    HeaderList resolve;
    if (setBridgeConnection(easy, operation, operation, ca, url, hostPort, resolve))
        return false;
    // Selects GET whatever method the handle was last set to.
    if (refuse(operation + ": Failed to set CURLOPT_HTTPGET: ", curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L)))
        return false;
    std::vector<char> reply;
    // The body is collected only to keep it off standard output and is never read. Two seconds
    // bound the whole heartbeat, connecting included.
    if (setReplyBuffer(easy, operation, reply) || setTimeoutPair(easy, operation, 2))
        return false;

    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
        KYV_LOG(LOG_ERROR, std::string("pingKyvAgentV2: Could not perform curl operation(") + curl_easy_strerror(result)
                               + "() url: heartbeat");
        return false;
    }
    const long code = responseCode(easy);
    KYV_LOG(LOG_DEBUG, "pingKyvAgentV2: '" + url + "', returned status " + std::to_string(code));
    return code == 200;
}
