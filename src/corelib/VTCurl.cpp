/*
 * Sends API requests through libcurl and turns each outcome, transport failures included, into an
 * ApiResponse with a status and a retry delay. sendApiRequest() is the centre: it tries a canned
 * reply, fills the host into the URL, renews the signature, builds the headers, performs the
 * transfer and maps the result. Server name, UDID, serial and signature are shared between
 * threads, and each is copied out under its mutex. The first VTCurl made initialises libcurl, and
 * globalCleanup() must come after the last transfer.
 */
#include "corelib/VTCurl.h"

#include "common/KYVLogger.h"
#include "common/OSInfo.h"
#include "corelib/BridgeHandlePool.h"
#include "corelib/CurlHandles.h"
#include "corelib/KYVConstants.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "corelib/VTString.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/certs/RootStoreCache.h"
#include "version/ProductVersion.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

// Set by the first constructor and cleared by globalCleanup(). While it is false requests are
// answered without touching libcurl and file downloads abort.
std::atomic<bool> VTCurl::s_curlReady{false};
std::atomic<bool> VTCurl::s_curlDebugEnabled{false};

using namespace CurlHandles;

namespace {

// Each step runs once per process: a VTCurl made after the cleanup does not initialise libcurl
// again.
std::once_flag s_setupGuard;
std::once_flag s_cleanupGuard;

bool headerNameIs(std::string_view line, std::string_view name)
{
    // The colon must follow the name directly: "Signature: x" matches "Signature", while
    // "Signatures: x" has an s at index 9 and does not. The length test keeps that index inside
    // the line.
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    // Header names ignore case. The casts are needed because tolower() is undefined for negative
    // char values.
    return std::equal(name.begin(), name.end(), line.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// An outgoing header block with the credentials cut off after their names.
std::string maskCredentials(std::string_view block)
{
    std::string masked;
    while (!block.empty()) {
        size_t end = block.find('\n');
        // A line keeps its line break, and a last line without one runs to the end of the block.
        // "Host: a" followed by "Authorization: Bearer x" comes out as "Host: a" and
        // "Authorization:".
        std::string_view line = block.substr(0, end == std::string_view::npos ? block.size() : end + 1);
        block.remove_prefix(line.size());
        if (headerNameIs(line, "Authorization"))
            masked += "Authorization:\r\n";
        else if (headerNameIs(line, "Signature"))
            masked += "Signature:\r\n";
        else
            masked += line;
    }
    return masked;
}

int64_t systemNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void readRetryAfter(CURL* handle, int64_t& retryAfter)
{
    curl_off_t seconds = 0;
    // libcurl reports 0 when the reply had no Retry-After header, so the 5 stands only if the
    // query itself fails.
    retryAfter = curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &seconds) == CURLE_OK ? static_cast<int64_t>(seconds) : 5;
    KYV_LOG(LOG_ERROR, "Got 429, retry after is " + std::to_string(retryAfter));
}

// The status for a transfer that ended without a reply (certificate trouble
// is reported apart so the caller can tell it from a busy server).
int32_t failedTransferStatus(CURLcode result)
{
    if (result == CURLE_SSL_CACERT_BADFILE) {
        KYV_LOG(LOG_ERROR, "CURL: could not load bundle, setting 495 error");
        return 495;
    }
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
        KYV_LOG(LOG_ERROR, "CURL: could not verify client, setting 495 error");
        return 495;
    }
    // A timeout, a refused connection or a failed lookup thus looks like a busy server, and the
    // caller is told to retry.
    return 429;
}

// The form header and the standard block, or null (logged) when they cannot be built.
HeaderList requestHeaders(const VTCurl& client, const std::string& url)
{
    HeaderList headers(curl_slist_append(nullptr, kFormContentType));
    if (!headers) {
        KYV_LOG(LOG_ERROR, "CURL: Could not add header for url:" + url);
        return headers;
    }
    // Appending to a list that has entries keeps its head, so headers still owns the whole list
    // and the result needs only a test for null. On failure the lines added so far are freed by
    // the reset.
    if (!client.addStandardHeaders(headers.get())) {
        KYV_LOG(LOG_ERROR, "Unable to add standard headers");
        headers.reset();
    }
    return headers;
}

} // namespace

