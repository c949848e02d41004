#pragma once

#include "common/KYVLogger.h"
#include "corelib/VTCurl.h"
#include "platform/sockets/CurlGuard.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// Scoped owners and option helpers shared by the request operations of
// VTCurl, so that every path out of a request releases what it made.
namespace CurlHandles {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using MimeForm = std::unique_ptr<curl_mime, MimeDeleter>;

// Owns the reply buffer of one transfer on every path out of it.
struct ChunkOwner {
    VTCurl::MemoryChunk chunk;
    ~ChunkOwner() { std::free(chunk.data); }
};

inline EasyHandle newHandle(const std::string& url)
{
    EasyHandle handle(kyv::platform::CurlGuard::newHandle());
    if (!handle)
        KYV_LOG(LOG_ERROR, "CURL: Could not initialize curl instance for url:" + url);
    return handle;
}

// A fresh handle for a request, or null with the request's own line logged
// when the library is not set up or the handle cannot be made.
inline EasyHandle startTransfer(const std::string& notReadyText, const std::string& noHandleText)
{
    if (!VTCurl::isCurlReady()) {
        KYV_LOG(LOG_ERROR, notReadyText);
        return nullptr;
    }
    EasyHandle handle(kyv::platform::CurlGuard::newHandle());
    if (!handle)
        KYV_LOG(LOG_ERROR, noHandleText);
    return handle;
}

inline const char* const kFormContentType = "Content-Type: application/x-www-form-urlencoded";

// Sets an option; a refusal is logged under the option's name and the
// request goes on without it.
template <typename Value>
void setOption(CURL* handle, CURLoption option, const char* name, Value value)
{
    const CURLcode result = curl_easy_setopt(handle, option, value);
    if (result != CURLE_OK)
        KYV_LOG(LOG_ERROR, std::string("CURL: Failed to set ") + name + ", continuing " + curl_easy_strerror(result));
}

// Request time-outs travel in milliseconds; the library takes whole seconds.
inline long wholeSeconds(int32_t milliseconds)
{
    return static_cast<long>(milliseconds / 1000);
}

inline void setTimeouts(CURL* handle, long seconds)
{
    setOption(handle, CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", seconds);
    setOption(handle, CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", seconds);
}

inline long responseCode(CURL* handle)
{
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

} // namespace CurlHandles
