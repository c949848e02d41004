/*
 * Keeps back-end replies encrypted in a key-value store and judges their age when they are read. A
 * reply becomes a JSON record of Base64 data and acquisition time, which is encrypted with
 * AES-128-CBC, written as hex and stored in a bucket named after the API. Reading runs these steps
 * backwards and hands the time to isCacheValid. Setup must succeed first, since it opens the store
 * and loads the two secrets and the policy table. life_ guards the store and the secrets,
 * policy.mtx guards the table, and where both are held life_ is taken first.
 */
#include "agent/components/configurationHandler/ApiCacheDb.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <ctime>

#include "agent/file/Encoding.h"
#include "agent/logger/LogText.h"
#include "agent/logger/Logger.h"
#include "platform/system/LocalTime.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/system/UtcTime.h"

namespace kyv::agent::configurationHandler {

using namespace std::chrono_literals;

namespace {

// RFC 3339 with the fraction's trailing zeros dropped and the local offset.
std::string rfc3339Nano(SystemTime time)
{
    const auto since = time.time_since_epoch();
    // Rounding down rather than towards zero keeps the remainder non-negative even for times
    // before 1970, so nanos always prints as a plain nine-digit fraction.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    std::time_t t = seconds.count();
    const std::tm tm = platform::LocalTime::of(t);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = head;
    // A whole second gets no fraction. Otherwise at least one digit is non-zero, so the loop below
    // stops before it reaches the dot: 5,000,000 ns gives ".005000000" and then ".005".
    if (nanos) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        std::string f = frac;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    const long offset = tm.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char zone[24];
    // The sign is printed on its own, so the division works on the magnitude: an offset of -12600
    // s becomes 210 minutes and prints as "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return out + zone;
}

// Reads RFC 3339 (fraction optional, "Z" or a numeric offset).
Result<SystemTime> parseRfc3339(const std::string& text)
{
    const Error bad = Error::make("parsing time \"" + text + "\": not RFC 3339");
    int Y, M, D, h, m, s, used = 0;
    // %n adds nothing to the returned count, so a full match is 6. Requiring 19 consumed
    // characters rejects shortened fields such as a one-digit month and lets the rest be cut off
    // at a fixed place.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &s, &used) != 6 || used != 19)
        return {{}, bad};
    // A second of 60 passes because RFC 3339 allows leap seconds.
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return {{}, bad};
    std::string_view rest(text);
    rest.remove_prefix(19);
    std::int64_t nanos = 0;
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        int digits = 0;
        while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
            // Digits after the ninth are consumed but dropped, which keeps nanos below one second
            // and clear of overflow.
            if (digits < 9) nanos = nanos * 10 + (rest.front() - '0');
            ++digits;
            rest.remove_prefix(1);
        }
        if (digits == 0) return {{}, bad};
        // Scales a short fraction up to nanoseconds: ".25" was read as 25 with two digits, so
        // seven multiplications give 250,000,000.
        for (int i = digits; i < 9; ++i) nanos *= 10;
    }
    long offset = 0;
    // UTC leaves the offset at 0. Each accepted form must be the whole remaining text, so trailing
    // characters end in the error branch.
    if (rest == "Z" || rest == "z") {
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return {{}, bad};
        offset = (oh * 3600L + om * 60L) * (rest[0] == '-' ? -1 : 1);
    } else {
        return {{}, bad};
    }
    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // The fields are local to the stated zone, so its offset is subtracted: 12:00:00+02:00 is
    // 10:00:00 UTC.
    const std::time_t t = platform::UtcTime::toTime(tm) - offset;
    return {SystemTime(std::chrono::seconds(t)) +
                std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nanos)),
            {}};
}

} // namespace

// Built on first use and shared from then on. GetCache attaches it as the cause when the lookup
// fails or the stored text is not hex.
const Error& ErrNoCache()
{
    static const Error e = Error::make("cache does not exist");
    return e;
}

// GetCache attaches this cause only to results that also carry data, so getConfig can test for it
// with is() before falling back on that data.
const Error& ErrInvalidCache()
{
    static const Error e = Error::make("cache did not pass validation");
    return e;
}

