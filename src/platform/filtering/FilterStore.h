#pragma once

#include "platform/host/HostState.h"
#include "platform/filtering/FilterTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kyv::platform {

// Calls of the simulated engine that a simulated fault can make fail.
enum class FilterOperation { Open,
                             Begin,
                             Enumerate,
                             Add,
                             Delete,
                             Commit };

// The simulated filtering engine's tables in the host state, shared by every
// process of one root: sessions with their owner process, filters with the
// session that added them, the one writer's transaction and the faults.
// Internal to the engine and its simulator controls.
class FilterStore {
public:
    // The facility's tables (HostState::of).
    static const HostState::Tables kTables;

    // The calling process as a session owner: its id and kernel start time.
    static uint32_t ownPid();
    static std::string ownStart();

    // Ends every session whose owner process is gone (a crash included):
    // its open transaction is rolled back and, for a dynamic session, its
    // filters are deleted. Every engine call runs this first, but those of a
    // session inside its own transaction: its commit or abort runs it last.
    static void endOrphanedSessions(HostState::Tx& tx);

    // Rolls back the session's transaction and, when it is dynamic, deletes
    // its committed filters; then forgets the session.
    static void endSession(HostState::Tx& tx, int64_t session);
    static void rollBack(HostState::Tx& tx, int64_t session);

    // The code of a fault set for the operation (on that layer, when one is
    // given), 0 when none is.
    static uint32_t faultFor(HostState::Tx& tx, FilterOperation operation, const Guid* layer);
    static void setFault(FilterOperation operation, const Guid* layer, uint32_t code);
    static void clearFaults();

    // The filters of a layer as session sees them: committed ones it has not
    // deleted in its open transaction, and those it added in it. A null
    // layer: every layer.
    static std::vector<Filter> visibleFilters(HostState::Tx& tx, int64_t session, const Guid* layer);

    static std::string encode(const std::u16string& text);
    static std::u16string decode(const HostState::Value& value);
    static std::string encodeConditions(const std::vector<FilterCondition>& conditions);
    static std::vector<FilterCondition> decodeConditions(const std::string& text);
};

} // namespace kyv::platform
