/*
 * Sends single HTTP requests through libcurl and turns each outcome into a value or an Error. The
 * public methods resolve the URL, fill a Request with header lines and a body, file or download
 * target, and pass it to perform, which drives the transfer while watching the caller's context.
 * During the transfer the callbacks fill one Reply through a shared Transfer pointer. The callers
 * then check in a fixed order: whether the handle could be created, whether the transfer failed,
 * and last whether the status is 200. Any other status becomes an HTTPRequestError, or a plain
 * error when the wait time of a 429 can't be read.
 */
#include "agent/httpapi/HTTPAPI.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "agent/globalconsts/GlobalConsts.h"
#include "agent/logger/Logger.h"
#include "agent/settings/Settings.h"
#include "agent/sys/RegistrySettings.h"
#include "agent/sys/SystemInformation.h"
#include "agent/typedefs/ErrorRecords.h"
#include "platform/files/FileHandle.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/certs/RootStoreCache.h"
#include "platform/system/TimeText.h"
#include "platform/system/UtcTime.h"
#include "platform/host/WinPath.h"
#include "platform/sockets/CurlGuard.h"
#include "version/ProductVersion.h"

namespace kyv::agent::httpapi {

namespace {

using typedefs::HTTPRequestError;
using Headers = std::vector<std::pair<std::string, std::string>>;

// perform calls this before it creates a handle. The once flag lets several threads make their
// first request together while the global setup of libcurl still runs a single time.
void initCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deployment's bearer token, the same value the core service sends. Never
// logged; without one the request goes without Authorization, never with an
// empty "Bearer ".
void addAuthorization(std::vector<std::string>& headers)
{
    // The lookup happens for each request and a missing token is not fatal: the request still goes
    // out, and the server's reply decides the outcome.
    auto token = sys::RegistrySettings::GetSetting(globalconsts::kProductKeyPath, "apiBearerToken");
    if (token.err || token.value.empty()) {
        logger::error("authorization: the setting apiBearerToken is missing, sending no Authorization header");
        return;
    }
    headers.push_back("Authorization: Bearer " + token.value);
}

// curl drops a header given as "Name:", so an empty value needs "Name;".
std::string headerLine(const std::string& name, const std::string& value)
{
    // With an empty value ("UDID", "") gives "UDID;", which curl sends as a header without
    // content. With a value ("UDID", "42") gives "UDID: 42".
    return value.empty() ? name + ";" : name + ": " + value;
}

Error systemError(const std::string& prefix, const std::error_code& ec)
{
    return Error::make(prefix + ": " + ec.message());
}

// Reads errno, so it must be called directly after the failing C library call, before another call
// can overwrite the code.
Error systemError(const std::string& prefix)
{
    return systemError(prefix, std::error_code(errno, std::generic_category()));
}

// What one transfer left behind. `transport` is set when no complete reply was obtained, also when
// the handle could not be created, in which case `code` still reads CURLE_OK. A reply with an
// error status such as 404 leaves `transport` empty.
struct Reply {
    CURLcode code = CURLE_OK;
    // Zero until a status line has been parsed. readFailure relies on this to tell a failed send
    // from a failed read.
    long status = 0;
    Headers headers;
    Bytes body;
    Error transport;
    // Set together with `writeError` when the download target refuses data, because curl itself
    // would only report a general write error.
    bool writeFailed = false;
    std::error_code writeError;
};

// The user pointer of the three callbacks. It owns nothing: the reply, sink and source must
// outlive the transfer, which holds because perform returns only after the transfer has ended.
struct Transfer {
    Reply* reply;
    platform::FileHandle* sink = nullptr; // the download target, used for a 200 reply
    FILE* source = nullptr;
};

// Called by curl once per header line, status lines included. Returning anything but the full line
// length would make curl fail the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim one) starts a new header set.
        t->reply->headers.clear();
        // The status is stored here and not only after the transfer, since onBody needs it to
        // choose where the data goes. In "HTTP/1.1 200 OK" the first space is at index 8, so
        // parsing starts at index 9 and stops after 200.
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            t->reply->status = status;
        }
        return line.size();
    }
    // Only the first colon separates name and value, so a date value such as "Sun, 06 Nov 1994
    // 08:49:37 GMT" keeps its own colons. A line without a colon, like the blank line that ends
    // the headers, is skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
            return std::string(s);
        };
        t->reply->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return line.size();
}

