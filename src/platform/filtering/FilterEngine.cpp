/*
 * Keeps filter sessions and their filters as rows in the shared host state; a handle is the row id
 * of its session. Calls run through onSession for a single attempt, or through waitingForWriter
 * when another session's open transaction has to end first. The in_txn flag in wfp_sessions serves
 * as the write lock: transactionBegin sets it and transactionCommit clears it. Inside a
 * transaction, added filters gather in PendingAdds and committed ones to be deleted are only
 * marked, and the commit applies both in one host-state transaction.
 */
#include "platform/filtering/FilterEngine.h"

#include "platform/filtering/FilterLayers.h"
#include "platform/filtering/FilterStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kyv::platform {

namespace {

constexpr uint32_t kUnexpected = 0x8000ffffu; // E_UNEXPECTED: the host state failed
constexpr uint32_t kDynamicSessionInProgress = 0x8032000Bu;
// The bit in an action type that hands the decision to a callout; validate tests it before the
// plain action types.
constexpr uint32_t kActionFlagCallout = 0x00004000;

// A copy of one wfp_sessions row, read inside the host-state transaction that uses it. Changing a
// field here stores nothing.
struct Session {
    int64_t id = 0;
    bool dynamic = false;
    uint32_t waitMs = FilterEngine::kDefaultTxnWaitMs;
    bool inTransaction = false;
};

std::string number(uint64_t value)
{
    return std::to_string(value);
}

// What the stand-in does not simulate fails loudly, never quietly.
uint32_t notSimulated(const char* what)
{
    std::fprintf(stderr, "stand-in: filtering engine does not simulate %s\n", what);
    return E_NOTIMPL_CODE;
}

// The caller's own session behind a handle, after the orphaned ones ended.
// Inside its own transaction the caller is the one writer, so the sessions
// that ended meanwhile are cleaned up at its commit or abort: looking for
// them at each of its calls made a set's apply read every owner's process
// per filter.
std::optional<Session> ownSession(HostState::Tx& tx, FilterEngine::Handle engine)
{
    // Id, pid and start must all match, so a handle number that belongs to another process finds
    // no row and counts as invalid.
    auto rows = tx.query("SELECT dynamic, timeout_ms, in_txn FROM wfp_sessions WHERE id=CAST(? AS INTEGER)"
                         " AND pid=CAST(? AS INTEGER) AND CAST(start AS TEXT)=CAST(? AS TEXT)",
                         {number(engine), number(FilterStore::ownPid()), FilterStore::ownStart()});
    if (rows.empty()) {
        FilterStore::endOrphanedSessions(tx);
        return std::nullopt;
    }
    Session session;
    session.id = static_cast<int64_t>(engine);
    session.dynamic = rows[0][0].value_or("0") == "1";
    // A stored 0 stands for the default wait, because open writes 0 when the caller gives no
    // session or no time-out.
    const auto wait = static_cast<uint32_t>(std::stoull(rows[0][1].value_or("0")));
    session.waitMs = wait == 0 ? FilterEngine::kDefaultTxnWaitMs : wait;
    session.inTransaction = rows[0][2].value_or("0") == "1";
    if (!session.inTransaction)
        FilterStore::endOrphanedSessions(tx);
    return session;
}

// Reads the flag from the shared rows, so it also notices writers in other processes. The answer
// holds only within the current host-state transaction, so act on it there.
bool otherWriter(HostState::Tx& tx, const Session& session)
{
    return !tx.query("SELECT id FROM wfp_sessions WHERE in_txn=1 AND id<>CAST(? AS INTEGER)", {number(session.id)})
                .empty();
}

// The boundary for exceptions: a failed host-state call, or a number in a row that stoull can't
// read, becomes a status code and doesn't reach the API's caller.
uint32_t guarded(const std::function<uint32_t()>& fn)
{
    try {
        return fn();
    } catch (const std::exception&) {
        return kUnexpected;
    }
}

// Runs step in one host-state transaction until it answers; an empty answer
// means another session holds the write transaction, so it is tried again
// until the session's wait time-out has passed.
uint32_t waitingForWriter(FilterEngine::Handle engine,
                          const std::function<std::optional<uint32_t>(HostState::Tx&, const Session&)>& step)
{
    return guarded([&] {
        // Set only after the first refused attempt, so the step runs at least once. With kInfinite
        // it stays empty and the loop goes on until there is an answer.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        for (;;) {
            std::optional<uint32_t> result;
            uint32_t waitMs = 0;
            HostState::of(FilterStore::kTables).transaction([&](HostState::Tx& tx) {
                auto session = ownSession(tx, engine);
                if (!session) {
                    result = ERROR_INVALID_HANDLE_CODE;
                    return;
                }
                waitMs = session->waitMs;
                // A step must give its empty answer before it writes anything, since the
                // host-state transaction ends normally after each attempt and the step is then run
                // again from the start.
                result = step(tx, *session);
            });
            if (result)
                return *result;
            const auto now = std::chrono::steady_clock::now();
            if (!deadline && waitMs != FilterEngine::kInfinite)
                deadline = now + std::chrono::milliseconds(waitMs);
            if (deadline && now >= *deadline)
                return FWP_E_TIMEOUT;
            // Sleeps outside the host-state transaction; inside it, the writer being waited for
            // could be kept from committing.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

// The filters a session of this process added in its open transaction,
// kept here until its commit: written one by one, a set of thousands took a
// host-state write a filter. No other session can add meanwhile (it waits
// for the writer), so the ids given out follow the highest one stored.
// Ended with the process, as an open transaction is.
class PendingAdds {
public:
    // The session's filters, none when it has none or they were another
    // process's (a fork's child inherits its parent's copy).
    std::vector<Filter> take(int64_t session)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_sessions.find(session);
        if (found == m_sessions.end())
            return {};
        std::vector<Filter> filters = found->second.pid == FilterStore::ownPid() ? std::move(found->second.filters)
                                                                                 : std::vector<Filter>{};
        // Erased even when the filters belong to another process. This also drops nextId, so the
        // session's next transaction reads the highest stored id afresh.
        m_sessions.erase(found);
        return filters;
    }

    uint64_t add(HostState::Tx& tx, int64_t session, Filter filter)
    {
        std::lock_guard lock(m_mutex);
        Entry& entry = own(session);
        // Runs at the first add of a transaction only. sqlite_sequence remembers the highest id
        // ever given, even if that filter is gone: with a sequence of 40 and a highest row of 38,
        // the first new id is 41.
        if (entry.nextId == 0) {
            auto rows = tx.query("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name='wfp_filters'), 0),"
                                 " COALESCE((SELECT MAX(id) FROM wfp_filters), 0))");
            entry.nextId = (rows.empty() || !rows[0][0] ? 0 : std::stoull(*rows[0][0])) + 1;
        }
        filter.filterId = entry.nextId++;
        entry.filters.push_back(std::move(filter));
        return entry.filters.back().filterId;
    }

    bool holds(int64_t session, uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        return find(own(session), id) != nullptr;
    }

    void remove(int64_t session, uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        Entry& entry = own(session);
        // The pointer from find is turned into an index for erase. The order is kept and nextId
        // isn't lowered, so this transaction doesn't give a removed filter's id to another one.
        if (const Filter* filter = find(entry, id))
            entry.filters.erase(entry.filters.begin() + (filter - entry.filters.data()));
    }

    // The session's filters of the layer (every layer when null), in id order.
    std::vector<Filter> of(int64_t session, const Guid* layer)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Filter> out;
        // Copies the filters out, so the caller can use them after the lock is released.
        for (const Filter& filter : own(session).filters)
            if (!layer || filter.layerKey == *layer)
                out.push_back(filter);
        return out;
    }

private:
    // The pid tells which process filled the entry; a nextId of 0 means the stored ids haven't
    // been read yet.
    struct Entry {
        uint32_t pid = 0;
        uint64_t nextId = 0;
        std::vector<Filter> filters;
    };

    // Ids are given out in order, so the list is in id order.
    static const Filter* find(const Entry& entry, uint64_t id)
    {
        // lower_bound stops at the first id not below the key, so equality must still be checked:
        // with 41 and 43 held, a search for 42 lands on 43 and gives null.
        auto at = std::lower_bound(entry.filters.begin(), entry.filters.end(), id,
                                   [](const Filter& filter, uint64_t key) { return filter.filterId < key; });
        return at != entry.filters.end() && at->filterId == id ? &*at : nullptr;
    }

    // Makes the entry on first use and resets one copied from a parent process. It doesn't lock:
    // callers must hold m_mutex and keep the reference no longer than the lock.
    Entry& own(int64_t session)
    {
        Entry& entry = m_sessions[session];
        if (entry.pid != FilterStore::ownPid())
            entry = Entry{FilterStore::ownPid(), 0, {}};
        return entry;
    }

    // Guards m_sessions and all entries in it. It isn't recursive, so the private helpers rely on
    // the public methods to lock it.
    std::mutex m_mutex;
    std::map<int64_t, Entry> m_sessions;
};

PendingAdds& pendingAdds()
{
    // Allocated once and never deleted, so calls made while the process shuts down still find it.
    static PendingAdds* adds = new PendingAdds();
    return *adds;
}

void insertFilter(HostState::Tx& tx, const Session& session, const Filter& filter, bool committed,
                  std::optional<uint64_t> id)
{
    // An empty id is bound as NULL, which lets the table assign one; the commit passes the id that
    // filterAdd already returned. The weight is stored as text because a 64-bit unsigned value can
    // exceed SQLite's signed integer.
    tx.exec("INSERT INTO wfp_filters(id, session, committed, layer, sublayer, name, description, flags, weight_type,"
            " weight, action, conditions) VALUES(CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS INTEGER),"
            " CAST(? AS TEXT), CAST(? AS TEXT), ?, ?, CAST(? AS INTEGER), CAST(? AS INTEGER), CAST(? AS TEXT),"
            " CAST(? AS INTEGER), CAST(? AS TEXT))",
            {id ? HostState::Value(number(*id)) : std::nullopt, number(session.id), committed ? "1" : "0",
             filter.layerKey.toString(), filter.subLayerKey.toString(), FilterStore::encode(filter.displayName),
             FilterStore::encode(filter.description), number(filter.flags), number(filter.weightType),
             number(filter.weight), number(filter.actionType), FilterStore::encodeConditions(filter.conditions)});
}

// Runs fn in a read of the host state when the caller's session is inside
// its own transaction; none when it is not (or the handle is not its own)
// or fn leaves the call to the ordinary path.
std::optional<uint32_t>
inOwnTransaction(FilterEngine::Handle engine,
                 const std::function<std::optional<uint32_t>(HostState::Tx&, const Session&)>& fn)
{
    std::optional<uint32_t> result;
    HostState::of(FilterStore::kTables).read([&](HostState::Tx& tx) {
        // Requiring in_txn=1 in the query makes "not in a transaction" and "not our handle" the
        // same empty result; the ordinary path then tells them apart.
        auto rows = tx.query("SELECT dynamic FROM wfp_sessions WHERE id=CAST(? AS INTEGER) AND"
                             " pid=CAST(? AS INTEGER) AND CAST(start AS TEXT)=CAST(? AS TEXT) AND in_txn=1",
                             {number(engine), number(FilterStore::ownPid()), FilterStore::ownStart()});
        if (rows.empty())
            return;
        // waitMs keeps its default, since a session that is itself the writer doesn't wait.
        Session session;
        session.id = static_cast<int64_t>(engine);
        session.dynamic = rows[0][0].value_or("0") == "1";
        session.inTransaction = true;
        result = fn(tx, session);
    });
    return result;
}

// For calls that needn't wait for a writer: one host-state transaction covers both the handle
// check and fn, so the session can't change between them.
uint32_t onSession(FilterEngine::Handle engine, const std::function<uint32_t(HostState::Tx&, const Session&)>& fn)
{
    return guarded([&] {
        uint32_t result = 0;
        HostState::of(FilterStore::kTables).transaction([&](HostState::Tx& tx) {
            auto session = ownSession(tx, engine);
            result = session ? fn(tx, *session) : ERROR_INVALID_HANDLE_CODE;
        });
        return result;
    });
}

// The bits a value of the type may use. Types not listed get all 64, so their values pass
// unchecked.
uint64_t typeMask(uint32_t type)
{
    switch (type) {
    case FWP_UINT8:
        return 0xff;
    case FWP_UINT16:
        return 0xffff;
    case FWP_UINT32:
    case FWP_V4_ADDR_MASK:
        return 0xffffffffu;
    default:
        return ~uint64_t{0};
    }
}

// Returns the first problem found, so the order of the checks decides which code a filter with
// several faults gets. It reads no host state, and filterAdd calls it before any wait.
uint32_t validate(const Filter& filter, bool dynamicSession)
{
    if (filter.displayName.empty())
        return FWP_E_NULL_DISPLAY_NAME;
    const FilterLayers::Layer* layer = FilterLayers::find(filter.layerKey);
    if (!layer)
        return FWP_E_LAYER_NOT_FOUND;
    if (!FilterLayers::isKnownSublayer(filter.subLayerKey))
        return FWP_E_SUBLAYER_NOT_FOUND;
    if (filter.flags & ~FWPM_FILTER_FLAG_PERSISTENT)
        return notSimulated("filter flags other than persistent");
    // A persistent filter can't belong to a dynamic session.
    if ((filter.flags & FWPM_FILTER_FLAG_PERSISTENT) && dynamicSession)
        return kDynamicSessionInProgress;
    if (filter.weightType == FWP_EMPTY)
        return notSimulated("automatic weights");
    // With FWP_UINT8 the weight is a range from 0 to 15, with FWP_UINT64 any value: 16 is refused
    // as the first and accepted as the second.
    if (!(filter.weightType == FWP_UINT64 || (filter.weightType == FWP_UINT8 && filter.weight <= 15)))
        return FWP_E_INVALID_WEIGHT;
    // Tested before the block and permit check, so a callout action is reported as not simulated
    // instead of as an invalid action type.
    if (filter.actionType & kActionFlagCallout)
        return notSimulated("callouts");
    if (filter.actionType != FWP_ACTION_BLOCK && filter.actionType != FWP_ACTION_PERMIT)
        return FWP_E_INVALID_ACTION_TYPE;
    for (const FilterCondition& condition : filter.conditions) {
        bool known = false;
        // The field must be one that this layer offers; being known to another layer isn't enough.
        for (const Guid& field : layer->fields)
            known = known || field == condition.fieldKey;
        if (!known)
            return FWP_E_CONDITION_NOT_FOUND;
        if (condition.matchType != FWP_MATCH_EQUAL)
            return notSimulated("match types other than equal");
        if (layer->v6 && (condition.fieldKey == FWPM_CONDITION_IP_LOCAL_ADDRESS || condition.fieldKey == FWPM_CONDITION_IP_REMOTE_ADDRESS))
            return notSimulated("IPv6 address conditions");
        if (!FilterLayers::acceptsType(condition.fieldKey, layer->v6, condition.type))
            return FWP_E_TYPE_MISMATCH;
        // Refuses values too wide for their type: 70000 as FWP_UINT16 leaves bit 65536 outside the
        // mask, while 65535 leaves nothing.
        if (condition.value & ~typeMask(condition.type))
            return FWP_E_TYPE_MISMATCH;
    }
    return ERROR_SUCCESS_CODE;
}

} // namespace

uint32_t FilterEngine::open(uint32_t authnService, const FilterSession* session, Handle& out)
{
    // Cleared first, so a refusal at any later check leaves 0 and no stale handle.
    out = 0;
    if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT)
        return notSimulated("authentication services other than WinNT");
    if (session && (session->flags & ~FWPM_SESSION_FLAG_DYNAMIC))
        return notSimulated("session flags other than dynamic");
    return guarded([&] {
        uint32_t result = 0;
        HostState::of(FilterStore::kTables).transaction([&](HostState::Tx& tx) {
            FilterStore::endOrphanedSessions(tx);
            // A configured fault returns before the insert, so a failed open leaves no session
            // row.
            if ((result = FilterStore::faultFor(tx, FilterOperation::Open, nullptr)) != 0)
                return;
            const bool dynamic = session && (session->flags & FWPM_SESSION_FLAG_DYNAMIC);
            tx.exec("INSERT INTO wfp_sessions(dynamic, pid, start, timeout_ms) VALUES(CAST(? AS INTEGER),"
                    " CAST(? AS INTEGER), CAST(? AS TEXT), CAST(? AS INTEGER))",
                    {dynamic ? "1" : "0", number(FilterStore::ownPid()), FilterStore::ownStart(),
                     number(session ? session->txnWaitTimeoutInMSec : 0)});
            // The new row id becomes the handle, which later calls look up together with this
            // process's pid and start.
            out = static_cast<Handle>(tx.lastInsertRowId());
        });
        return result;
    });
}

