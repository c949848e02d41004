/*
 * Sends small blocking requests: a plain GET, a health check and two form POSTs. Each takes a
 * handle, sets its options, performs, and turns a transfer failure into empty text, false or a log
 * line. Where the reply matters, writeToChunk gathers it in a ChunkOwner on the stack, and the
 * text is copied out before that owner is destroyed. Both POSTs renew the signature before they
 * add the standard headers, since those carry it.
 */
#include "corelib/VTCurl.h"

#include "common/KYVLogger.h"
#include "corelib/CurlHandles.h"
#include "platform/sockets/CurlGuard.h"
#include "version/ProductVersion.h"

#include <iostream>

using namespace CurlHandles;

namespace {

// The %s is still open, so the text has to pass through formatUrl before curl can use it.
const char* const kAnalysisUrl = "https://%s/v1/agent/analysis";

// The analysis reply is not used; without a sink of our own the library
// would print it on standard output.
size_t discardReply(char*, size_t size, size_t count, void*)
{
    // Claims every byte as taken, for example 512 for size 1 and count 512. A smaller number would
    // make libcurl fail the transfer with a write error.
    return size * count;
}

// The two options belong together: writeToChunk gets the chunk back as an untyped pointer. The
// chunk must outlive curl_easy_perform.
void setReplyChunk(CURL* easy, VTCurl::MemoryChunk& chunk)
{
    setOption(easy, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &VTCurl::writeToChunk);
    setOption(easy, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&chunk));
}

} // namespace

// The body is returned whatever the status says: a 404 with an error page gives that page as the
// result and 404 in status. Callers have to look at status before they use the text. If no handle
// could be had, status is left untouched.
std::string VTCurl::getNormalResponse(const std::string& url, int32_t timeoutMs, int32_t& status)
{
    EasyHandle handle = startTransfer("CURL: getNormalResponse called before curl was ready: ",
                                      "CURL: Could not initialize curl instance for url:" + url);
    if (!handle)
        return {};
    CURL* easy = handle.get();
    ChunkOwner reply;
    setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
    setStandardOptions(easy, true);
    setReplyChunk(easy, reply.chunk);
    setTimeouts(easy, wholeSeconds(timeoutMs));

    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
        // Set here, not by a server: a transfer that failed, for example by timeout, looks to the
        // caller like an unavailable service.
        status = 503;
        KYV_LOG(LOG_WARN, std::string("WAPI: Could not perform curl operation(") + curl_easy_strerror(result) + "() url: " + url);
        return {};
    }
    status = static_cast<int32_t>(responseCode(easy));
    // No body arrived, as with a 204. The result is empty, but status still holds the server's
    // answer.
    if (!reply.chunk.data) {
        KYV_LOG(LOG_ERROR, "WAPI: Tried to get '" + url + "', but got no data, error is " + std::to_string(status));
        return {};
    }
    // The length is passed along, so zero bytes inside the body survive and no terminator is
    // needed.
    return std::string(reply.chunk.data, reply.chunk.size);
}

// The timeout is in whole seconds here, while the other requests take milliseconds: 5 in this
// method equals 5000 in getNormalResponse. curlResult tells why a transfer failed; a wrong status
// is not shown there. A 500 where 200 was expected gives false with curlResult 0.
bool VTCurl::healthCheck(const std::string& url, int32_t timeoutSeconds, int32_t expectedStatus, int32_t& curlResult)
{
    EasyHandle handle = startTransfer("CURL: healthCheck called before curl was ready: ",
                                      "CURL: Could not initialize curl instance for ip:" + url);
    if (!handle)
        return false;
    CURL* easy = handle.get();
    ChunkOwner reply;
    setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
    const std::string userAgent = std::string("Mozilla/5.0 Velto/") + kyv::productVersion();
    // Comes before the trace options, because for one and the same option the later setting wins.
    // It is used in place of setStandardOptions since it takes the user agent as an argument.
    setCommonOptions(easy, true, userAgent);
    // Health checks are always traced, whatever the process-wide switch says.
    setOption(easy, CURLOPT_DEBUGFUNCTION, "CURLOPT_DEBUGFUNCTION", &VTCurl::healthCheckTrace);
    setOption(easy, CURLOPT_VERBOSE, "CURLOPT_VERBOSE", 1L);
    setReplyChunk(easy, reply.chunk);
    setTimeouts(easy, static_cast<long>(timeoutSeconds));

    const CURLcode result = curl_easy_perform(easy);
    curlResult = static_cast<int32_t>(result);
    // Stays 0 when the transfer fails, so the final comparison then fails for any real HTTP
    // status.
    long code = 0;
    if (result == CURLE_OK) {
        curlResult = static_cast<int32_t>(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code));
        if (code != expectedStatus)
            KYV_LOG(LOG_INFO, "Unexpected Http Health Check response: " + std::to_string(code));
    }
    return code == expectedStatus;
}

