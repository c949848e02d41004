#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"
#include "platform/files/FileLock.h"

typedef struct MDB_env MDB_env;

namespace kyv::agent::db {

// The agent's embedded transactional key-value store: named buckets of
// byte-string keys and values in one file. Every operation is one
// transaction; read-write ones are serialised and atomic, read-only ones run
// beside them on a consistent snapshot. Byte strings are held in std::string.
class DB {
public:
    // Causes the callers test for (with Error::is).
    static const Error& ErrDatabaseIsNull();    // "db is null"
    static const Error& ErrBucketNotFound();    // "bucket not found"
    static const Error& ErrBucketKeyNotFound(); // "key not found"

    // Opens the store file (a Windows path text), creating it with mode 0600.
    // One holder at a time: a second GetDB on the same file waits until the
    // first handle is torn down.
    static Result<std::shared_ptr<DB>> GetDB(const std::string& path);

    // Closes the store; afterwards every operation reports ErrDatabaseIsNull.
    // Must not run while other operations on the handle are in progress.
    Error TeardownDB();

    Error SetBucketKeyValue(std::string_view bucket, std::string_view key, std::string_view value);
    Result<std::string> GetBucketKeyValue(std::string_view bucket, std::string_view key);
    // Whether a commit waits for the disk: Later leaves it to the system's
    // write-back (a later flushed commit takes it along), for records whose
    // loss in a system crash costs nothing.
    enum class Flush { OnCommit,
                       Later };
    Error DeleteBucketKey(std::string_view bucket, std::string_view key, Flush flush = Flush::OnCommit);
    Result<std::vector<std::string>> GetBucketKeys(std::string_view bucket);

    const std::string& dbPath() const { return dbPath_; }

    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

private:
    DB() = default;
    class Txn;
    friend class Txn;

    // Runs read(txn, bucket handle) in a read transaction on an existing
    // bucket; a missing database or bucket is reported through missing.
    template <class T, class Missing, class Read>
    Result<T> readBucket(std::string_view bucket, const Missing& missing, const Read& read);

    MDB_env* db_ = nullptr;
    std::string dbPath_;
    platform::FileLock lock_;
    // Buckets whose handle is known; a transaction that opens a new one
    // holds openMu_ until it ends, as the store requires.
    std::mutex openMu_;
    std::mutex knownMu_;
    std::map<std::string, unsigned int, std::less<>> known_;
};

} // namespace kyv::agent::db