// Takes the body piece by piece. Without a sink, or with a status other than 200, the data is
// collected in memory, so the text of an error reply ends up in the HTTPRequestError and not in
// the downloaded file.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->sink || t->reply->status != 200) {
        t->reply->body.append(data, n);
        return n;
    }
    if (!t->sink->writeAll(std::string_view(data, n), t->reply->writeError)) {
        t->reply->writeFailed = true;
        // A count smaller than what was delivered makes curl stop the transfer. The caller finds
        // the real reason in `writeError`.
        return 0;
    }
    return n;
}

// Feeds the PUT body from the open file, starting at its current position.
size_t onRead(char* buffer, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = std::fread(buffer, 1, size * count, t->source);
    // Curl takes 0 as the end of the file, so a read error has to be reported as an abort. It then
    // arrives as CURLE_ABORTED_BY_CALLBACK, the same code performUnder uses for an ended context.
    if (n == 0 && std::ferror(t->source)) return CURL_READFUNC_ABORT;
    return n;
}

// The transfer's multi handle, woken when the context ends. The wake-up may
// run on another thread just as the transfer ends, so it goes through a lock.
struct Wakeup {
    std::mutex mu;
    CURLM* multi = nullptr;
};

// Runs the transfer until it ends or the context does; the latter reads as
// an abort.
CURLcode performUnder(const ContextPtr& ctx, CURL* easy)
{
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    // The easy handle is driven through a multi handle because curl_multi_poll can be woken from
    // another thread, whereas a plain curl_easy_perform would block until the transfer is over.
    curl_multi_add_handle(multi, easy);
    auto wakeup = std::make_shared<Wakeup>();
    wakeup->multi = multi;
    // The hook holds its own shared reference to the Wakeup, so the lock and pointer stay valid
    // even if the hook is still running when this function returns.
    const auto hook = ctx->onDone([wakeup] {
        std::lock_guard lock(wakeup->mu);
        if (wakeup->multi) curl_multi_wakeup(wakeup->multi);
    });
    // This value stands when the loop ends because the context is done. The other ways out of the
    // loop overwrite it.
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    while (!ctx->done()) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        // No running transfer means the easy handle has finished, and its result waits in the
        // message queue. A missing or unexpected message is treated as a receive error, not as
        // success.
        if (running == 0) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(multi, &left);
            code = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
            break;
        }
        // Waits for socket activity for at most 1000 ms. An ending context cuts the wait short
        // through the hook, and a wake-up sent just before the call makes it return at once, so
        // the signal isn't lost.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // The order matters: remove the hook, clear the pointer under the lock, then clean up. A hook
    // that is already running either finishes its wake-up before the lock is taken here or finds a
    // null pointer afterwards, so it can't touch a freed multi handle.
    ctx->removeOnDone(hook);
    {
        std::lock_guard lock(wakeup->mu);
        wakeup->multi = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return code;
}

// Describes one request for perform. The body, upload and sink pointers are borrowed and must stay
// valid until perform returns.
struct Request {
    const char* method;
    std::string url;
    std::vector<std::string> headers;
    // Must be set for a POST, which dereferences it without a check. An empty body is passed as a
    // pointer to an empty value, not as null.
    const Bytes* body = nullptr;
    FILE* upload = nullptr;
    curl_off_t uploadSize = 0;
    platform::FileHandle* sink = nullptr;
};

// Sends one request under the context; a failure to build it is the error
// of the result with `built` false.
struct Outcome {
    bool built = true;
    Reply reply;
};