// Field types are checked first; absent and null fields pass. A document whose auth_level is not 2
// is then accepted without a look at its expiry time. With level 2, the expiry must parse and must
// not lie before now, though the exact moment still passes. Accepted data is returned unchanged.
Result<Bytes> oaIdentityValidate(const Bytes& data, SystemTime now)
{
    rapidjson::Document doc;
    doc.Parse(data.data(), data.size());
    auto unmarshal = [](const std::string& why) {
        return Result<Bytes>{{}, Error::make("oaIdentityValidate: failed Unmarshal result: " + why)};
    };
    if (doc.HasParseError() || !doc.IsObject()) return unmarshal("not a JSON object");
    // Numbers outside the signed 64-bit range are refused, not cut down.
    for (const char* name : {"auth_level", "traffic_policy_id"})
        if (doc.HasMember(name) && !doc[name].IsNull() && !doc[name].IsInt64())
            return unmarshal(std::string("json: ") + name + " is not a 64-bit integer");
    for (const char* name : {"has_identity_provider", "vpn_logout"})
        if (doc.HasMember(name) && !doc[name].IsNull() && !doc[name].IsBool())
            return unmarshal(std::string("json: ") + name + " is not a boolean");
    for (const char* name : {"email", "expires"})
        if (doc.HasMember(name) && !doc[name].IsNull() && !doc[name].IsString())
            return unmarshal(std::string("json: ") + name + " is not a string");
    const bool loggedIn = doc.HasMember("auth_level") && doc["auth_level"].IsInt64() && doc["auth_level"].GetInt64() == 2;
    if (loggedIn) {
        const std::string expires = doc.HasMember("expires") && doc["expires"].IsString() ? doc["expires"].GetString() : "";
        auto when = parseRfc3339(expires);
        if (when.err)
            return {{}, Error::make("oaIdentityValidate: failed to parse expire time: " + expires + ": " + when.err.text())};
        if (now > when.value)
            return {{}, Error::make("oaIdentityValidate: authentication has expired: " +
                                    logger::durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(now - when.value)))};
    }
    return {data, {}};
}

ApiCacheDb::ApiCacheDb(Clock now) : now_(std::move(now)) {}

// No member changes until both secrets have been checked and the store is open, so a failed call
// leaves the object as it was.
Error ApiCacheDb::Setup(const std::string& path)
{
    auto key = platform::ProtectedSettings::get(kCacheKeySetting);
    auto decoded = key ? file::Encoding::HexDecode(*key) : Result<std::string>{{}, Error::make("the cache key setting is missing")};
    // AES-128 takes exactly 16 bytes, which is 32 hex digits in the setting.
    if (!decoded.err && decoded.value.size() != 16) decoded.err = Error::make("the cache key is not 16 bytes");
    if (decoded.err) return Error::make("Setup: Failed to setup DB: " + decoded.err.text());
    auto shared = platform::ProtectedSettings::get(kSharedConstantSetting);
    if (!shared || shared->size() != 32) return Error::make("Setup: Failed to setup DB: the shared constant is missing");

    auto opened = db::DB::GetDB(path);
    if (opened.err) return Error::make("Setup: Failed to setup DB: " + opened.err.text(), opened.err);
    {
        // Store and secrets are swapped under the exclusive lock, so no running operation can pair
        // one store with the keys of another.
        std::unique_lock lock(life_);
        db_ = opened.value;
        secret = decoded.value;
        sharedSecret32 = *shared;
    }
    const SystemTime now = now_();
    Clock clock = now_;
    // The validator holds a copy of the clock instead of this object, so the policy copies given
    // out by policyOf stand on their own.
    auto identity = [clock](const Bytes& data) { return oaIdentityValidate(data, clock()); };
    std::lock_guard lock(policy.mtx);
    // The columns are stale age, expiry age, validator, refresh mark and use of parameters.
    // Setting the mark to now makes entries from before this start count as needing a refresh,
    // however young they are. With a stale age of 0s, as for OAWireguard, even an entry just
    // written reads as stale and serves only as a fallback. OAStatistics ignores its parameters
    // and so keeps a single entry.
    policy.cp = {
        {"OAServerName", {24h, 0s, nullptr, now, true}},   {"OAPollTime", {24h, 0s, nullptr, now, true}},
        {"OATunnelWFP", {1h, 0s, nullptr, now, true}},     {"OAAnalyze", {1h, 0s, nullptr, now, true}},
        {"OAConCert", {30min, 0s, nullptr, now, true}},    {"OASubscription", {15min, 0s, nullptr, now, true}},
        {"OAHome", {15min, 0s, nullptr, now, true}},       {"OALZT", {10min, 0s, nullptr, now, true}},
        {"OAIdentity", {5min, 15min, identity, now, true}}, {"OAStatistics", {5min, 0s, nullptr, now, false}},
        {"OACert", {5min, 0s, nullptr, now, true}},        {"OAOVPN", {0s, 0s, nullptr, now, true}},
        {"OAWireguard", {0s, 0s, nullptr, now, true}},
    };
    return {};
}

