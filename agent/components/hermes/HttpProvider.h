/*
 * Passes the requester's HTTP calls on to a shared client. The requester depends only on the
 * abstract port, so another implementation can take the client's place without a change to the
 * caller. The provider adds no retries, checks or state of its own: arguments go through in the
 * same order, and the client's Error or Result comes back as it is.
 */
#pragma once

#include <memory>
#include <string>

#include "agent/httpapi/HTTPAPI.h"

namespace kyv::agent::hermes {

// What the requester needs of the HTTP client.
class HTTPAPIer {
public:
    virtual ~HTTPAPIer() = default;
    virtual Error DownloadFile(const ContextPtr& ctx, const std::string& udid, const std::string& url,
                               const std::string& fileName, int timeoutSeconds) = 0;
    virtual Result<httpapi::Bytes> Get(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath,
                                       const httpapi::QueryParams& params) = 0;
    virtual Result<httpapi::Bytes> Post(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath,
                                        const httpapi::Bytes& body, const std::string& contentType) = 0;
};

// The shared client behind that port.
class httpProvider : public HTTPAPIer {
public:
    // The pointer must not be null, since each call dereferences it without a check. Shared
    // ownership keeps the client alive as long as this provider, and pointing to const limits the
    // provider to the client's const methods.
    explicit httpProvider(std::shared_ptr<const httpapi::HTTPAPI> api) : api_(std::move(api)) {}

    Error DownloadFile(const ContextPtr& ctx, const std::string& udid, const std::string& url, const std::string& fileName,
                       int timeoutSeconds) override
    {
        return api_->DownloadFile(ctx, udid, url, fileName, timeoutSeconds);
    }
    Result<httpapi::Bytes> Get(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath,
                               const httpapi::QueryParams& params) override
    {
        return api_->Get(ctx, udid, apiPath, params);
    }
    Result<httpapi::Bytes> Post(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath,
                                const httpapi::Bytes& body, const std::string& contentType) override
    {
        return api_->Post(ctx, udid, apiPath, body, contentType);
    }

private:
    std::shared_ptr<const httpapi::HTTPAPI> api_;
};

} // namespace kyv::agent::hermes