uint32_t FilterEngine::close(Handle engine)
{
    return onSession(engine, [](HostState::Tx& tx, const Session& session) {
        // The returned filters are dropped on purpose: closing with a transaction still open
        // discards its adds.
        pendingAdds().take(session.id);
        FilterStore::endSession(tx, session.id);
        return ERROR_SUCCESS_CODE;
    });
}

uint32_t FilterEngine::transactionBegin(Handle engine, uint32_t flags)
{
    if (flags & FWPM_TXN_READ_ONLY)
        return notSimulated("read-only transactions");
    if (flags != 0)
        return FWP_E_INVALID_FLAGS;
    return waitingForWriter(engine, [](HostState::Tx& tx, const Session& session) -> std::optional<uint32_t> {
        // Answered at once. otherWriter leaves out the session's own row, so a nested begin would
        // otherwise succeed.
        if (session.inTransaction)
            return FWP_E_TXN_IN_PROGRESS;
        if (uint32_t fault = FilterStore::faultFor(tx, FilterOperation::Begin, nullptr))
            return fault;
        // The look for another writer and the update below share one host-state transaction, so
        // two sessions can't both find the lock free and take it.
        if (otherWriter(tx, session))
            return std::nullopt;
        tx.exec("UPDATE wfp_sessions SET in_txn=1 WHERE id=CAST(? AS INTEGER)", {number(session.id)});
        return ERROR_SUCCESS_CODE;
    });
}