// Configures a fresh handle, runs it and sorts the result into the Reply. It doesn't judge the
// HTTP status: a 500 comes back without a transport error, and the callers decide what it means.
Outcome perform(const ContextPtr& ctx, const Request& req, const std::string& userAgent)
{
    initCurl();
    Outcome out;
    Reply& reply = out.reply;
    CURL* h = kyv::platform::CurlGuard::newHandle();
    if (!h) {
        out.built = false;
        reply.transport = Error::make("curl_easy_init failed");
        return out;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(h, &curl_easy_cleanup);
    curl_slist* list = nullptr;
    for (const auto& line : req.headers) list = curl_slist_append(list, line.c_str());
    // An empty "Expect:" stops curl from adding "Expect: 100-continue" to larger uploads and
    // waiting for the interim reply before it sends the body.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    Transfer transfer{&reply, req.sink, req.upload};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    // Offers gzip to the server and makes curl decompress the reply, so onBody receives plain
    // content.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Other schemes that curl may support, such as file or ftp, fail here whatever the URL says.
    // DownloadFile narrows this further to https.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    if (auto bundle = platform::MachineCertStore::rootBundle()) platform::RootStoreCache::apply(h, bundle->string());
    if (std::string(req.method) == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Curl keeps only the pointer to the body and doesn't copy it. The explicit size on the
        // next line allows zero bytes inside the body, where curl would otherwise stop at the
        // first one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (std::string(req.method) == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        // Tells curl the length in advance so that it can announce it to the server. It has to
        // match what onRead delivers.
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, req.uploadSize);
    }
    if (auto deadline = ctx->deadline()) {
        // The remaining time is raised to at least 1 ms because curl reads 0 as "no timeout". A
        // deadline that passed 20 ms ago gives -20 and so becomes 1.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }

    const std::string prefix = std::string(req.method) + " \"" + req.url + "\"";
    // A context that has already ended is reported with its own error, and nothing is sent.
    if (ctx->done()) {
        reply.code = CURLE_ABORTED_BY_CALLBACK;
        reply.transport = Error::wrap(prefix, ctx->err());
        return out;
    }
    reply.code = performUnder(ctx, h);
    if (reply.code == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
        return out;
    }
    // The abort code alone is ambiguous, since onRead also produces it when the upload file can't
    // be read. Only when the context really has an error is that error reported; otherwise the
    // curl text in the last branch is used.
    if (reply.code == CURLE_ABORTED_BY_CALLBACK && ctx->err())
        reply.transport = Error::wrap(prefix, ctx->err());
    else if (reply.code == CURLE_OPERATION_TIMEDOUT && ctx->deadline())
        // The only time limit of a transfer is the context's deadline.
        reply.transport = Error::wrap(prefix, Context::deadlineExceeded());
    else
        reply.transport = Error::make(prefix + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(reply.code)));
    return out;
}

// A failed transfer reads as a send failure until the status line arrived.
bool readFailure(const Reply& reply)
{
    return reply.status != 0;
}

// Finds the first header with this name regardless of case and returns a pointer into the list,
// valid only while the list is unchanged, or null. The lengths are compared first because
// std::equal reads as many characters from `name` as the key has.
const std::string* findHeader(const Headers& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return &value;
    return nullptr;
}

// Turns a reply other than 200 into an error that carries body, status and URL. The wait time
// stays 0 unless the status is 429 and a Retry-After header came with it. If that header can't be
// parsed, the result is a plain error and not an HTTPRequestError.
Error decodeError(const Reply& reply, const std::string& url)
{
    std::int64_t retryAfter = 0;
    const std::string* value = findHeader(reply.headers, "Retry-After");
    if (reply.status == 429 && value) {
        auto seconds = HTTPAPI::RetryAfterToSeconds(*value);
        if (seconds.err) return Error::make("decodeError: failed to parse 429: " + seconds.err.text());
        retryAfter = seconds.value;
    }
    return Error::of(HTTPRequestError{reply.body, retryAfter, reply.status, url});
}

// Joins the texts without a separator, so `text` must end with its own space or colon. The cause
// is also handed on as an Error of its own.
Error withCause(const std::string& text, const Error& cause)
{
    return Error::make(text + cause.text(), cause);
}

