#pragma once

#include "platform/filtering/FilterTypes.h"

#include <cstdint>
#include <vector>

namespace kyv::platform {

// The Windows Filtering Platform's management calls (FwpmEngineOpen0 and
// kin) over the simulated host: one engine for every process of a root, its
// filters in the host state. Results are the calls' status codes.
//
// A dynamic session's filters vanish when the session is closed or its
// owner process ends (a crash included: the owner's id and start time are
// checked on every call); an ordinary session's filters stay. Changes made
// inside a transaction are seen by other sessions only after commit; one
// session writes at a time, the others wait up to their session's wait
// time-out, then get FWP_E_TIMEOUT. An add or delete outside a transaction
// runs in one of its own.
class FilterEngine {
public:
    using Handle = uint64_t; // 0: none

    // The enumeration position of FwpmFilterCreateEnumHandle0.
    struct EnumHandle {
        bool open = false;
        bool allLayers = false;
        Guid layerKey;
        uint32_t actionMask = 0xffffffffu;
        size_t next = 0;
    };

    // The wait of a session whose record asks for the default (0).
    static constexpr uint32_t kDefaultTxnWaitMs = 10000;
    static constexpr uint32_t kInfinite = 0xffffffffu;

    // session null: an ordinary session. Only the local machine exists.
    static uint32_t open(uint32_t authnService, const FilterSession* session, Handle& out);
    static uint32_t close(Handle engine);

    static uint32_t transactionBegin(Handle engine, uint32_t flags);
    static uint32_t transactionCommit(Handle engine);
    static uint32_t transactionAbort(Handle engine);

    static uint32_t filterAdd(Handle engine, const Filter& filter, uint64_t* id);
    static uint32_t filterDeleteById(Handle engine, uint64_t id);

    // enumTemplate null: the filters of every layer.
    static uint32_t filterCreateEnumHandle(Handle engine, const FilterEnumTemplate* enumTemplate, EnumHandle& out);
    // Up to requested filters from the handle's position on.
    static uint32_t filterEnum(Handle engine, EnumHandle& handle, uint32_t requested, std::vector<Filter>& out);
    static uint32_t filterDestroyEnumHandle(Handle engine, EnumHandle& handle);
};

} // namespace kyv::platform