uint32_t FilterEngine::transactionCommit(Handle engine)
{
    return onSession(engine, [](HostState::Tx& tx, const Session& session) {
        if (!session.inTransaction)
            return FWP_E_NO_TXN_IN_PROGRESS;
        // A commit that fails applies nothing: the transaction is over.
        std::vector<Filter> added = pendingAdds().take(session.id);
        if (uint32_t fault = FilterStore::faultFor(tx, FilterOperation::Commit, nullptr)) {
            FilterStore::rollBack(tx, session.id);
            FilterStore::endOrphanedSessions(tx);
            return fault;
        }
        // Carries out the deletions that filterDeleteById marked with this session's id; other
        // sessions' marks aren't touched.
        tx.exec("DELETE FROM wfp_filters WHERE deleting=CAST(? AS INTEGER)", {number(session.id)});
        // Stored under the ids already handed to the callers, which must stay valid after the
        // commit.
        for (const Filter& filter : added)
            insertFilter(tx, session, filter, true, filter.filterId);
        tx.exec("UPDATE wfp_filters SET committed=1 WHERE session=CAST(? AS INTEGER) AND committed=0",
                {number(session.id)});
        // Releases the write lock. A session waiting in waitingForWriter can go ahead at its next
        // attempt.
        tx.exec("UPDATE wfp_sessions SET in_txn=0 WHERE id=CAST(? AS INTEGER)", {number(session.id)});
        FilterStore::endOrphanedSessions(tx);
        return ERROR_SUCCESS_CODE;
    });
}