// The parameter is unsigned because std::isalnum is undefined for negative values, which a plain
// char can have for bytes above 127.
bool isUnreserved(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a b&c" gives
// "a+b%26c": "&" is 0x26, whose upper half picks "2" and whose lower half picks "6".
std::string queryEscape(std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isUnreserved(c))
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Parses the remainder of a date after strptime: nothing but the expected
// zone may follow.
bool zoneOffset(const char* rest, bool numericAllowed, long& offsetSeconds)
{
    if (!rest) return false;
    std::string_view r(rest);
    if (r == " GMT") {
        offsetSeconds = 0;
        return true;
    }
    if (numericAllowed && r.size() == 6 && r[0] == ' ' && (r[1] == '+' || r[1] == '-') &&
        std::all_of(r.begin() + 2, r.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // Converts the four digits to seconds with the sign of the zone: " +0130" gives 5400 and "
        // -0500" gives -18000.
        long hh = (r[2] - '0') * 10 + (r[3] - '0');
        long mm = (r[4] - '0') * 10 + (r[5] - '0');
        offsetSeconds = (hh * 3600 + mm * 60) * (r[1] == '-' ? -1 : 1);
        return true;
    }
    return false;
}

// The HTTP date forms: RFC 1123 with "GMT" or a numeric zone, RFC 850 and asctime.
bool parseHttpDate(const std::string& text, std::time_t& when)
{
    struct Form {
        const char* format;
        bool numericZone;
        bool zoneless;
    };
    // The forms are tried in turn and the first that matches the whole text wins. Only the first
    // accepts a numeric zone, and the asctime form must end right after the year, so its time
    // counts as UTC.
    for (const Form& form : {Form{"%a, %d %b %Y %H:%M:%S", true, false}, Form{"%A, %d-%b-%y %H:%M:%S", false, false},
                             Form{"%a %b %e %H:%M:%S %Y", false, true}}) {
        std::tm tm{};
        const char* rest = platform::TimeText::parse(text.c_str(), form.format, tm);
        long offset = 0;
        if (!rest) continue;
        if (form.zoneless ? *rest != '\0' : !zoneOffset(rest, form.numericZone, offset)) continue;
        // Subtracting the offset leads back to UTC: 10:00:00 +0200 has an offset of 7200 and
        // becomes 08:00:00.
        when = platform::UtcTime::toTime(tm) - offset;
        return true;
    }
    return false;
}

} // namespace

// A name with several values is repeated for each of them, and a name with an empty list adds
// nothing. {a: [1, 2], b: ["x y"]} gives "a=1&a=2&b=x+y". The leading "?" is left to the caller.
std::string encodeQuery(const QueryParams& params)
{
    std::string out;
    for (const auto& [name, values] : params) {
        for (const auto& value : values) {
            if (!out.empty()) out += '&';
            out += queryEscape(name) + "=" + queryEscape(value);
        }
    }
    return out;
}

HTTPAPI::HTTPAPI(std::string scheme, std::string apiServerHostName, std::string fleetServerHostName)
    : scheme(std::move(scheme)), apiServerHostName(std::move(apiServerHostName)),
      fleetServerHostName(std::move(fleetServerHostName))
{
}

Result<std::string> HTTPAPI::createApiUrl(const std::string& apiPath) const
{
    // Exactly these two paths go to the fleet host. The comparison comes before leading slashes
    // are removed, so "/v2/agent/elasticfile" would go to the API host.
    const bool fleet = apiPath == "v2/agent/elasticfile" || apiPath == "v3/agent/elasticfile";
    const std::string base = scheme + (fleet ? fleetServerHostName : apiServerHostName);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
        std::string text = std::string("createApiUrl: Failed parsing ") + (fleet ? "fleet" : "api") + " base: API: " + base + " ERR: ";
        // Cuts the final ": " off the text before it is wrapped around the curl error.
        return {{}, Error::wrap(text.substr(0, text.size() - 2), Error::make(curl_url_strerror(rc)))};
    }
    char* basePath = nullptr;
    std::string path = "/";
    if (curl_url_get(url.get(), CURLUPART_PATH, &basePath, 0) == CURLUE_OK && basePath) {
        path = basePath;
        curl_free(basePath);
    }
    // Joins base path and API path with one slash between them: a base ending in "/base" and the
    // path "/v2/x" give "/base/v2/x". The base's own path is kept, while its query is removed
    // below.
    std::string_view tail(apiPath);
    while (tail.starts_with('/')) tail.remove_prefix(1);
    if (!path.ends_with('/')) path += '/';
    path += tail;
    curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0);
    curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
    char* full = nullptr;
    if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &full, 0); rc != CURLUE_OK)
        return {{}, Error::make(std::string("createApiUrl: ") + curl_url_strerror(rc))};
    std::string result(full);
    curl_free(full);
    return {result, {}};
}