std::string VTCurl::postResults(const std::string& urlTemplate, int32_t timeoutMs, const std::string& fields)
{
    const std::string url = formatUrl(urlTemplate);
    if (!s_curlReady) {
        KYV_LOG(LOG_ERROR, "CURL: postResults called before curl was ready: ");
        return {};
    }
    EasyHandle handle(kyv::platform::CurlGuard::newHandle());
    updateSignature();
    // A missing handle is turned into a missing list, so the one test below covers both failures.
    HeaderList headers(handle ? curl_slist_append(nullptr, kFormContentType) : nullptr);
    if (!headers) {
        std::cerr << "CURL: unable to initialize curl message for some reason, moving on" << std::endl;
        return {};
    }
    // Adds to the end of the existing list, whose head stays with its owner; the returned pointer
    // is needed just to detect failure.
    if (!addStandardHeaders(headers.get())) {
        KYV_LOG(LOG_ERROR, "Unable to add standard headers");
        return {};
    }
    CURL* easy = handle.get();
    ChunkOwner reply;
    setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
    setStandardOptions(easy, false);
    setTimeouts(easy, wholeSeconds(timeoutMs));
    setOption(easy, CURLOPT_POST, "CURLOPT_POST", 1L);
    setOption(easy, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers.get());
    // libcurl keeps this pointer without copying and measures the text up to its first zero byte.
    // So fields must stay unchanged until the transfer returns and must be text, not binary data.
    setOption(easy, CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", fields.c_str());
    setReplyChunk(easy, reply.chunk);

    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
        KYV_LOG(LOG_WARN, std::string("WAPI: Could not perform curl operation(") + curl_easy_strerror(result) + ") url: " + url);
        return {};
    }
    // The status goes no further than the log; the caller gets the body, or empty text, and no
    // code.
    const long code = responseCode(easy);
    if (!reply.chunk.data) {
        KYV_LOG(LOG_DEBUG, "Posted to '" + url + "', but got no response, error is " + std::to_string(code));
        return {};
    }
    return std::string(reply.chunk.data, reply.chunk.size);
}

// Nothing is reported back to the caller: each failure on the way ends in a log line and an early
// return.
void VTCurl::postAnalysisResponse(const std::string& body)
{
    const std::string url = formatUrl(kAnalysisUrl);
    EasyHandle handle = startTransfer("CURL: postAnalysisResponse called before curl was ready: ",
                                      "CURL: Could not initialize curl instance for posting analysis results");
    if (!handle)
        return;
    HeaderList headers(curl_slist_append(nullptr, kFormContentType));
    if (!headers) {
        KYV_LOG(LOG_ERROR, "CURL: Could not add header for analysis results");
        return;
    }
    // Analyses run long after the last request: a stale signature is refused.
    updateSignature();
    if (!addStandardHeaders(headers.get())) {
        KYV_LOG(LOG_ERROR, "Unable to add standard headers");
        return;
    }
    CURL* easy = handle.get();
    setOption(easy, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers.get());
    setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
    setStandardOptions(easy, true);
    setTimeouts(easy, 30L);
    setOption(easy, CURLOPT_POST, "CURLOPT_POST", 1L);
    setOption(easy, CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", body.c_str());
    // Without CURLOPT_WRITEDATA the callback's last argument is not meaningful here, which is fine
    // because discardReply ignores it.
    setOption(easy, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &discardReply);

    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK)
        KYV_LOG(LOG_ERROR, std::string("CURL: Failed to post (err:") + curl_easy_strerror(result) + ") to post analysis ");
}