uint32_t FilterEngine::transactionAbort(Handle engine)
{
    return onSession(engine, [](HostState::Tx& tx, const Session& session) {
        if (!session.inTransaction)
            return FWP_E_NO_TXN_IN_PROGRESS;
        // Adds made in the transaction were never written, so forgetting them here is enough;
        // rollBack deals with what the host state holds.
        pendingAdds().take(session.id);
        FilterStore::rollBack(tx, session.id);
        FilterStore::endOrphanedSessions(tx);
        return ERROR_SUCCESS_CODE;
    });
}

uint32_t FilterEngine::filterAdd(Handle engine, const Filter& filter, uint64_t* id)
{
    // Used on both paths below: as a read inside the caller's own transaction, and as a retried
    // write outside one. It may therefore write to the host state only when the session isn't in a
    // transaction.
    auto added = [&](HostState::Tx& tx, const Session& session) -> std::optional<uint32_t> {
        if (uint32_t invalid = validate(filter, session.dynamic))
            return invalid;
        if (uint32_t fault = FilterStore::faultFor(tx, FilterOperation::Add, &filter.layerKey))
            return fault;
        // A single add outside a transaction is a write too, so it waits while another session's
        // transaction is open.
        if (!session.inTransaction && otherWriter(tx, session))
            return std::nullopt;
        Filter stored = filter;
        for (FilterCondition& condition : stored.conditions)
            condition.value &= typeMask(condition.type);
        uint64_t newId = 0;
        if (session.inTransaction) {
            // The id is final already, though the row is written only at commit.
            newId = pendingAdds().add(tx, session.id, std::move(stored));
        } else {
            insertFilter(tx, session, stored, true, std::nullopt);
            newId = static_cast<uint64_t>(tx.lastInsertRowId());
        }
        if (id)
            *id = newId;
        return ERROR_SUCCESS_CODE;
    };
    // Inside its own transaction a session waits for no writer and writes
    // nothing until its commit: a read of the host state does.
    std::optional<uint32_t> inTransaction;
    const uint32_t status = guarded([&] {
        inTransaction = inOwnTransaction(engine, added);
        return inTransaction.value_or(0);
    });
    // A set inTransaction means the call was answered there; a status without it means an
    // exception was caught. With neither, the session isn't in a transaction or the handle is
    // invalid, and the ordinary path decides.
    if (inTransaction || status != 0)
        return status;
    return waitingForWriter(engine, added);
}