// Fetches an API path with optional query parameters. On a status other than 200 both fields of
// the result are filled, so callers must test the error and not whether a body is present.
Result<Bytes> HTTPAPI::Get(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath,
                           const QueryParams& params) const
{
    auto url = createApiUrl(apiPath);
    if (url.err) return {{}, Error::wrap("Get: Failed constructing URL: " + apiPath, url.err)};
    std::string full = url.value;
    if (!params.empty()) full += "?" + encodeQuery(params);

    Request req{"GET", full, {}};
    addAuthorization(req.headers);
    // An empty UDID leaves the header out here, whereas Post, UploadFile and DownloadFile send it
    // without a value.
    if (!udid.empty()) req.headers.push_back("UDID: " + udid);
    const std::string userAgent = UserAgent();
    req.headers.push_back("User-Agent: " + userAgent);
    req.headers.push_back(std::string("Version: ") + kyv::productVersion());
    logger::debug("Get request", {{"method", "GET"}, {"url", full}});
    Outcome out = perform(ctx, req, userAgent);
    if (!out.built) return {{}, Error::make("Get: Failed to create request: " + out.reply.transport.text())};
    if (out.reply.transport) {
        if (readFailure(out.reply)) return {{}, withCause("Get: Failed to read response ", out.reply.transport)};
        return {{}, withCause("Get: Failed to make request ", out.reply.transport)};
    }
    if (out.reply.status == 200) return {out.reply.body, {}};
    return {out.reply.body, decodeError(out.reply, full)};
}

// Sends the caller's body without copying it: the request holds only a pointer, which is enough
// because perform finishes before this method returns.
Result<Bytes> HTTPAPI::Post(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath, const Bytes& body,
                            const std::string& contentType) const
{
    auto url = createApiUrl(apiPath);
    if (url.err) return {{}, Error::wrap("post: Failed constructing URL: " + apiPath, url.err)};
    const std::string userAgent = UserAgent();
    Request req{"POST", url.value, {}, &body};
    addAuthorization(req.headers);
    for (std::string line : {headerLine("Content-Type", contentType), headerLine("UDID", udid), "User-Agent: " + userAgent,
                             std::string("Version: ") + kyv::productVersion()})
        req.headers.push_back(std::move(line));
    logger::debug("post request", {{"method", "POST"}, {"url", url.value}});
    Outcome out = perform(ctx, req, userAgent);
    if (!out.built) return {{}, out.reply.transport};
    if (out.reply.transport) {
        if (readFailure(out.reply)) return {{}, withCause("post: Failed to read body ", out.reply.transport)};
        return {{}, withCause("post: request failed: ", out.reply.transport)};
    }
    if (out.reply.status == 200) return {out.reply.body, {}};
    return {out.reply.body, decodeError(out.reply, url.value)};
}