void ApiCacheDb::Stop()
{
    std::unique_lock lock(life_);
    // A repeated call finds no store and does nothing, so the serving thread and the destructor of
    // ConfigurationHandler can both call this.
    if (!db_) return;
    if (Error err = db_->TeardownDB()) {
        logger::warn("Stop: failed to teardown DB", {{"err", err}});
        // db_ is kept on this path, so a later call tries the teardown again.
        return;
    }
    db_.reset();
}

// Returns a copy, so the caller can use it, and run its validator, without holding the lock. An
// unknown API gets the default policy: stale at once, never expired, no validator and the fixed
// key.
cachePolicy ApiCacheDb::policyOf(const std::string& apiName)
{
    std::lock_guard lock(policy.mtx);
    auto it = policy.cp.find(apiName);
    return it == policy.cp.end() ? cachePolicy{} : it->second;
}

// Deletes nothing: it moves the refresh mark to now, so entries acquired earlier stop being valid
// but remain as a fallback. An entry stored afterwards passes the mark again. An unknown name
// gains a default policy here.
void ApiCacheDb::InvalidateCacheForAPI(const std::string& apiName)
{
    std::lock_guard lock(policy.mtx);
    policy.cp[apiName].refreshRequired = now_();
}

// The key is the hex SHA-256 of the parameters followed by the shared constant, 64 characters
// long. The API name is not hashed because it already selects the bucket. This method takes no
// lock on life_ for the constant it reads; SetCache and GetCache hold it around the call.
Result<std::string> ApiCacheDb::calculateKeyBasedOnPolicy(const std::string& apiName, const Bytes& params)
{
    if (!policyOf(apiName).useQueryParams || params.empty()) return {kFixedKey, {}};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) && EVP_DigestUpdate(md, params.data(), params.size()) &&
              EVP_DigestUpdate(md, sharedSecret32.data(), sharedSecret32.size()) && EVP_DigestFinal_ex(md, digest, nullptr);
    // The chain above stops at its first failure, and freeing a null context is allowed, so this
    // one call covers every outcome.
    EVP_MD_CTX_free(md);
    if (!ok) return {{}, Error::make("calculateKey: Failed to write to hasher")};
    return {file::Encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)), {}};
}

// The result is the 16-byte IV followed by the ciphertext. A fresh random IV makes equal
// plaintexts encrypt differently, and decryptValue reads it back from the front.
Result<Bytes> ApiCacheDb::encryptValue(const Bytes& plain) const
{
    unsigned char iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1) return {{}, Error::make("encryptValue: Failed to read random bytes: RAND_bytes failed")};
    // The pad is 1 to 16 bytes, each holding the pad length. 20 bytes get 12 more and make 32, for
    // 48 with the IV; 16 bytes get a full extra block, so the last byte always tells the pad
    // length.
    const size_t pad = 16 - plain.size() % 16;
    Bytes padded = plain + Bytes(pad, static_cast<char>(pad));
    Bytes out(16 + padded.size(), '\0');
    std::copy(iv, iv + 16, out.begin());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    // The length check must come before the init call, which reads 16 bytes from the pointer; the
    // secret is empty until Setup has run. With the library's padding off and whole blocks given,
    // the update call writes all the output and no final call is needed.
    bool ok = ctx && secret.size() == 16 &&
              EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(secret.data()), iv) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + 16), &written,
                                reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {{}, Error::make("encryptValue: Failed to create cipher crypto/aes: invalid key")};
    return {out, {}};
}

