#pragma once

#include <cstdint>
#include <string>

struct json_object;

// The back-end APIs. The numbers are fixed: ids 0 to 27 index the server's
// per-API triggers and retry-now flags, so none may be renumbered.
enum ApiId : int32_t {
    Verify = 0,
    Home = 1,
    Update = 2,
    Ovpn = 3,
    WaitAMinute = 4,
    Certificate = 5,
    FlushDns = 6,
    Identity = 7,
    LanZeroTrust = 8,
    SendCrashLogs = 9,
    Register = 10,
    Analyzers = 11,
    Logout = 12,
    Users = 13,
    WebsocketAuth = 14,
    StartBeats = 15,
    StopBeats = 16,
    StopLzt = 17,
    UploadCrashes = 18,
    ServerName = 19,
    Subscription = 20,
    ConnectionCerts = 21,
    CanUninstall = 22,
    TunnelWfp = 23,
    ApiPollTimes = 24,
    CollectLogs = 25,
    VitalSigns = 26,
    WireGuard = 27,
    // 28 names no API.
    Untracked = 29,
};

// Display name of an API id for log lines; "Unknown api call" for ids without one.
std::string apiCallName(int32_t id);

// Rewrites typographic quotes in place so that policy JSON stays parseable:
// single ones become an apostrophe, double ones an escaped double quote.
void replaceSmartQuotes(std::string& text);

// One reply of the back end, or the status the client substitutes for a
// failed transfer. A plain value, copied freely between threads.
class ApiResponse {
public:
    ApiResponse(std::string body, int32_t code, int64_t retryAfter, bool dnsError);
    ApiResponse(std::string body, int32_t code, bool dnsError);

    // What callers hold before a reply exists.
    static ApiResponse noAnswer() { return ApiResponse("", 404, false); }

    int32_t getCode() const { return code; }
    int64_t getRetryAfter() const { return retryAfter; }
    std::string getBody() const { return body; }
    bool isOverridden() const { return overridden; }
    bool isDnsError() const { return dnsError; }
    void setOverridden(bool value) { overridden = value; }

    bool isSuccess() const { return code >= 200 && code <= 299; }
    bool isUnauthorized() const { return code == 401; }
    bool isTooManyRequests() const { return code == 429; }
    bool isServerError() const { return code > 499; }

    // body:code, as the call runner logs it.
    std::string toString() const;
    // The body parsed, or null when it is not JSON; the caller releases it.
    json_object* getJson() const;
    void cleanBody() { replaceSmartQuotes(body); }

private:
    int32_t code;
    int64_t retryAfter;
    std::string body;
    bool overridden = false;
    bool dnsError;
};

// One call of the core family to the back end. The method is chosen by the
// operation that sends it. A plain value, copied freely between threads.
class ApiRequest {
public:
    ApiRequest(std::string url, ApiId apiCall);

    std::string getUrl() const { return url; }
    std::string getParams() const { return params; }
    std::string getPostBody() const { return postBody; }
    int32_t getTimeoutMs() const { return timeoutMs; }
    ApiId getApiCall() const { return apiCall; }
    std::string getApiName() const { return apiCallName(apiCall); }
    bool canRetry() const { return !noRetry; }
    std::string getResponseFile() const { return responseFile; }
    std::string getResponseCodeFile() const { return responseCodeFile; }

    ApiRequest& setNoRetry();
    ApiRequest& setResponseFile(const std::string& path);
    ApiRequest& setResponseCodeFile(const std::string& path);
    ApiRequest& setParams(const std::string& text);
    ApiRequest& setPostBody(const std::string& text);
    ApiRequest& setTimeoutMs(int32_t milliseconds);

    // Test harness: a canned reply body is named and can be opened.
    bool hasResponseFile() const;
    // The canned reply, marked overridden; the no-answer value when the body
    // file cannot be read, so that the caller goes on with a real transfer.
    ApiResponse readResponseFromFiles() const;
    // The canned status, or defaultCode when none is named or it is out of
    // range. Text that is not a number throws the conversion's error.
    int32_t readResponseCode(int32_t defaultCode) const;

private:
    bool noRetry = false;
    std::string responseFile;
    std::string responseCodeFile;
    std::string url;
    std::string params;
    std::string postBody;
    ApiId apiCall;
    int32_t timeoutMs = 0;
};
