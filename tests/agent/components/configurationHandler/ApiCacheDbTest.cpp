/*
 * Checks the stored cache of API replies: how long an entry stays valid, which key it gets and
 * what a reader sees when its bytes are damaged. CacheFixture supplies a fresh simulated machine
 * and a cache that reads its time from the member now, so tests age entries by adding to it.
 * GetCache returns data and error side by side: a stale entry has both, a damaged one only the
 * error. The helpers stop the cache before its file is opened again, and some tests compare its
 * keys and bytes with what openssl and mdb_dump produce.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/components/configurationHandler/ApiCacheDb.h"
#include "agent/db/DB.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/host/WinPath.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"
#include "support/ShellOutput.h"

using namespace std::chrono_literals;
using kyv::agent::configurationHandler::ApiCacheDb;
using kyv::agent::configurationHandler::ErrInvalidCache;
using kyv::agent::configurationHandler::ErrNoCache;
using kyv::agent::configurationHandler::SystemTime;

namespace {

const std::string kDbPath = "C:\\ProgramData\\KYV Connect\\kyvagentv2.db";

std::string run(const std::string& command)
{
    return shellOutput(command);
}

// Turns each pair of hex digits into one byte, so "613d" gives "a=". A last odd digit is dropped,
// and std::stoi throws when a pair does not start with a hex digit.
std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    // Unsigned, because a negative char would be widened with its sign: byte 0x80 would print as
    // ffffff80 and be cut to "ff" by the three-byte buffer.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The cache on a clock the test moves, over a fresh simulated machine.
class CacheFixture : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open()
    {
        // The lambda reads now at each call, so moving the member moves the cache's time without
        // building it again.
        cache = std::make_unique<ApiCacheDb>([this] { return now; });
        ASSERT_FALSE(cache->Setup(kDbPath));
    }
    // The agent starting again later: a new policy table over the same file.
    void restart(std::chrono::seconds later)
    {
        cache->Stop();
        // Moved before open(), so that the new cache's start lies after the entries already
        // stored.
        now += later;
        open();
    }
    // Writes a raw stored value for the entry key of (api, params).
    void plant(const std::string& api, const std::string& params, const std::string& value)
    {
        auto key = cache->calculateKeyBasedOnPolicy(api, params).value;
        // The value is written through a separate DB handle, past the cache's encryption. The
        // cache lets go of the file first, and the handle is torn down before open() takes the
        // file again.
        cache->Stop();
        auto handle = kyv::agent::db::DB::GetDB(kDbPath);
        ASSERT_FALSE(handle.err);
        ASSERT_FALSE(handle.value->SetBucketKeyValue(api, key, value));
        ASSERT_FALSE(handle.value->TeardownDB());
        open();
    }

    // Declared before cache: members are destroyed in reverse order, so the cache goes while the
    // simulated machine still exists.
    SimRootGuard sim;
    // This is 10:00:00 UTC; the expiry times in the identity test and the acquisition time in the
    // stored record are chosen to fit it.
    SystemTime now = std::chrono::system_clock::from_time_t(1797328800);
    std::unique_ptr<ApiCacheDb> cache;
};

} // namespace

TEST_F(CacheFixture, EntriesTurnStaleOneSecondEarly)
{
    now += 10s; // written after the start
    ASSERT_FALSE(cache->SetCache("OAHome", "a=1", "home"));
    // The age is now 14 min 58 s, inside the limit of 15 minutes less one second.
    now += 14min + 58s;
    auto valid = cache->GetCache("OAHome", "a=1");
    EXPECT_FALSE(valid.err) << valid.err.text();
    EXPECT_EQ(valid.data, "home");
    // The age becomes 14 min 59.5 s, which is 500 ms past the limit of 14 min 59 s and gives the
    // "500ms" in the error text. The old data still comes back with the error.
    now += 1500ms;
    auto stale = cache->GetCache("OAHome", "a=1");
    ASSERT_TRUE(stale.err.is(ErrInvalidCache())) << stale.err.text();
    EXPECT_EQ(stale.data, "home");
    EXPECT_EQ(stale.err.text(), "GetCache: cache not valid for api OAHome: cache did not pass validation: cache stale: 500ms");
}

TEST(CacheClock, EntriesAgeOnTheMachinesClock)
{
    SimRootGuard sim;
    ApiCacheDb cache;
    ASSERT_FALSE(cache.Setup(kDbPath));
    // Written after the start, then read twenty minutes on by the machine's clock.
    runKyvsim({"os", "clock_offset=10"});
    ASSERT_FALSE(cache.SetCache("OAHome", "a=1", "home"));
    EXPECT_FALSE(cache.GetCache("OAHome", "a=1").err);
    // The offset grows from 10 to 1210 seconds, so the entry is 1200 s old. No clock is passed to
    // this cache, which shows that the default one follows the simulated machine.
    runKyvsim({"os", "clock_offset=1210"});
    EXPECT_TRUE(cache.GetCache("OAHome", "a=1").err.is(ErrInvalidCache()));
    cache.Stop();
}

TEST_F(CacheFixture, EntriesFromBeforeTheStartOrAMarkNeedARefresh)
{
    now += 1s;
    ASSERT_FALSE(cache->SetCache("OAHome", "", "home"));
    // The entry was written one second after the first start and the new start comes 60 s after
    // the entry, hence "1m0s". At that age it is not yet stale; only the restart makes it need a
    // refresh.
    restart(60s);
    auto older = cache->GetCache("OAHome", "");
    ASSERT_TRUE(older.err.is(ErrInvalidCache())) << older.err.text();
    EXPECT_EQ(older.data, "home");
    EXPECT_NE(older.err.text().find("cache refresh required: 1m0s"), std::string::npos) << older.err.text();

    now += 1s;
    ASSERT_FALSE(cache->SetCache("OAHome", "", "home 2"));
    now += 1s;
    EXPECT_FALSE(cache->GetCache("OAHome", "").err);
    // The entry is one second old and was valid a moment ago, so the error that follows comes from
    // the mark and not from age.
    cache->InvalidateCacheForAPI("OAHome");
    EXPECT_TRUE(cache->GetCache("OAHome", "").err.is(ErrInvalidCache()));
}

TEST_F(CacheFixture, EntryKeysFollowThePolicy)
{
    auto key = [&](const char* api, const char* params) { return cache->calculateKeyBasedOnPolicy(api, params).value; };
    EXPECT_NE(key("OAHome", "a=1"), key("OAHome", "a=2"));
    // Without parameters there is nothing to tell entries apart, so the fixed key is used.
    // OAStatistics gets it even with parameters, so all its replies share one entry.
    EXPECT_EQ(key("OAHome", ""), ApiCacheDb::kFixedKey);
    EXPECT_EQ(key("OAStatistics", "{\"a\":1}"), ApiCacheDb::kFixedKey);
    // The digest of the parameters followed by the shared constant.
    const auto shared = *kyv::platform::ProtectedSettings::get(ApiCacheDb::kSharedConstantSetting);
    const std::string tmp = (sim.root() / "params").string();
    { std::ofstream(tmp, std::ios::binary) << "a=1" << shared; }
    // With -r openssl prints the digest first and the file name after it; the 64 characters kept
    // are the 32 bytes of SHA-256 in hex. The stream above is a temporary in its own block, so the
    // file is closed before openssl reads it.
    const std::string digest = run("openssl dgst -sha256 -r '" + tmp + "'").substr(0, 64);
    EXPECT_EQ(key("OAHome", "a=1"), digest);

    now += 1s;
    ASSERT_FALSE(cache->SetCache("OAHome", "a=1", "one"));
    ASSERT_FALSE(cache->SetCache("OAHome", "a=2", "two"));
    EXPECT_EQ(cache->GetCache("OAHome", "a=1").data, "one");
    EXPECT_EQ(cache->GetCache("OAHome", "a=2").data, "two");
}

TEST_F(CacheFixture, ExpiredIdentityNeedsAValidLogin)
{
    now += 1s;
    ASSERT_FALSE(cache->SetCache("OAIdentity", "", "{\"auth_level\":1,\"email\":\"a@b.c\"}"));
    ASSERT_FALSE(cache->SetCache("OAIdentity", "x=2", "{\"auth_level\":2,\"expires\":\"2026-12-15T10:10:00Z\"}"));
    // The offset makes this 10:00:00 UTC, one second before the entry is written. Reading the time
    // without its offset would make it still valid at 10:20:01.
    ASSERT_FALSE(cache->SetCache("OAIdentity", "x=3", "{\"auth_level\":2,\"expires\":\"2026-12-15T11:00:00+01:00\"}"));
    // The number does not fit in 64 bits, so parsing the identity has to fail instead of yielding
    // some other level.
    ASSERT_FALSE(cache->SetCache("OAIdentity", "x=4", "{\"auth_level\":99999999999999999999}"));
    now += 20min;

    auto usable = cache->GetCache("OAIdentity", "");
    // Level 1 without an expiry passes the identity check, so the data is returned although the
    // entry is 20 minutes old; ErrInvalidCache still tells the caller that it is stale.
    ASSERT_TRUE(usable.err.is(ErrInvalidCache())) << usable.err.text();
    EXPECT_EQ(usable.data, "{\"auth_level\":1,\"email\":\"a@b.c\"}");
    EXPECT_TRUE(usable.err.text().ends_with("returning validated expired response"));

    for (const char* params : {"x=2", "x=3"}) {
        auto expired = cache->GetCache("OAIdentity", params);
        EXPECT_FALSE(expired.data);
        EXPECT_FALSE(expired.err.is(ErrInvalidCache()));
        EXPECT_NE(expired.err.text().find("expired response error: oaIdentityValidate: authentication has expired: "),
                  std::string::npos)
            << expired.err.text();
    }
    auto outOfRange = cache->GetCache("OAIdentity", "x=4");
    EXPECT_FALSE(outOfRange.data);
    EXPECT_NE(outOfRange.err.text().find("oaIdentityValidate: failed Unmarshal result"), std::string::npos);
}

TEST_F(CacheFixture, DamagedValuesOnlySpoilTheirEntry)
{
    auto never = cache->GetCache("OAHome", "");
    EXPECT_TRUE(never.err.is(ErrNoCache()));
    EXPECT_EQ(never.err.text().rfind("GetCache: failed to get api OAHome result from cache: cache does not exist: ", 0), 0u);

    // One block whose last plain byte is the given pad count.
    auto oneBlock = [&](unsigned char last) {
        // Sixteen plain bytes encrypt to 48: the IV, the data block and a block of padding.
        // Keeping the first 32 drops the padding block, so the reader takes the chosen last byte
        // as the pad count.
        std::string plain(15, 'x');
        plain += static_cast<char>(last);
        return hex(cache->encryptValue(plain).value.substr(0, 32));
    };
    // Each value stops at a different stage of reading. 32 hex digits are 16 bytes, an IV with no
    // data; 40 are 20 bytes, leaving 4 after the IV. Pad count 3 is within range but fails because
    // the bytes before it are 'x'.
    const std::pair<std::string, std::string> cases[] = {
        {"zz", "GetCache: failed to decode api OAHome result from cache: cache does not exist: "},
        {std::string(32, 'a'), "GetCache: failed decrypt api result: decryptValue: decrypted data is 0"},
        {std::string(40, 'a'), "GetCache: failed decrypt api result: decryptValue: data is not a whole number of blocks"},
        {oneBlock(0), "GetCache: failed decrypt api result: decryptValue: padding mismatch"},
        {oneBlock(20), "GetCache: failed decrypt api result: decryptValue: padlen too long 20 >= 16"},
        {oneBlock(3), "GetCache: failed decrypt api result: decryptValue: padding mismatch"},
        {hex(cache->encryptValue("not json").value), "GetCache: failed Unmarshal result: "},
    };
    for (const auto& [value, text] : cases) {
        plant("OAHome", "", value);
        auto read = cache->GetCache("OAHome", "");
        EXPECT_FALSE(read.data);
        EXPECT_EQ(read.err.text().rfind(text, 0), 0u) << read.err.text();
        // Only text that is not hex counts as a missing entry; the later failures carry errors of
        // their own.
        EXPECT_EQ(read.err.is(ErrNoCache()), value == "zz");
    }
    now += 1s;
    ASSERT_FALSE(cache->SetCache("OAHome", "", "fresh"));
    EXPECT_EQ(cache->GetCache("OAHome", "").data, "fresh");
}

TEST_F(CacheFixture, StoredEntryReadsWithTheStoreToolAndOpenssl)
{
    // The record names the local zone; pin it.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    now += 1s;
    ASSERT_FALSE(cache->SetCache("OAHome", "a=1", "{\"home\":true}"));
    const std::string key = cache->calculateKeyBasedOnPolicy("OAHome", "a=1").value;
    cache->Stop();

    const auto file = kyv::platform::WinPath::toHost(kDbPath);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::istringstream dump(run("mdb_dump -n -s OAHome '" + file.string() + "'"));
    std::string line;
    // Skips the dump's header; the next two lines are the key and the value, each with a leading
    // blank that substr(1) removes.
    while (std::getline(dump, line) && line != "HEADER=END") {}
    std::string dumpedKey, dumpedValue;
    std::getline(dump, dumpedKey);
    std::getline(dump, dumpedValue);
    ASSERT_FALSE(dumpedKey.empty());
    EXPECT_EQ(unhex(dumpedKey.substr(1)), key);
    // Decoded twice: mdb_dump prints bytes as hex, and the cache itself stores hex text. The
    // result is the 16-byte IV followed by the cipher text.
    const std::string stored = unhex(unhex(dumpedValue.substr(1)));
    ASSERT_GT(stored.size(), 32u);

    const std::string cipher = (sim.root() / "entry.bin").string();
    { std::ofstream(cipher, std::ios::binary) << stored.substr(16); }
    const auto secret = *kyv::platform::ProtectedSettings::get(ApiCacheDb::kCacheKeySetting);
    // openssl takes the key as hex, so the setting is passed on as it stands. It also checks and
    // strips the padding, which shows that the cache pads in the standard way.
    const std::string record = run("openssl enc -d -aes-128-cbc -K " + secret + " -iv " + hex(stored.substr(0, 16)) +
                                   " -in '" + cipher + "'");
    EXPECT_EQ(record, "{\"Data\":\"eyJob21lIjp0cnVlfQ==\",\"AcquisitionTime\":\"2026-12-15T10:00:01Z\"}");
}

TEST_F(CacheFixture, TimesFarFromNowNeitherWrapNorFail)
{
    using kyv::agent::configurationHandler::oaIdentityValidate;
    // The second time lies just past what a signed 64-bit count of nanoseconds since 1970 can
    // hold, so a plain conversion would wrap into the past and report the login as expired.
    for (const char* expires : {"9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "3000-01-01T00:00:00.5+14:00"}) {
        const std::string identity = std::string("{\"auth_level\":2,\"expires\":\"") + expires + "\"}";
        auto valid = oaIdentityValidate(identity, now);
        EXPECT_FALSE(valid.err) << expires << ": " << valid.err.text();
    }
    auto expired = oaIdentityValidate("{\"auth_level\":2,\"expires\":\"0001-01-01T00:00:00Z\"}", now);
    EXPECT_NE(expired.err.text().find("authentication has expired"), std::string::npos) << expired.err.text();

    // Stored times at the clock's ends: far past is expired, far future is not stale.
    EXPECT_EQ(cache->isCacheValid("OAHome", SystemTime::max()).first, kyv::agent::configurationHandler::cacheValid);
    // Subtracting the smallest time from now would overflow, and a wrapped result could pass for a
    // fresh entry.
    EXPECT_NE(cache->isCacheValid("OAHome", SystemTime::min()).first, kyv::agent::configurationHandler::cacheValid);
}

TEST_F(CacheFixture, EmptyRecordEncryptsAndDecryptsAgain)
{
    auto encrypted = cache->encryptValue("");
    ASSERT_FALSE(encrypted.err);
    // A 16-byte IV plus one full block of padding, which is added even when there is no data.
    EXPECT_EQ(encrypted.value.size(), 32u);
    auto plain = cache->decryptValue(encrypted.value);
    ASSERT_FALSE(plain.err) << plain.err.text();
    EXPECT_EQ(plain.value, "");
}
