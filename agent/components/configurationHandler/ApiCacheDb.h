#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "agent/db/DB.h"
#include "agent/sys/WallClock.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::configurationHandler {

using typedefs::Bytes;
using SystemTime = std::chrono::system_clock::time_point;

enum cacheState { cacheValid = 0, cacheStale = 1, cacheExpired = 2, cacheRefreshRequired = 3 };

// Causes the handler tells apart: no usable entry at all, and an entry that
// is not valid but still comes with its data.
const Error& ErrNoCache();      // "cache does not exist"
const Error& ErrInvalidCache(); // "cache did not pass validation"

struct cachePolicy {
    std::chrono::nanoseconds staleTTL{0};
    std::chrono::nanoseconds expiredTTL{0}; // 0: entries never expire
    // Decides whether an expired entry may still be used.
    std::function<Result<Bytes>(const Bytes&)> validateCache;
    SystemTime refreshRequired{};
    bool useQueryParams = false;
};

struct CacheResult {
    std::optional<Bytes> data;
    Error err;
};

// The validator of the identity document: an expired entry stays usable
// unless it records a login (auth level 2) whose time has run out.
Result<Bytes> oaIdentityValidate(const Bytes& data, SystemTime now);

// The encrypted store of the back end's configuration replies: one bucket
// per API, one entry per distinct request, judged when read.
class ApiCacheDb {
public:
    using Clock = std::function<SystemTime()>;
    // The protected settings holding the 16-byte entry key (hex) and the
    // product's shared constant mixed into entry keys.
    static constexpr const char* kCacheKeySetting = "agentCacheKey";
    static constexpr const char* kSharedConstantSetting = "sharedConstant";
    // The entry key of requests whose parameters take no part in the key.
    static constexpr const char* kFixedKey = "5d0c3a9e7b14f2868e1fa3c07d59b62e4f8a1c3d9b7e05f26a4c8d1e3b9f7a60";

    explicit ApiCacheDb(Clock now = [] { return sys::WallClock::Now(); });

    Error Setup(const std::string& path);
    // Waits for the operations in progress; afterwards every one fails.
    void Stop();

    cachePolicy policyOf(const std::string& apiName);
    void InvalidateCacheForAPI(const std::string& apiName);
    Error SetCache(const std::string& apiName, const Bytes& params, const Bytes& reply);
    CacheResult GetCache(const std::string& apiName, const Bytes& params);
    std::pair<cacheState, std::string> isCacheValid(const std::string& apiName, SystemTime acquisitionTime);

    // The entry's key and the value codec, as stored.
    Result<std::string> calculateKeyBasedOnPolicy(const std::string& apiName, const Bytes& params);
    Result<Bytes> encryptValue(const Bytes& plain) const;
    Result<Bytes> decryptValue(const Bytes& encrypted) const;

private:
    Clock now_;
    // Shared by every operation on the store, taken alone to open and close it.
    std::shared_mutex life_;
    std::shared_ptr<db::DB> db_;
    std::string secret;
    std::string sharedSecret32;
    struct {
        std::mutex mtx;
        std::map<std::string, cachePolicy> cp;
    } policy;
};

} // namespace kyv::agent::configurationHandler