VTCurl::VTCurl()
{
    // Global initialisation has to happen once, before any handle is made, however many clients
    // are constructed at the same time.
    std::call_once(s_setupGuard, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        s_curlReady = true;
    });
    // Runs the slow command now, so that later signatures normally find the serial stored.
    getSerial();
}

void VTCurl::globalCleanup()
{
    if (!s_curlReady)
        return;
    std::call_once(s_cleanupGuard, [] {
        // Pooled handles must be closed while libcurl is still initialised, so this comes before
        // the global cleanup.
        BridgeHandlePool::closeAll();
        curl_global_cleanup();
        s_curlReady = false;
    });
}

void VTCurl::setServerName(const std::string& host)
{
    // The name replaces the slot in formatUrl(), so a change applies from the next URL that is
    // built.
    std::lock_guard lock(m_identityMutex);
    m_serverName = host;
}

void VTCurl::setKyvAgentV2CA(const std::string& pem)
{
    std::lock_guard lock(m_agentCAMutex);
    m_agentCA = pem;
}

void VTCurl::setCurlDebug(bool on)
{
    if (s_curlDebugEnabled == on)
        return;
    KYV_LOG(LOG_DEBUG, on ? "Setting curl debugging on" : "Setting curl debugging off");
    s_curlDebugEnabled = on;
}