uint32_t FilterEngine::filterDeleteById(Handle engine, uint64_t id)
{
    // A filter this transaction added is only in this process until its commit.
    std::optional<uint32_t> pending;
    const uint32_t status = guarded([&] {
        pending = inOwnTransaction(engine, [&](HostState::Tx& tx, const Session& session) -> std::optional<uint32_t> {
            // An empty answer sends the call on to the ordinary path, which is how a transaction
            // deletes filters committed before it began.
            if (!pendingAdds().holds(session.id, id))
                return std::nullopt;
            if (uint32_t fault = FilterStore::faultFor(tx, FilterOperation::Delete, nullptr))
                return fault;
            pendingAdds().remove(session.id, id);
            return ERROR_SUCCESS_CODE;
        });
        return pending.value_or(0);
    });
    if (pending || status != 0)
        return status;
    return waitingForWriter(engine, [&](HostState::Tx& tx, const Session& session) -> std::optional<uint32_t> {
        // Rows already marked for deletion don't match, so deleting the same committed filter
        // twice in one transaction gives not found the second time.
        auto rows = tx.query("SELECT committed, session FROM wfp_filters WHERE id=CAST(? AS INTEGER) AND"
                             " ((committed=1 AND deleting=0) OR (committed=0 AND session=CAST(? AS INTEGER)))",
                             {number(id), number(session.id)});
        if (rows.empty())
            return FWP_E_FILTER_NOT_FOUND;
        if (uint32_t fault = FilterStore::faultFor(tx, FilterOperation::Delete, nullptr))
            return fault;
        if (!session.inTransaction && otherWriter(tx, session))
            return std::nullopt;
        const bool ownPending = rows[0][0].value_or("1") == "0";
        // Inside a transaction a committed filter is only marked with the session's id and its row
        // stays until the commit. Outside one the row goes at once.
        if (session.inTransaction && !ownPending)
            tx.exec("UPDATE wfp_filters SET deleting=CAST(? AS INTEGER) WHERE id=CAST(? AS INTEGER)",
                    {number(session.id), number(id)});
        else
            tx.exec("DELETE FROM wfp_filters WHERE id=CAST(? AS INTEGER)", {number(id)});
        return ERROR_SUCCESS_CODE;
    });
}