// Measures the file first, then streams it from disk, so its size isn't limited by memory. The
// timeout starts only after the file has been opened and measured.
Error HTTPAPI::UploadFile(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath,
                          const std::string& fileName, int timeoutSeconds) const
{
    auto url = createApiUrl(apiPath);
    if (url.err) return Error::wrap("upload: Failed constructing URL: " + apiPath, url.err);
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(platform::WinPath::toHost(fileName).c_str(), "rb"),
                                                        &std::fclose);
    if (!file) return systemError("open " + fileName);
    // Seeking to the end and asking for the position gives the size; -1 marks a failure of either
    // step. The seek back to the start is needed because onRead continues from the current
    // position. An empty file has size 0 and is accepted.
    const bool measured = std::fseek(file.get(), 0, SEEK_END) == 0;
    const curl_off_t size = measured ? std::ftell(file.get()) : -1;
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return systemError("seek " + fileName);
    auto [limited, cancel] = Context::withTimeout(ctx, std::chrono::seconds(timeoutSeconds));
    const std::string userAgent = UserAgent();
    Request req{"PUT", url.value, {}};
    addAuthorization(req.headers);
    for (std::string line : {std::string("Content-Type: application/json"), headerLine("UDID", udid),
                             "User-Agent: " + userAgent, std::string("Version: ") + kyv::productVersion()})
        req.headers.push_back(std::move(line));
    req.upload = file.get();
    req.uploadSize = size;
    logger::debug("post request", {{"method", "PUT"}, {"url", url.value}});
    Outcome out = perform(limited, req, userAgent);
    // Ends the derived context as soon as the transfer is over, before the result is examined, so
    // that every return below leaves it finished.
    cancel();
    if (!out.built) return out.reply.transport;
    if (out.reply.transport) {
        if (readFailure(out.reply)) return withCause("post: Failed to read body ", out.reply.transport);
        return withCause("post: request failed: ", out.reply.transport);
    }
    if (out.reply.status == 200) return {};
    return decodeError(out.reply, url.value);
}

bool HTTPAPI::isBackendLink(const std::string& url) const
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which) {
        char* text = nullptr;
        std::string value;
        if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text) {
            value = text;
            curl_free(text);
        }
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        return value;
    };
    if (part(CURLUPART_SCHEME) != "https") return false;
    std::string host = part(CURLUPART_HOST);
    std::string port = part(CURLUPART_PORT);
    if (!port.empty()) host += ":" + port;
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    return host == lower(apiServerHostName) || host == lower(fleetServerHostName);
}

// Opens the target before it looks at the URL, so a rejected link also leaves the file created or
// emptied. Success means that a 200 reply was received and written without an error.
Error HTTPAPI::DownloadFile(const ContextPtr& ctx, const std::string& udid, const std::string& url,
                            const std::string& fileName, int timeoutSeconds) const
{
    platform::FileHandle::Options options;
    options.access = platform::FileHandle::Access::ReadWrite;
    options.disposition = platform::FileHandle::Disposition::CreateOrTruncate;
    options.permissions = platform::FileHandle::kOwnerOnly;
    std::error_code openError;
    platform::FileHandle file = platform::FileHandle::open(platform::WinPath::toHost(fileName), options, openError);
    if (openError) return Error::wrap("DownloadFile: Failed creating " + fileName, systemError("open", openError));
    auto [limited, cancel] = Context::withTimeout(ctx, std::chrono::seconds(timeoutSeconds));
    // Calls the cancel function on each way out of the method, including the early returns for a
    // bad URL.
    struct Canceller {
        CancelFunc fn;
        ~Canceller() { fn(); }
    } canceller{cancel};

    {
        // Parses the URL only to reject malformed input with a clear message; the parsed form is
        // then dropped and the original text is requested.
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
        if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
            return Error::make("parse \"" + url + "\": " + curl_url_strerror(rc));
    }
    if (url.size() < 8 || !std::equal(url.begin(), url.begin() + 8, "https://",
                                      [](char a, char b) { return std::tolower(a) == b; }))
        return Error::make("DownloadFile: refusing " + url + ": only https links are downloaded");

    const std::string userAgent = UserAgent();
    Request req{"GET", url, {}};
    // The bearer token goes only to the back end's own hosts.
    if (isBackendLink(url)) addAuthorization(req.headers);
    req.headers.push_back("User-Agent: " + userAgent);
    req.headers.push_back(headerLine("UDID", udid));
    req.sink = &file;
    logger::debug("Download request", {{"method", "GET"}, {"url", url}});
    Outcome out = perform(limited, req, userAgent);
    if (!out.built) return out.reply.transport;
    // Must be tested before `transport`: a failed write also makes curl report a transfer error,
    // which would hide the cause found in `writeError`.
    if (out.reply.writeFailed) {
        return Error::wrap("DownloadFile: Failed writing download " + fileName, systemError("write", out.reply.writeError));
    }
    if (out.reply.transport) return out.reply.transport;
    if (out.reply.status != 200) return decodeError(out.reply, url);
    return {};
}

