#include "agent/db/DB.h"

#include <lmdb.h>

#include <optional>

#include "agent/typedefs/SystemError.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::db {

namespace {
constexpr unsigned kMaxBuckets = 128;
constexpr std::size_t kMapSize = std::size_t(1) << 30;

Error storeError(int rc)
{
    return Error::make(mdb_strerror(rc));
}

MDB_val val(std::string_view bytes)
{
    return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

std::string str(const MDB_val& v)
{
    return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}
} // namespace

// One transaction with the bucket handles it needs.
class DB::Txn {
public:
    Txn(DB& db, bool write) : db_(db)
    {
        rc_ = mdb_txn_begin(db.db_, nullptr, write ? 0 : MDB_RDONLY, &txn_);
        if (rc_ != 0) txn_ = nullptr;
    }
    ~Txn()
    {
        if (txn_) mdb_txn_abort(txn_);
    }
    int rc() const { return rc_; }
    MDB_txn* get() const { return txn_; }

    // The bucket's handle; nothing when it does not exist and create is false.
    std::optional<MDB_dbi> bucket(std::string_view name, bool create, int& rc)
    {
        {
            std::lock_guard lock(db_.knownMu_);
            auto it = db_.known_.find(name);
            if (it != db_.known_.end()) return it->second;
        }
        if (!opening_) opening_.emplace(db_.openMu_);
        MDB_dbi dbi = 0;
        std::string key(name);
        rc = mdb_dbi_open(txn_, key.c_str(), create ? MDB_CREATE : 0, &dbi);
        if (rc == MDB_NOTFOUND) {
            rc = 0;
            return std::nullopt;
        }
        if (rc != 0) return std::nullopt;
        opened_.emplace_back(std::move(key), dbi);
        return dbi;
    }

    // A read of a bucket that must exist: ErrBucketNotFound, a store error or none.
    Error existingBucket(std::string_view name, MDB_dbi& out)
    {
        int rc = rc_;
        if (rc == 0) {
            auto dbi = bucket(name, false, rc);
            if (rc == 0 && !dbi) return ErrBucketNotFound();
            if (rc == 0) out = *dbi;
        }
        return rc == 0 ? Error() : storeError(rc);
    }