uint32_t FilterEngine::filterCreateEnumHandle(Handle engine, const FilterEnumTemplate* enumTemplate, EnumHandle& out)
{
    out = EnumHandle{};
    // A null template selects every layer. The template is checked before the handle, so an
    // unknown layer is reported even for an invalid session.
    if (enumTemplate) {
        if (!FilterLayers::find(enumTemplate->layerKey))
            return FWP_E_LAYER_NOT_FOUND;
        if (enumTemplate->enumType != FWP_FILTER_ENUM_FULLY_CONTAINED || enumTemplate->flags != 0)
            return notSimulated("enumeration types and flags other than fully contained, 0");
    }
    // Only records the selection after checking the session. No filters are read here: each
    // filterEnum call reads them anew.
    return onSession(engine, [&](HostState::Tx&, const Session&) {
        out.open = true;
        out.allLayers = !enumTemplate;
        if (enumTemplate) {
            out.layerKey = enumTemplate->layerKey;
            out.actionMask = enumTemplate->actionMask;
        }
        return ERROR_SUCCESS_CODE;
    });
}

uint32_t FilterEngine::filterEnum(Handle engine, EnumHandle& handle, uint32_t requested, std::vector<Filter>& out)
{
    out.clear();
    if (!handle.open)
        return ERROR_INVALID_HANDLE_CODE;
    return onSession(engine, [&](HostState::Tx& tx, const Session& session) {
        const Guid* layer = handle.allLayers ? nullptr : &handle.layerKey;
        if (uint32_t fault = FilterStore::faultFor(tx, FilterOperation::Enumerate, layer))
            return fault;
        std::vector<Filter> filters = FilterStore::visibleFilters(tx, session.id, layer);
        // Visible to this session alone: the adds live in this process until the commit, so they
        // are joined to the stored ones here.
        if (session.inTransaction)
            for (Filter& filter : pendingAdds().of(session.id, layer))
                filters.push_back(std::move(filter));
        size_t taken = 0;
        for (size_t i = 0; i < filters.size(); ++i) {
            // One shared bit between action and mask is enough to match.
            if (!(filters[i].actionType & handle.actionMask))
                continue;
            // Counts matches, not list positions, to resume after those already returned. With
            // five matches, next at 2 and 2 requested, matches 0 and 1 are skipped, 2 and 3 are
            // returned, the loop stops at 4, and next becomes 4.
            if (taken++ < handle.next)
                continue;
            if (out.size() >= requested)
                break;
            out.push_back(std::move(filters[i]));
        }
        handle.next += out.size();
        return ERROR_SUCCESS_CODE;
    });
}

uint32_t FilterEngine::filterDestroyEnumHandle(Handle engine, EnumHandle& handle)
{
    if (!handle.open)
        return ERROR_INVALID_HANDLE_CODE;
    // The enumeration's state is all in the handle, so clearing the flag ends it; a second destroy
    // then answers invalid handle.
    handle.open = false;
    return ERROR_SUCCESS_CODE;
}

} // namespace kyv::platform
