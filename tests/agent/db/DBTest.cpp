/*
 * Drives the agent's key-value store against a real LMDB file and checks the values, error
 * identities and error texts that callers get back. The store is opened by its Windows path, while
 * mdb_dump and a forked raw LMDB writer reach the same file by its host path. A test that reopens
 * the store or lets a second process write to it tears the open handle down first.
 */
#include <gtest/gtest.h>

#include <lmdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/AgentTestUtil.h"
#include "agent/db/DB.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

using kyv::agent::db::DB;
using kyv::platform::WinPath;
using namespace agenttest;

namespace {
class AgentDB : public ::testing::Test {
protected:
    SimRootGuard root;
    std::string file = "C:\\ProgramData\\KYV Connect\\kyvagentv2.db";
    // Members are initialised in order of declaration, so the root guard and file exist before
    // toHost runs here.
    std::string host = WinPath::toHost(file).string();

    std::shared_ptr<DB> open()
    {
        // A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that
        // returns a value; the test then goes on with r.value.
        auto r = DB::GetDB(file);
        EXPECT_FALSE(r.err) << r.err.text();
        return r.value;
    }
};
} // namespace

TEST_F(AgentDB, ValuesSurviveReopenAndShowInMdbDump)
{
    auto db = open();
    // Written out of order, so that the list a, b, c read back later shows sorted keys and not the
    // order of insertion.
    ASSERT_FALSE(db->SetBucketKeyValue("apiCache", "b", "2"));
    ASSERT_FALSE(db->SetBucketKeyValue("apiCache", "a", "1"));
    ASSERT_FALSE(db->SetBucketKeyValue("apiCache", "c", ""));
    auto held = db->GetBucketKeyValue("apiCache", "a");
    ASSERT_FALSE(db->SetBucketKeyValue("apiCache", "a", "changed"));
    EXPECT_EQ(held.value, "1"); // a copy, not the store's bytes
    ASSERT_FALSE(db->TeardownDB());

    db = open();
    EXPECT_EQ(db->GetBucketKeyValue("apiCache", "a").value, "changed");
    auto empty = db->GetBucketKeyValue("apiCache", "c");
    EXPECT_FALSE(empty.err);
    EXPECT_EQ(empty.value, "");
    EXPECT_EQ(db->GetBucketKeys("apiCache").value, (std::vector<std::string>{"a", "b", "c"}));
    db->TeardownDB();

    int status = -1;
    // -n says the path is a file and not a directory, -p prints readable bytes, and -s picks a
    // named database, so a bucket has to be an LMDB database of the same name.
    std::string dump = run("mdb_dump -n -p -s apiCache " + shellQuote(host), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(dump.find(" a\n changed\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(" b\n 2\n"), std::string::npos) << dump;
}

TEST_F(AgentDB, MissingBucketsKeysAndTornDownHandle)
{
    auto db = open();
    auto noBucket = db->GetBucketKeyValue("nope", "k");
    EXPECT_TRUE(noBucket.err.is(DB::ErrBucketNotFound()));
    EXPECT_FALSE(noBucket.err.is(DB::ErrBucketKeyNotFound()));
    EXPECT_EQ(noBucket.err.text(), "GetBucketKeyValue: bucket: nope key: k - bucket not found");
    EXPECT_TRUE(db->GetBucketKeys("nope").err.is(DB::ErrBucketNotFound()));

    ASSERT_FALSE(db->SetBucketKeyValue("b", "k", "v"));
    auto noKey = db->GetBucketKeyValue("b", "other");
    EXPECT_TRUE(noKey.err.is(DB::ErrBucketKeyNotFound()));
    // Deleting an absent key from an existing bucket counts as success; a missing bucket is the
    // error.
    EXPECT_FALSE(db->DeleteBucketKey("b", "other"));
    EXPECT_FALSE(db->DeleteBucketKey("b", "k"));
    EXPECT_TRUE(db->GetBucketKeys("b").value.empty());
    auto delMissing = db->DeleteBucketKey("nope", "k");
    EXPECT_EQ(delMissing.text(), "DeleteBucket: failed to delete DeleteBucketKey: bucket nope - bucket not found");

    db->TeardownDB();
    EXPECT_TRUE(db->SetBucketKeyValue("b", "k", "v").is(DB::ErrDatabaseIsNull()));
    EXPECT_EQ(db->SetBucketKeyValue("b", "k", "v").text(), "SetBucketKeyValue: bucket: b key: k value: v - db is null");
    EXPECT_TRUE(db->GetBucketKeyValue("b", "k").err.is(DB::ErrDatabaseIsNull()));
    EXPECT_TRUE(db->DeleteBucketKey("b", "k").is(DB::ErrDatabaseIsNull()));
    EXPECT_TRUE(db->GetBucketKeys("b").err.is(DB::ErrDatabaseIsNull()));
}

TEST_F(AgentDB, WriterKilledMidTransactionLeavesPreviousValue)
{
    auto db = open();
    ASSERT_FALSE(db->SetBucketKeyValue("routes", "r1", "before"));
    // Closed before the fork, because an open LMDB environment must not be carried into a child
    // process.
    db->TeardownDB();

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // A writer that dies with its transaction open.
        MDB_env* env = nullptr;
        mdb_env_create(&env);
        mdb_env_set_maxdbs(env, 128);
        mdb_env_set_mapsize(env, std::size_t(1) << 30);
        if (mdb_env_open(env, host.c_str(), MDB_NOSUBDIR, 0600) != 0) ::_exit(2);
        MDB_txn* txn = nullptr;
        mdb_txn_begin(env, nullptr, 0, &txn);
        MDB_dbi dbi;
        // Without MDB_CREATE this relies on the bucket written above. The one-megabyte value put
        // below replaces "before" under the same key, but is not committed.
        mdb_dbi_open(txn, "routes", 0, &dbi);
        std::string big(1 << 20, 'x');
        MDB_val k{2, const_cast<char*>("r1")}, v{big.size(), big.data()};
        mdb_put(txn, dbi, &k, &v, 0);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    // The byte is sent after mdb_put, so the kill lands while the write transaction is open and
    // holds its lock.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    db = open();
    EXPECT_EQ(db->GetBucketKeyValue("routes", "r1").value, "before");
    EXPECT_FALSE(db->SetBucketKeyValue("routes", "r1", "after")); // the dead writer's lock is recovered
    EXPECT_EQ(db->GetBucketKeyValue("routes", "r1").value, "after");
}

TEST_F(AgentDB, ParallelReadersAndWriters)
{
    auto db = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // A thread puts 17, 17 and 16 distinct keys into the three buckets, which over
                // four threads gives 68 + 68 + 64 = 200; a lost write lowers the total.
                std::string bucket = "bucket" + std::to_string(i % 3);
                db->SetBucketKeyValue(bucket, "t" + std::to_string(t) + "-" + std::to_string(i), "v");
                db->GetBucketKeys(bucket);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::size_t total = 0;
    for (int b = 0; b < 3; ++b) total += db->GetBucketKeys("bucket" + std::to_string(b)).value.size();
    EXPECT_EQ(total, 200u);
}