Result<Bytes> ApiCacheDb::decryptValue(const Bytes& encrypted) const
{
    if (encrypted.size() < 16) return {{}, Error::make("decryptValue: encrypted data too short")};
    if (secret.size() != 16) return {{}, Error::make("decryptedValue: crypto/aes: invalid key size")};
    const size_t length = encrypted.size() - 16;
    if (length % 16) return {{}, Error::make("decryptValue: data is not a whole number of blocks")};
    // At least one block is needed, because the pad length is read from the last byte below.
    if (length == 0) return {{}, Error::make("decryptValue: decrypted data is 0")};
    Bytes plain(length, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
                                 reinterpret_cast<const unsigned char*>(encrypted.data())) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &written,
                                reinterpret_cast<const unsigned char*>(encrypted.data() + 16), static_cast<int>(length));
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {{}, Error::make("decryptedValue: decryption failed")};
    const size_t p = static_cast<unsigned char>(plain.back());
    // Keeps the subtraction below from going under zero. It also refuses an empty plaintext, which
    // encryptValue turns into one block of sixteen pad bytes; the records of SetCache are never
    // empty.
    if (p >= plain.size())
        return {{}, Error::make("decryptValue: padlen too long " + std::to_string(p) + " >= " + std::to_string(plain.size()))};
    // A pad byte of 0 or above the block size was never written by encryptValue.
    if (p == 0 || p > 16) return {{}, Error::make("decryptValue: padding mismatch")};
    // Each pad byte must repeat the length: a last byte of 12 requires the last twelve bytes to be
    // 12. A wrong key usually shows up here.
    for (size_t i = plain.size() - p; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != p) return {{}, Error::make("decryptValue: padding mismatch")};
    plain.resize(plain.size() - p);
    return {plain, {}};
}

// The entry is stamped with the time of storing, and an earlier entry under the same key is
// replaced. A shared lock is enough, as this only uses the store and the secrets.
Error ApiCacheDb::SetCache(const std::string& apiName, const Bytes& params, const Bytes& reply)
{
    // The record is joined without JSON escaping, which works because Base64 and the time format
    // contain no quotes or backslashes.
    const std::string record = "{\"Data\":\"" + file::Encoding::Base64Encode(reply) + "\",\"AcquisitionTime\":\"" + rfc3339Nano(now_()) + "\"}";
    std::shared_lock lock(life_);
    auto encrypted = encryptValue(record);
    if (encrypted.err) return Error::make("SetCache: Failed to encrypt apiResult " + encrypted.err.text());
    auto key = calculateKeyBasedOnPolicy(apiName, params);
    if (key.err) return Error::make("SetCache: Failed to create key: " + key.err.text());
    Error err = db_ ? db_->SetBucketKeyValue(apiName, key.value, file::Encoding::HexEncode(encrypted.value))
                    : Error::wrap("SetBucketKeyValue: bucket: " + apiName + " key: " + key.value + " value: <entry>",
                                  db::DB::ErrDatabaseIsNull());
    if (err) return Error::make("SetCache: Failed to set: " + err.text(), err);
    return {};
}

