#pragma once

#include "corelib/KYVHTTP.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The HTTPS client of the core family over libcurl's easy interface. Not a
// singleton: each owner (the server, the heartbeat, the HTTP self-test) keeps
// its own. Every request creates its own transfer handle, so any thread may
// call any request operation on a shared object.
class VTCurl {
public:
    // The reply buffer that writeToChunk fills; the owner releases `data`.
    struct MemoryChunk {
        char* data = nullptr;
        size_t size = 0;
    };

    // Until the server sets the configured API host (a build setting).
    static constexpr const char* kDefaultServerName = KYV_DEFAULT_API_HOST;

    // The first object of a process sets the library up.
    VTCurl();
    ~VTCurl() = default;
    VTCurl(const VTCurl&) = delete;
    VTCurl& operator=(const VTCurl&) = delete;

    // Once per process and final: no request of any object runs afterwards.
    static void globalCleanup();
    static bool isCurlReady() { return s_curlReady.load(); }

    void setTestMode(bool on) { m_testMode = on; }
    void setNoRevoke(bool on) { m_noRevoke = on; }
    void setDnsServer(bool on) { m_dnsServer = on; }
    void setServerName(const std::string& host);
    void setKyvAgentV2CA(const std::string& pem);
    static void setCurlDebug(bool on);

    // The options every back-end request shares; refused options are logged
    // and skipped.
    void setCommonOptions(CURL* handle, bool allowDebugTrace, const std::string& userAgent) const;
    void setStandardOptions(CURL* handle, bool allowDebugTrace) const;
    // Puts the API host into the template's "%s"; a full URL passes through.
    std::string formatUrl(const std::string& urlTemplate) const;

    static int curlTrace(CURL* handle, curl_infotype type, char* data, size_t size, void* user);
    static int healthCheckTrace(CURL* handle, curl_infotype type, char* data, size_t size, void* user);
    static size_t writeToChunk(void* data, size_t size, size_t count, void* chunk);
    static size_t writeToBuffer(void* data, size_t size, size_t count, void* buffer);
    static size_t writeToFile(void* data, size_t size, size_t count, void* file);

    // The BIOS serial without white space, "UnknownSerial" when unreadable;
    // queried once and cached.
    std::string getSerial();
    // Refreshes the stamp when it is 300 seconds old and rebuilds the signature.
    void updateSignature();
    std::string getUDID() const;
    void setUDID(const std::string& udid);
    static std::string getAuthorizationHeader();
    // Appends the identity header block; null on failure (a list the caller
    // passed stays the caller's to release).
    curl_slist* addStandardHeaders(curl_slist* list) const;
    static std::string buildUserAgent();
    // The Unix time in seconds the signature stamp is taken from.
    void setClock(std::function<int64_t()> now) { m_now = std::move(now); }

    // One transfer each, never retried: failures are folded into the reply's
    // status, Retry-After and DNS flag.
    ApiResponse getResponse(const ApiRequest& request);
    ApiResponse postResponse(const ApiRequest& request);

    // A DNS name (letters, digits and hyphens in dot-separated labels), with
    // ":port" after it when allowPort is set. Names that reach a URL or a
    // resolve entry from outside pass this first.
    static bool isValidHostName(const std::string& name, bool allowPort);

    // One POST to a route of the agent's local bridge (route without a
    // leading "/"). `status` is always set: the bridge's HTTP status, 417 when
    // the request could not be set up, 503 when the transfer failed.
    std::string getKyvAgentV2Response(const std::string& host, int port, const std::string& route,
                                      const std::string& body, bool refreshCache, uint32_t& status);
    // The bridge's heartbeat: true exactly for a 200. The host name is `udid`,
    // or `name` when `udid` is empty. TLS only: without the bridge CA the
    // probe is not sent, since its Authorization value must not travel in
    // clear.
    bool pingKyvAgentV2(const std::string& name, int port, const std::string& udid);

    // One-part multipart upload of the file at a Windows path to a full URL
    // with the standard headers; true only for a completed transfer answered
    // with 2xx.
    bool uploadFile(const std::string& url, int32_t timeoutMs, const std::string& path, const std::string& partName,
                    const std::string& fileName);
    // The core's log and crash archives: part "crash_file", a fixed file name.
    bool uploadCrashFile(const std::string& path, int32_t timeoutMs, const std::string& url);
    static std::string crashFileName(const std::string& path);
    // An https URL (redirects too) into the Windows path `path`, written to a temporary file
    // beside it and renamed into place only after a completed 2xx transfer;
    // false otherwise, leaving no file behind. `path` may gain a "1" when
    // the first name cannot be written.
    bool downloadFile(const std::string& url, std::string& path, int32_t timeoutMs);

    // One GET of an installer into a new file of the data folder (a private
    // folder inside it when the data folder is open to other accounts),
    // https only, with the UDID and bearer lines alone. The file's path, or
    // empty with nothing left behind; `status` is set once a transfer
    // finished and `retryAfter` on a 429. `cancelled` (and the process's
    // exit) ends the transfer within a second.
    std::string downloadInstaller(const std::string& udid, const std::string& url, const std::string& fileName,
                                  int32_t& status, int64_t& retryAfter, int32_t timeoutMs,
                                  const std::function<bool()>& cancelled = {});

    // A GET of a full URL without back-end headers; `status` is set once a
    // transfer ran (503 when it failed).
    std::string getNormalResponse(const std::string& url, int32_t timeoutMs, int32_t& status);
    // True when the reply's status is `expectedStatus`; `curlResult` receives
    // the library result once a transfer was attempted.
    bool healthCheck(const std::string& url, int32_t timeoutSeconds, int32_t expectedStatus, int32_t& curlResult);
    // A form POST with the standard headers; the reply body, empty on failure.
    std::string postResults(const std::string& urlTemplate, int32_t timeoutMs, const std::string& fields);
    // The analyzers' results, fire and forget.
    void postAnalysisResponse(const std::string& body);

private:
    // The stamp and the signature built on it, always read and written
    // together so that a request never carries one stamp with another's
    // signature.
    struct SignedStamp {
        int64_t timestamp = 0;
        std::string signature;
    };

    SignedStamp signedStamp() const;
    // One GET or POST of an API request.
    ApiResponse sendApiRequest(const ApiRequest& request, bool post);
    // Test mode: the request's canned reply, when it names a readable one.
    std::optional<ApiResponse> cannedReply(const ApiRequest& request) const;
    ApiResponse applyCodeOverride(const ApiRequest& request, ApiResponse response) const;

    std::atomic<bool> m_testMode{false};
    SignedStamp m_signedStamp;
    mutable std::mutex m_signatureMutex;
    std::string m_serial;
    std::mutex m_serialMutex;
    std::string m_udid;
    mutable std::mutex m_identityMutex;
    std::atomic<bool> m_noRevoke{false};
    std::atomic<bool> m_dnsServer{false};
    std::string m_serverName = kDefaultServerName;
    mutable std::mutex m_agentCAMutex;
    std::string m_agentCA;
    // Heartbeats in a row that found no CA; only some of them are logged.
    std::atomic<uint64_t> m_missingCaPings{0};
    std::string agentCA() const;
    std::function<int64_t()> m_now;

    static std::atomic<bool> s_curlReady;
    static std::atomic<bool> s_curlDebugEnabled;
};