    int commit()
    {
        int rc = mdb_txn_commit(txn_);
        txn_ = nullptr;
        if (rc == 0) {
            std::lock_guard lock(db_.knownMu_);
            for (auto& [name, dbi] : opened_) db_.known_.emplace(name, dbi);
        }
        return rc;
    }

private:
    DB& db_;
    MDB_txn* txn_ = nullptr;
    int rc_ = 0;
    std::optional<std::unique_lock<std::mutex>> opening_;
    std::vector<std::pair<std::string, MDB_dbi>> opened_;
};

const Error& DB::ErrDatabaseIsNull()
{
    static const Error e = Error::make("db is null");
    return e;
}

const Error& DB::ErrBucketNotFound()
{
    static const Error e = Error::make("bucket not found");
    return e;
}

const Error& DB::ErrBucketKeyNotFound()
{
    static const Error e = Error::make("key not found");
    return e;
}

Result<std::shared_ptr<DB>> DB::GetDB(const std::string& path)
{
    std::shared_ptr<DB> db(new DB());
    auto host = platform::WinPath::toHost(path);
    auto fail = [&](Error cause) { return Result<std::shared_ptr<DB>>{nullptr, Error::wrapText("failed to open database", cause)}; };
    std::error_code openError, lockError;
    db->lock_ = platform::FileLock::acquire(host, openError, lockError);
    if (openError) return fail(systemError("open", path, openError));
    if (lockError) return fail(systemError("lock", path, lockError));
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_maxdbs(env, kMaxBuckets);
    if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
    if (rc == 0) rc = mdb_env_open(env, host.c_str(), MDB_NOSUBDIR, 0600);
    if (rc != 0) {
        if (env) mdb_env_close(env);
        return fail(storeError(rc));
    }
    db->db_ = env;
    db->dbPath_ = path;
    return {db, {}};
}

Error DB::TeardownDB()
{
    if (db_) {
        mdb_env_close(db_);
        db_ = nullptr;
    }
    lock_.release(); // lets the next holder in
    known_.clear();
    dbPath_.clear();
    return {};
}

DB::~DB()
{
    TeardownDB();
}

Error DB::SetBucketKeyValue(std::string_view bucket, std::string_view key, std::string_view value)
{
    if (!db_) {
        return Error::make("SetBucketKeyValue: bucket: " + std::string(bucket) + " key: " + std::string(key) +
                               " value: " + std::string(value) + " - " + ErrDatabaseIsNull().text(),
                           ErrDatabaseIsNull());
    }
    Txn txn(*this, true);
    int rc = txn.rc();
    if (rc == 0) {
        auto dbi = txn.bucket(bucket, true, rc);
        if (rc == 0) {
            MDB_val k = val(key);
            MDB_val v = val(value);
            rc = mdb_put(txn.get(), *dbi, &k, &v, 0);
        }
        if (rc == 0) rc = txn.commit();
    }
    if (rc != 0) return Error::wrapText("SetBucketKeyValue: Failed to set", storeError(rc));
    return {};
}

template <class T, class Missing, class Read>
Result<T> DB::readBucket(std::string_view bucket, const Missing& missing, const Read& read)
{
    if (!db_) return missing(ErrDatabaseIsNull());
    Txn txn(*this, false);
    MDB_dbi dbi = 0;
    if (Error err = txn.existingBucket(bucket, dbi)) {
        if (err.is(ErrBucketNotFound())) return missing(err);
        return {{}, err};
    }
    return read(txn, dbi);
}

Result<std::string> DB::GetBucketKeyValue(std::string_view bucket, std::string_view key)
{
    auto missing = [&](const Error& cause) {
        return Result<std::string>{
            {}, Error::make("GetBucketKeyValue: bucket: " + std::string(bucket) + " key: " + std::string(key) + " - " + cause.text(), cause)};
    };
    return readBucket<std::string>(bucket, missing, [&](Txn& txn, MDB_dbi dbi) -> Result<std::string> {
        MDB_val k = val(key);
        MDB_val v{};
        int rc = mdb_get(txn.get(), dbi, &k, &v);
        if (rc == MDB_NOTFOUND) return missing(ErrBucketKeyNotFound());
        if (rc != 0) return {{}, storeError(rc)};
        std::string out = str(v); // the store's bytes are valid only inside the transaction
        txn.commit();
        return {out, {}};
    });
}

Error DB::DeleteBucketKey(std::string_view bucket, std::string_view key, Flush flush)
{
    if (!db_) {
        return Error::make("DeleteBucketKey: bucket: " + std::string(bucket) + " key: " + std::string(key) + " - " +
                               ErrDatabaseIsNull().text(),
                           ErrDatabaseIsNull());
    }
    Txn txn(*this, true);
    MDB_dbi dbi = 0;
    Error inner = txn.existingBucket(bucket, dbi);
    if (inner.is(ErrBucketNotFound())) {
        inner = Error::make("DeleteBucketKey: bucket " + std::string(bucket) + " - " + ErrBucketNotFound().text(), ErrBucketNotFound());
    } else if (!inner) {
        MDB_val k = val(key);
        int rc = mdb_del(txn.get(), dbi, &k, nullptr);
        if (rc == MDB_NOTFOUND) rc = 0;
        // The handle is its file's only holder and its writes are serialised,
        // so the switch covers this commit alone.
        if (rc == 0 && flush == Flush::Later) rc = mdb_env_set_flags(db_, MDB_NOSYNC, 1);
        if (rc == 0) rc = txn.commit();
        if (flush == Flush::Later) mdb_env_set_flags(db_, MDB_NOSYNC, 0);
        if (rc != 0) inner = storeError(rc);
    }
    if (inner) return Error::make("DeleteBucket: failed to delete " + inner.text());
    return {};
}

Result<std::vector<std::string>> DB::GetBucketKeys(std::string_view bucket)
{
    auto missing = [&](const Error& cause) {
        return Result<std::vector<std::string>>{
            {}, Error::make("GetBucketKeys: bucket: " + std::string(bucket) + " - " + cause.text(), cause)};
    };
    return readBucket<std::vector<std::string>>(bucket, missing, [](Txn& txn, MDB_dbi dbi) -> Result<std::vector<std::string>> {
        MDB_cursor* cursor = nullptr;
        int rc = mdb_cursor_open(txn.get(), dbi, &cursor);
        if (rc != 0) return {{}, storeError(rc)};
        std::vector<std::string> keys;
        MDB_val k{}, v{};
        for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
            keys.push_back(str(k));
        mdb_cursor_close(cursor);
        if (rc != MDB_NOTFOUND) return {{}, storeError(rc)};
        txn.commit();
        return {keys, {}};
    });
}

} // namespace kyv::agent::db