// Has three outcomes: data without an error for a valid entry, data with ErrInvalidCache for one
// that is only a fallback, and no data with some other error.
CacheResult ApiCacheDb::GetCache(const std::string& apiName, const Bytes& params)
{
    std::string record;
    {
        // The lock covers the store and the secrets only; parsing and judging below work on the
        // local copy of the record.
        std::shared_lock lock(life_);
        auto key = calculateKeyBasedOnPolicy(apiName, params);
        if (key.err) return {std::nullopt, Error::make("GetCache: Failed to create key: " + key.err.text())};
        Result<std::string> stored =
            db_ ? db_->GetBucketKeyValue(apiName, key.value)
                : Result<std::string>{{}, Error::wrap("GetBucketKeyValue: bucket: " + apiName + " key: " + key.value,
                                                      db::DB::ErrDatabaseIsNull())};
        if (stored.err)
            return {std::nullopt, Error::make("GetCache: failed to get api " + apiName + " result from cache: " +
                                                  ErrNoCache().text() + ": " + stored.err.text(),
                                              ErrNoCache())};
        auto raw = file::Encoding::HexDecode(stored.value);
        if (raw.err)
            return {std::nullopt, Error::make("GetCache: failed to decode api " + apiName + " result from cache: " +
                                                  ErrNoCache().text() + ": " + raw.err.text(),
                                              ErrNoCache())};
        auto plain = decryptValue(raw.value);
        if (plain.err) return {std::nullopt, Error::make("GetCache: failed decrypt api result: " + plain.err.text())};
        record = plain.value;
    }
    rapidjson::Document doc;
    doc.Parse(record.data(), record.size());
    const bool shaped = !doc.HasParseError() && doc.IsObject() && doc.HasMember("Data") && doc["Data"].IsString() &&
                        doc.HasMember("AcquisitionTime") && doc["AcquisitionTime"].IsString();
    if (!shaped) return {std::nullopt, Error::make("GetCache: failed Unmarshal result: not an entry record")};
    auto data = file::Encoding::Base64Decode(std::string_view(doc["Data"].GetString(), doc["Data"].GetStringLength()));
    auto acquired = parseRfc3339(doc["AcquisitionTime"].GetString());
    if (data.err) return {std::nullopt, Error::make("GetCache: failed Unmarshal result: " + data.err.text())};
    if (acquired.err) return {std::nullopt, Error::make("GetCache: failed Unmarshal result: " + acquired.err.text())};

    auto [state, text] = isCacheValid(apiName, acquired.value);
    const std::string prefix = "GetCache: cache not valid for api " + apiName + ": ";
    // Stale and refresh-required entries come back with their data, so the caller can ask the back
    // end first and still have something to return.
    switch (state) {
    case cacheValid:
        return {data.value, {}};
    case cacheStale:
    case cacheRefreshRequired:
        return {data.value, Error::make(prefix + ErrInvalidCache().text() + ": " + text, ErrInvalidCache())};
    case cacheExpired:
        break;
    }
    // An expired entry needs a validator to vouch for it; without one its data is withheld. Even
    // when validation succeeds the error stays set, so the caller still tries the back end first.
    auto validate = policyOf(apiName).validateCache;
    if (!validate) return {std::nullopt, Error::make(prefix + "no cache expired response: " + text)};
    auto validated = validate(data.value);
    if (validated.err) return {std::nullopt, Error::make(prefix + "expired response error: " + validated.err.text() + ": " + text)};
    return {validated.value,
            Error::make(prefix + ErrInvalidCache().text() + ": " + text + ": returning validated expired response", ErrInvalidCache())};
}

// Expiry is tested before staleness because an expired entry is usually stale too. For OAIdentity,
// an entry stored at 12:00:00 is valid up to 12:04:59, stale at 12:05:00 and expired at 12:15:00,
// given the added second and the strict comparisons.
std::pair<cacheState, std::string> ApiCacheDb::isCacheValid(const std::string& apiName, SystemTime acquisitionTime)
{
    const cachePolicy p = policyOf(apiName);
    // A second early, so that an entry is never handed out in its last second.
    const SystemTime now = now_() + 1s;
    auto since = [](SystemTime later, SystemTime earlier) {
        return logger::durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier));
    };
    if (p.expiredTTL != 0s && now > acquisitionTime + p.expiredTTL)
        return {cacheExpired, "cache expired: " + since(now, acquisitionTime + p.expiredTTL)};
    if (now > acquisitionTime + p.staleTTL) return {cacheStale, "cache stale: " + since(now, acquisitionTime + p.staleTTL)};
    // Compares the stored time with the mark directly, without the added second; an entry acquired
    // exactly at the mark is valid.
    if (acquisitionTime < p.refreshRequired)
        return {cacheRefreshRequired, "cache refresh required: " + since(p.refreshRequired, acquisitionTime)};
    return {cacheValid, "valid"};
}

} // namespace kyv::agent::configurationHandler