void VTCurl::setCommonOptions(CURL* handle, bool allowDebugTrace, const std::string& userAgent) const
{
    if (!s_curlReady)
        return;
    setOption(handle, CURLOPT_USERAGENT, "CURLOPT_USERAGENT", userAgent.c_str());
    // Best effort tolerates a revocation list that is missing or cannot be reached; m_noRevoke
    // adds the flag that turns the check off. Both flags apply to the Windows TLS backend of
    // libcurl.
    setOption(handle, CURLOPT_SSL_OPTIONS, "CURLOPT_SSL_OPTIONS",
              static_cast<long>(m_noRevoke ? CURLSSLOPT_REVOKE_BEST_EFFORT | CURLSSLOPT_NO_REVOKE : CURLSSLOPT_REVOKE_BEST_EFFORT));
    // Tracing needs both the process-wide switch and the caller's consent. libcurl calls the trace
    // function only when verbose is on, so the two options belong together.
    if (s_curlDebugEnabled && allowDebugTrace) {
        setOption(handle, CURLOPT_DEBUGFUNCTION, "CURLOPT_DEBUGFUNCTION", &VTCurl::curlTrace);
        setOption(handle, CURLOPT_VERBOSE, "CURLOPT_VERBOSE", 1L);
    }
    // Host names are resolved to IPv4 addresses only.
    setOption(handle, CURLOPT_IPRESOLVE, "CURLOPT_IPRESOLVE", static_cast<long>(CURL_IPRESOLVE_V4));
    setOption(handle, CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
    // A fourth redirect ends the transfer with an error, which sendApiRequest() reports as 429.
    setOption(handle, CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", 3L);
    // The machine's trusted roots; without a bundle of its own the machine
    // trusts the library's system roots.
    if (auto bundle = kyv::platform::MachineCertStore::rootBundle(); bundle && !kyv::platform::RootStoreCache::apply(handle, bundle->string()))
        KYV_LOG(LOG_ERROR, "CURL: Failed to set the machine's root store, continuing");
}

void VTCurl::setStandardOptions(CURL* handle, bool allowDebugTrace) const
{
    setCommonOptions(handle, allowDebugTrace, buildUserAgent());
}

std::string VTCurl::formatUrl(const std::string& urlTemplate) const
{
    // With host h, "%s/a%20b" becomes "h/a%20b". A template without the slot is returned
    // unchanged.
    const size_t slot = urlTemplate.find("%s");
    if (urlTemplate.size() < 2 || slot == std::string::npos)
        return urlTemplate;
    std::string host;
    {
        // Copied under the lock, so setServerName() on another thread cannot change the name while
        // the URL is built.
        std::lock_guard lock(m_identityMutex);
        host = m_serverName;
    }
    // Only the one slot is filled: the rest of a URL (an appended id, a
    // percent-escape) is taken as it is, never as a format.
    return urlTemplate.substr(0, slot) + host + urlTemplate.substr(slot + 2);
}

int VTCurl::curlTrace(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    // libcurl's data has no closing zero byte, so its size has to bound the text.
    const std::string_view text(data, size);
    switch (type) {
    case CURLINFO_TEXT:
        KYV_LOG(LOG_TRACE, "== Info: " + std::string(text));
        break;
    case CURLINFO_HEADER_IN:
        KYV_LOG(LOG_ERROR, "CURL: <= Recv header " + std::string(text));
        break;
    case CURLINFO_HEADER_OUT:
        KYV_LOG(LOG_ERROR, "CURL: => Send header " + maskCredentials(text));
        break;
    case CURLINFO_DATA_IN:
        // Replies carry private keys and configurations: their size only.
        KYV_LOG(LOG_ERROR, "CURL: <= Recv data " + std::to_string(size) + " bytes");
        break;
    // Outgoing bodies leave no trace in the log, not even their size.
    case CURLINFO_DATA_OUT:
        break;
    case CURLINFO_SSL_DATA_IN:
        KYV_LOG(LOG_ERROR, "CURL: <= Recv SSL data " + std::string(text));
        break;
    case CURLINFO_SSL_DATA_OUT:
        KYV_LOG(LOG_ERROR, "CURL: => Send SSL data " + std::string(text));
        break;
    default:
        KYV_LOG(LOG_ERROR, "CURL: unknown debug type" + std::string(text));
        break;
    }
    return 0;
}

int VTCurl::healthCheckTrace(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    const char* prefix = nullptr;
    switch (type) {
    case CURLINFO_HEADER_IN: prefix = "CURL: <= Recv header "; break;
    case CURLINFO_HEADER_OUT: prefix = "CURL: => Send header "; break;
    case CURLINFO_DATA_IN: prefix = "CURL: <= Recv data "; break;
    case CURLINFO_DATA_OUT: prefix = "CURL: => Send data "; break;
    case CURLINFO_SSL_DATA_IN: prefix = "CURL: <= Recv SSL data "; break;
    case CURLINFO_SSL_DATA_OUT: prefix = "CURL: => Send SSL data "; break;
    // libcurl's own information text and unknown kinds are skipped, so prefix is never null at the
    // log line below.
    default: return 0;
    }
    KYV_LOG(LOG_TRACE, prefix + std::string(data, size));
    return 0;
}

// Appends one piece of a reply to the chunk. libcurl takes a return value other than the number of
// bytes offered as a failure and ends the transfer, which is how a missing chunk or exhausted
// memory is reported. No zero byte is added, so readers must go by the size.
size_t VTCurl::writeToChunk(void* data, size_t size, size_t count, void* chunk)
{
    auto* block = static_cast<MemoryChunk*>(chunk);
    const size_t bytes = size * count;
    if (!block || bytes == 0)
        return 0;
    // The result is kept apart until it is known to be good: on failure the old block is still
    // valid and still belongs to the chunk. The first call starts from a null block, which
    // realloc() treats as a new allocation.
    char* grown = static_cast<char*>(std::realloc(block->data, block->size + bytes));
    if (!grown)
        return 0;
    block->data = grown;
    // Copied behind what is already there: with 300 bytes held, 200 new ones go to offset 300 and
    // the size becomes 500.
    std::memcpy(block->data + block->size, data, bytes);
    block->size += bytes;
    return bytes;
}

size_t VTCurl::writeToBuffer(void* data, size_t size, size_t count, void* buffer)
{
    auto* bytes = static_cast<std::vector<char>*>(buffer);
    // Returning 0 for a piece that has bytes makes libcurl end the transfer.
    if (!bytes)
        return 0;
    const char* begin = static_cast<const char*>(data);
    bytes->insert(bytes->end(), begin, begin + size * count);
    return size * count;
}

size_t VTCurl::writeToFile(void* data, size_t size, size_t count, void* file)
{
    // A result that differs from size * count aborts the download at shutdown.
    if (!s_curlReady)
        return static_cast<size_t>(-1);
    // fwrite() counts items, not bytes. libcurl passes an item size of 1, so the two agree, and a
    // short write on a full disk ends the download.
    return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

std::string VTCurl::getSerial()
{
    // Held while the command runs, so that threads asking at the same time start it once and share
    // the answer.
    std::lock_guard lock(m_serialMutex);
    if (!m_serial.empty())
        return m_serial;
    const std::string output = VTProcess::runCommand("wmic bios get serialnumber");
    KYV_LOG(LOG_DEBUG, "result of wmic command is " + output);
    const std::vector<std::string> lines = VTString::split(output, "\n");
    // The first line is the column title and the second the value. With fewer than two lines a
    // fixed text stands in, so signing still has a serial to use.
    std::string serial = lines.size() < 2 ? "UnknownSerial" : lines[1];
    // Strips the padding and the carriage return: "AB 12" followed by blanks becomes "AB12". If
    // nothing remains, the stored serial stays empty and the next call runs the command again.
    std::erase_if(serial, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    m_serial = serial;
    return serial;
}

// Renews the time stamp when it is too old and rebuilds the signature from the UDID, the stamp,
// the serial and the salt. Without a serial or UDID it returns early and leaves the previous stamp
// and signature as they were. The other locks are released again before the signature's is taken,
// so no two are held together.
void VTCurl::updateSignature()
{
    const std::string serial = getSerial();
    if (serial.empty()) {
        KYV_LOG(LOG_DEBUG, "Serial number is empty, not calculating signature");
        return;
    }
    const std::string udid = getUDID();
    if (udid.empty()) {
        KYV_LOG(LOG_DEBUG, "Udid is empty, not calculating signature");
        return;
    }
    const std::string keyId = KYVConstants::signatureKeyId();
    const std::string salt = KYVConstants::signatureSalt();
    // m_now, when set, replaces the system clock. Both are taken as seconds, which the age limit
    // below relies on.
    const int64_t now = m_now ? m_now() : systemNow();

    // The stamp and the signature built on it change in one step.
    std::lock_guard lock(m_signatureMutex);
    // A stamp made at 1000 is kept up to 1299 and replaced at 1300; 0 means that none was made
    // yet.
    if (m_signedStamp.timestamp == 0 || now - m_signedStamp.timestamp > 299)
        m_signedStamp.timestamp = now;
    else
        KYV_LOG(LOG_TRACE, "api signature is less than 5 minutes old, skipping recalculation");
    KYV_LOG(LOG_TRACE, "Recalculating api signature, timestamp is now: " + std::to_string(m_signedStamp.timestamp));
    // Computed even when the stamp is kept, because the UDID may have changed since the last call.
    m_signedStamp.signature =
        keyId + ":" + VTString::sha256Hex(udid + std::to_string(m_signedStamp.timestamp) + serial + salt);
}

VTCurl::SignedStamp VTCurl::signedStamp() const
{
    // Both values are copied under one lock, so a caller never pairs a new stamp with an old
    // signature.
    std::lock_guard lock(m_signatureMutex);
    return m_signedStamp;
}

std::string VTCurl::getUDID() const
{
    std::string udid;
    {
        std::lock_guard lock(m_identityMutex);
        udid = m_udid;
    }
    if (udid.empty())
        KYV_LOG(LOG_DEBUG, "getUDID: empty UDID");
    return udid;
}

void VTCurl::setUDID(const std::string& udid)
{
    {
        // The inner block ends this lock before updateSignature() runs, which reads the UDID
        // through getUDID() and takes the same mutex.
        std::lock_guard lock(m_identityMutex);
        m_udid = udid;
        KYV_LOG(LOG_DEBUG, "setUDID: " + udid);
    }
    // Without this the next headers would carry the new UDID beside a signature made from the old
    // one.
    updateSignature();
}

std::string VTCurl::getAuthorizationHeader()
{
    // Asks for the setting at each call and keeps no copy of the token here.
    return "Authorization: Bearer " + VTSettings::getSetting("apiBearerToken");
}

curl_slist* VTCurl::addStandardHeaders(curl_slist* list) const
{
    // One copy serves both the Date and the Signature line, so the time sent is the one the
    // signature was computed from. Date therefore carries Unix seconds, not the usual HTTP date
    // text.
    const SignedStamp stamp = signedStamp();
    const std::string udid = getUDID();
    const std::string authorization = getAuthorizationHeader();

    struct Line {
        std::string text;
        const char* failure;
    };
    std::vector<Line> lines{
        {"Date: " + std::to_string(stamp.timestamp), "Unable to add date header"},
        {"Signature: " + stamp.signature, "Unable to add signature header"},
        {"UDID: " + udid, "Unable to add udid header"},
        {authorization, "Unable to add bearer token header"},
        {std::string("Version: ") + kyv::productVersion(), "Unable to add version header"},
    };
    if (m_dnsServer)
        lines.push_back({"DNSServer: true", "Unable to add dnsServer header"});

    // Remembers who owns the list. If it began as null, a failure frees here what was built; a
    // caller's own list is left to the caller, including the lines already appended.
    curl_slist* const callerList = list;
    for (const Line& line : lines) {
        // libcurl copies the text, so the local lines may go when the method returns. On failure
        // it returns null and leaves the old list intact, which is why list is not overwritten
        // yet.
        curl_slist* grown = curl_slist_append(list, line.text.c_str());
        if (!grown) {
            KYV_LOG(LOG_ERROR, line.failure);
            if (!callerList)
                curl_slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    return list;
}

std::string VTCurl::buildUserAgent()
{
    // Empty facts get a placeholder to keep the shape constant: with none known the bracket reads
    // "(Generic 0.0; distro=none; cpu=unknown)".
    auto orDefault = [](std::string value, const char* fallback) { return value.empty() ? std::string(fallback) : value; };
    return getUserAgentPrefix() + " Velto/" + kyv::productVersion() + " (" + orDefault(getOSName(), "Generic") + " " + orDefault(getOSVersion(), "0.0") + "; distro=" + orDefault(getOSEdition(), "none") + "; cpu=" + orDefault(getCpuArchitecture(), "unknown") + ") ";
}

std::optional<ApiResponse> VTCurl::cannedReply(const ApiRequest& request) const
{
    // An empty result tells sendApiRequest() to go on with the real request. That is the case
    // outside test mode, without a response file, and when the files did not yield an overridden
    // reply.
    if (!m_testMode || !request.hasResponseFile())
        return std::nullopt;
    ApiResponse canned = request.readResponseFromFiles();
    if (!canned.isOverridden())
        return std::nullopt;
    return canned;
}

ApiResponse VTCurl::applyCodeOverride(const ApiRequest& request, ApiResponse response) const
{
    if (!m_testMode)
        return response;
    // Replaces the status alone: body, retry delay and DNS flag are carried over. If the code
    // comes back the same, the response passes without being marked as overridden.
    const int32_t code = request.readResponseCode(response.getCode());
    if (code == response.getCode())
        return response;
    ApiResponse overridden(response.getBody(), code, response.getRetryAfter(), response.isDnsError());
    overridden.setOverridden(true);
    return overridden;
}

ApiResponse VTCurl::getResponse(const ApiRequest& request)
{
    return sendApiRequest(request, false);
}

ApiResponse VTCurl::postResponse(const ApiRequest& request)
{
    return sendApiRequest(request, true);
}

// Shared path of GET and POST. A POST sends its fields as the body, while a GET puts its
// parameters into the URL and is the only one to report a DNS failure. Replies made before the
// transfer, for libcurl not being ready, a canned answer or a missing handle, return directly and
// skip the code override at the end.
ApiResponse VTCurl::sendApiRequest(const ApiRequest& request, bool post)
{
    // Both kinds ask for a delay of 30, but a POST answers 429 and a GET 529, so a caller can tell
    // this case apart only for a GET.
    if (!s_curlReady) {
        if (post) {
            KYV_LOG(LOG_ERROR, "CURL: postResponse called before curl was ready: ");
            return ApiResponse("", 429, 30, false);
        }
        KYV_LOG(LOG_ERROR, "CURL: getResponse called before curl was ready: " + formatUrl(request.getUrl()));
        return ApiResponse("", 529, 30, false);
    }
    if (auto canned = cannedReply(request))
        return *canned;
    std::string url = formatUrl(request.getUrl());
    const long timeout = wholeSeconds(request.getTimeoutMs());
    // These values are what the caller gets if the headers cannot be built: 429, a delay of 5 and
    // an empty body, with nothing sent.
    int32_t status = 429;
    int64_t retryAfter = 5;
    bool dnsError = false;
    std::string body;

    // Has to come before the headers, which copy the stamp and signature as they are at that
    // moment.
    updateSignature();
    EasyHandle handle = newHandle(url);
    if (!handle)
        return ApiResponse("", 429, 0, false);
    // libcurl keeps a pointer to the header list and does not copy it. This scope therefore holds
    // the list until the transfer is over.
    if (HeaderList headers = requestHeaders(*this, url)) {
        ChunkOwner reply;
        CURL* easy = handle.get();
        setOption(easy, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers.get());
        if (post) {
            setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
            setStandardOptions(easy, true);
            setOption(easy, CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", timeout);
            // The connect may use up the whole time allowed, since both limits are the same.
            setOption(easy, CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", timeout);
            setOption(easy, CURLOPT_POST, "CURLOPT_POST", 1L);
            // The body is never logged: it can carry enrolment credentials.
            const std::string fields = !request.getPostBody().empty() ? request.getPostBody() : request.getParams();
            // Set before the fields are copied, because libcurl then copies exactly this many
            // bytes and does not stop at a zero byte. With empty fields the size of 0 alone makes
            // an empty POST; otherwise libcurl would ask its read callback for data.
            setOption(easy, CURLOPT_POSTFIELDSIZE, "CURLOPT_POSTFIELDSIZE", static_cast<long>(fields.size()));
            if (!fields.empty())
                setOption(easy, CURLOPT_COPYPOSTFIELDS, "CURLOPT_COPYPOSTFIELDS", fields.c_str());
            setOption(easy, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &VTCurl::writeToChunk);
            setOption(easy, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&reply.chunk));
        } else {
            setStandardOptions(easy, true);
            // Added after formatUrl(), so a "%s" inside the parameters is never taken for the host
            // slot. The question mark is put in unconditionally, so the request's URL must not
            // have a query already.
            if (!request.getParams().empty())
                url += "?" + request.getParams();
            setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
            setOption(easy, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &VTCurl::writeToChunk);
            setOption(easy, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&reply.chunk));
            setOption(easy, CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", timeout);
            setOption(easy, CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", timeout);
        }

        const CURLcode result = curl_easy_perform(easy);
        // The second code means that the server did answer, with an error status, so it is handled
        // as a reply and its real status is read below.
        if (result != CURLE_OK && result != CURLE_HTTP_RETURNED_ERROR) {
            if (post) {
                KYV_LOG(LOG_ERROR, std::string("CURL: Failed to post err: ") + curl_easy_strerror(result) + "("
                                       + std::to_string(static_cast<int>(result)) + ")");
            } else {
                KYV_LOG(LOG_ERROR, std::string("WAPI: Could not perform curl operation(") + curl_easy_strerror(result)
                                       + ") url: " + url);
                dnsError = result == CURLE_COULDNT_RESOLVE_HOST;
            }
            status = failedTransferStatus(result);
        } else {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            status = static_cast<int32_t>(code);
            // Only this status replaces the delay of 5; other replies return it unchanged.
            if (status == 429) {
                if (!post)
                    KYV_LOG(LOG_ERROR, "CURL: got 429 from server");
                readRetryAfter(easy, retryAfter);
            }
            // A reply without a body leaves data null. The body is taken by size, so zero bytes in
            // it are kept.
            if (reply.chunk.data)
                body.assign(reply.chunk.data, reply.chunk.size);
            else if (!post)
                KYV_LOG(LOG_ERROR, "WAPI: Tried to get '" + url + "', but got no data, error is " + std::to_string(status));
        }
    }
    return applyCodeOverride(request, ApiResponse(std::move(body), status, retryAfter, dnsError));
}

// Accepts dot-separated labels of letters, digits and inner hyphens, with a port if allowPort is
// set. "a-b.c:443" passes with a port allowed, while "-a.c", "a..b" and "a_b" fail.
bool VTCurl::isValidHostName(const std::string& name, bool allowPort)
{
    std::string_view host(name);
    // The first colon splits off the port, so an IPv6 address such as "::1" fails: its port part
    // would be ":1".
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        // Length and digits are tested before the conversion, so std::stoul() cannot throw or
        // overflow. "65535" passes; "65536", "0" and an empty port do not.
        if (!allowPort || port.empty() || port.size() > 5
            || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })
            || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
            return false;
        host = host.substr(0, colon);
    }
    // Measured without the port, which was cut off above. An empty name, or a port alone, is
    // refused here.
    if (host.empty() || host.size() > 253)
        return false;
    while (!host.empty()) {
        const size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        // The empty test comes first because front() and back() need at least one character. It
        // also catches a leading dot and two dots in a row.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }))
            return false;
        if (dot == std::string_view::npos)
            break;
        host.remove_prefix(dot + 1);
        // A dot was removed and nothing follows it, so the name ended in a dot: "a." is refused.
        // Without this test the loop would end and accept it.
        if (host.empty())
            return false;
    }
    return true;
}