// A fact that can't be read is logged and replaced, so it never stops a request. With all three
// lookups failing, the end of the text reads "(Windows 0.0; distro=none; cpu=unknown)".
std::string HTTPAPI::UserAgent()
{
    std::string os = "0.0";
    auto version = sys::SystemInformation::OSVersion();
    if (version.err)
        logger::warn("UserAgent: failed to get OS version", {{"error", version.err}});
    else if (version.value.empty())
        logger::warn("UserAgent: failed to get OS version");
    else
        os = version.value;
    std::string distro = "none";
    auto distroResult = sys::SystemInformation::OSDistro();
    if (distroResult.err)
        logger::warn("UserAgent: failed to get OS distro", {{"error", distroResult.err}});
    else
        distro = distroResult.value;
    std::string cpu = "unknown";
    auto arch = sys::SystemInformation::CPUArch();
    if (arch.err || arch.value.empty())
        logger::warn("UserAgent: failed to get CPU arch");
    else
        cpu = arch.value;
    return sys::SystemInformation::UserAgentPrefix() + " Velto/Drelk" + kAgentVersion + " (Windows " + os +
           "; distro=" + distro + "; cpu=" + cpu + ")";
}

Result<std::int64_t> HTTPAPI::RetryAfterToSeconds(std::string_view value)
{
    return RetryAfterToSeconds(value, std::chrono::system_clock::now());
}

// Accepts both forms of the header, a number of seconds or an HTTP date, and measures a date
// against `now`, which the caller may fix. "120" gives 120, and a date 90 seconds after `now`
// gives 90.
Result<std::int64_t> HTTPAPI::RetryAfterToSeconds(std::string_view value, std::chrono::system_clock::time_point now)
{
    std::string_view digits = value;
    // std::from_chars doesn't accept a leading plus, so one is removed: "+5" gives 5, while "++5"
    // is not taken as a number.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t seconds = 0;
    if (!digits.empty() && digits.front() != '+') {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // The number counts only if it uses up the whole text. "12x" or a value too large for 64
        // bits falls through to the date parser and ends as an error there.
        if (ec == std::errc() && end == digits.data() + digits.size()) return {seconds, {}};
    }
    std::time_t when = 0;
    const std::string text(value);
    if (!parseHttpDate(text, when))
        return {0, Error::make("RetryAfterToSeconds: failed to parse: " + text + ": err: parsing time \"" + text +
                               "\": not an HTTP date")};
    const std::int64_t left = static_cast<std::int64_t>(when) - std::chrono::system_clock::to_time_t(now);
    // A date that is past or equal to `now` means no wait, so the result is 0 and not a negative
    // number.
    return {left < 1 ? 0 : left, {}};
}

// Each host is looked up on its own, so one can be overridden while the other keeps its built-in
// default. The internal pair uses its own value names, so production overrides don't affect it.
BackendHosts BackendHosts::FromSettings()
{
    auto setting = [](const char* name, const char* fallback) {
        auto value = sys::RegistrySettings::GetSetting(globalconsts::kProductKeyPath, name);
        // An empty setting counts as missing, so a blank value can't produce a URL without a host.
        return value.err || value.value.empty() ? std::string(fallback) : value.value;
    };
    if (settings::Settings::VeltoInternal()) {
        logger::debug("initSubsystems: Setting Velto Internal servernames");
        return {setting("internalApiServerHostName", KYV_INTERNAL_API_HOST),
                setting("internalFleetServerHostName", KYV_INTERNAL_FLEET_HOST)};
    }
    return {setting("apiServerHostName", KYV_DEFAULT_API_HOST), setting("fleetServerHostName", KYV_DEFAULT_FLEET_HOST)};
}

} // namespace kyv::agent::httpapi
