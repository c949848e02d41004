/*
 * Holds the request and reply values that the retry loop in KYVAPIs passes around. A request is
 * built up through chained setters and can name files holding a canned body and status code;
 * readResponseFromFiles turns these into a reply marked as overridden. A reply carries body, code,
 * Retry-After and a DNS error flag, and parses its body as JSON on demand. Replacing typographic
 * quotes and naming API calls are free functions beside them.
 */
#include "corelib/KYVHTTP.h"

#include "common/KYVLogger.h"
#include "platform/host/WinPath.h"

#include <json-c/json.h>

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

const char* const kUnknownApi = "Unknown api call";

// An empty file is a success with empty contents; when the path is empty or cannot be opened,
// contents is left untouched.
bool readWholeFile(const std::string& path, std::string& contents)
{
    if (path.empty())
        return false;
    std::ifstream file(kyv::platform::WinPath::toHost(path), std::ios::binary);
    if (!file.is_open())
        return false;
    contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

std::string apiCallName(int32_t id)
{
    switch (id) {
    case Home: return "Home";
    case Update: return "Update";
    case Ovpn: return "Ovpn";
    case WaitAMinute: return "Wait A Minute or two";
    case Certificate: return "Certificate";
    case FlushDns: return "Flush DNS";
    case Identity: return "Identity";
    case LanZeroTrust: return "LanZeroTrust";
    case SendCrashLogs: return "Send crash logs";
    case Register: return "Register";
    case Analyzers: return "Analyzers";
    case Logout: return "Logout";
    case Users: return "Users";
    case WebsocketAuth: return "Websocket Auth";
    case StartBeats: return "Start Beats";
    case ServerName: return "Server Name";
    case Subscription: return "Subscription";
    case ConnectionCerts: return "Connection Certs";
    case CanUninstall: return "Can Uninstall";
    case TunnelWfp: return "Tunnel WFP";
    case ApiPollTimes: return "Api Poll Times";
    case VitalSigns: return "Vital Signs";
    case WireGuard: return "Wire Guard";
    default: return kUnknownApi;
    }
}

// Double quotes become a backslash and a quote, so that inside a JSON string they do not end it;
// single quotes need no escape there. A curly-quoted a, 3 + 1 + 3 bytes, becomes 2 + 1 + 2 bytes.
// The search goes on behind each replacement.
void replaceSmartQuotes(std::string& text)
{
    static const std::array<std::pair<const char*, const char*>, 8> replacements{{
        {"\xE2\x80\x98", "'"},    // U+2018
        {"\xE2\x80\x99", "'"},    // U+2019
        {"\xE2\x9D\x9B", "'"},    // U+275B
        {"\xE2\x9D\x9C", "'"},    // U+275C
        {"\xE2\x80\x9C", "\\\""}, // U+201C
        {"\xE2\x80\x9D", "\\\""}, // U+201D
        {"\xE2\x9D\x9D", "\\\""}, // U+275D
        {"\xE2\x9D\x9E", "\\\""}, // U+275E
    }};
    for (const auto& [from, to] : replacements) {
        const std::string needle(from);
        const std::string replacement(to);
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + replacement.size()))
            text.replace(pos, needle.size(), replacement);
    }
}

ApiResponse::ApiResponse(std::string body, int32_t code, int64_t retryAfter, bool dnsError)
    : code(code), retryAfter(retryAfter), body(std::move(body)), dnsError(dnsError)
{
}

ApiResponse::ApiResponse(std::string body, int32_t code, bool dnsError)
    : ApiResponse(std::move(body), code, 0, dnsError)
{
}

std::string ApiResponse::toString() const
{
    return body + ":" + std::to_string(code);
}

// The caller owns the result and must release it with json_object_put. Null stands for an empty or
// broken body, and also for the JSON literal null.
json_object* ApiResponse::getJson() const
{
    json_tokener* tokener = json_tokener_new();
    if (!tokener)
        return nullptr;
    json_object* parsed = json_tokener_parse_ex(tokener, body.c_str(), static_cast<int>(body.size()));
    // A truncated document or trailing text is not JSON.
    if (json_tokener_get_error(tokener) != json_tokener_success
        || json_tokener_get_parse_end(tokener) < body.size()) {
        json_object_put(parsed);
        parsed = nullptr;
    }
    json_tokener_free(tokener);
    return parsed;
}

ApiRequest::ApiRequest(std::string url, ApiId apiCall) : url(std::move(url)), apiCall(apiCall) {}

// Like the other setters, returns the request itself so that calls can be chained.
ApiRequest& ApiRequest::setNoRetry()
{
    noRetry = true;
    return *this;
}

ApiRequest& ApiRequest::setResponseFile(const std::string& path)
{
    responseFile = path;
    return *this;
}

ApiRequest& ApiRequest::setResponseCodeFile(const std::string& path)
{
    responseCodeFile = path;
    return *this;
}

ApiRequest& ApiRequest::setParams(const std::string& text)
{
    params = text;
    return *this;
}

ApiRequest& ApiRequest::setPostBody(const std::string& text)
{
    postBody = text;
    return *this;
}

ApiRequest& ApiRequest::setTimeoutMs(int32_t milliseconds)
{
    timeoutMs = milliseconds;
    return *this;
}

bool ApiRequest::hasResponseFile() const
{
    if (responseFile.empty())
        return false;
    std::ifstream file(kyv::platform::WinPath::toHost(responseFile), std::ios::binary);
    return file.is_open();
}

ApiResponse ApiRequest::readResponseFromFiles() const
{
    const int32_t code = readResponseCode(200);
    std::string body;
    // Also covers a file that has gone since hasResponseFile saw it.
    if (!readWholeFile(responseFile, body)) {
        KYV_LOG(LOG_INFO, "failed to read response files even though they should be there, returning empty 404");
        return ApiResponse::noAnswer();
    }
    KYV_LOG(LOG_INFO, getApiName() + " path is set, reading data from " + responseFile);
    ApiResponse response(std::move(body), code, 0, false);
    // Makes the reply final for callAPI whatever its code: a canned 500 is returned at once
    // instead of going through the server error wait. Only an empty body under retryOnEmptyBody is
    // still retried.
    response.setOverridden(true);
    return response;
}

int32_t ApiRequest::readResponseCode(int32_t defaultCode) const
{
    std::string text;
    if (!readWholeFile(responseCodeFile, text))
        return defaultCode;
    // Trailing text such as a line break is ignored, so "404" and a newline give 404. Text that
    // does not start with a number makes std::stol throw, and the exception leaves this method.
    const long number = std::stol(text);
    // The status files were written for a 32-bit long; keep its range.
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
        throw std::out_of_range("stol");
    // A number that is no HTTP status, such as 42, gives the default, whereas one beyond 32 bits
    // has already thrown above.
    if (number < 100 || number > 599) {
        KYV_LOG(LOG_INFO, "got invalid code from responseCodeFile, ignoring and using default");
        return defaultCode;
    }
    return static_cast<int32_t>(number);
}
