/*
 * Offers the Fwpm functions under their Windows names and signatures and passes the work to
 * FilterEngine. Each call runs its body through unlessFaulted under its own export name. The
 * bodies check pointers, translate the Windows records into the engine's own types and hand back
 * its result code. What the engine has no counterpart for is refused with a message, not silently
 * dropped. Callers reach the functions through the table at the end.
 */
#include "platform/dll/FwpuclntExports.h"

#include "platform/filtering/FilterEngine.h"
#include "platform/filtering/FwpmRecords.h"

#include <cstdio>

namespace kyv::platform {
namespace {

using L = SystemLibraries;

// The engine's handle is a number that travels through the Windows API as a pointer; it is never
// dereferenced, only converted back here.
FilterEngine::Handle engineOf(void* handle)
{
    return static_cast<FilterEngine::Handle>(reinterpret_cast<uintptr_t>(handle));
}

// Names the unsupported feature on stderr, so that a program failing with this code shows which
// part of its filter was the cause.
uint32_t notSimulated(const char* what)
{
    std::fprintf(stderr, "stand-in: FwpmFilterAdd0 does not simulate %s\n", what);
    return E_NOTIMPL_CODE;
}

// The display strings are optional in the record; null becomes an empty text, since a u16string
// cannot be built from null.
std::u16string text(const char16_t* value)
{
    return value ? std::u16string(value) : std::u16string();
}

// A value word of the record as the engine's number: small types in place,
// FWP_UINT64 behind its pointer.
bool number(const FWP_VALUE0& value, uint64_t& out)
{
    switch (value.type) {
    case FWP_EMPTY:
        out = 0;
        return true;
    case FWP_UINT8:
        // Only the low bits belong to a small type: a word of 0x1FF marked FWP_UINT8 is read as
        // 0xFF.
        out = value.value & 0xFF;
        return true;
    case FWP_UINT16:
        out = value.value & 0xFFFF;
        return true;
    case FWP_UINT32:
        out = value.value & 0xFFFFFFFFu;
        return true;
    case FWP_UINT64:
        if (!value.value)
            return false;
        out = *reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(value.value));
        return true;
    // Any other type is refused and leaves out unchanged; callers choose the error code that fits
    // the field.
    default:
        return false;
    }
}

uint32_t FwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, void*, const FWPM_SESSION0* session,
                         void** engineHandle)
{
    return L::unlessFaulted("FwpmEngineOpen0", [&]() -> uint32_t {
        if (!engineHandle)
            return FWP_E_NULL_POINTER;
        // Both null and an empty name mean the local machine.
        if (serverName && *serverName)
            return ERROR_INVALID_PARAMETER_CODE; // only the local machine exists here
        FilterSession own;
        if (session) {
            own.flags = session->flags;
            own.txnWaitTimeoutInMSec = session->txnWaitTimeoutInMSec;
        }
        FilterEngine::Handle handle = 0;
        // A missing session is passed on as null rather than as a default one, so the engine can
        // tell the two apart.
        uint32_t result = FilterEngine::open(authnService, session ? &own : nullptr, handle);
        // The caller's handle is written only on success; after a failure it keeps its former
        // value.
        if (result == ERROR_SUCCESS_CODE)
            *engineHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
        return result;
    });
}

uint32_t FwpmEngineClose0(void* engine)
{
    return L::unlessFaulted("FwpmEngineClose0", [&] { return FilterEngine::close(engineOf(engine)); });
}

// Builds a complete filter first and calls the engine last, so a record refused on the way leaves
// the engine untouched.
uint32_t FwpmFilterAdd0(void* engine, const FWPM_FILTER0* filter, void* securityDescriptor, uint64_t* id)
{
    return L::unlessFaulted("FwpmFilterAdd0", [&]() -> uint32_t {
        if (!filter)
            return FWP_E_NULL_POINTER;
        if (securityDescriptor)
            return notSimulated("security descriptors");
        if (filter->providerKey || filter->providerData.size)
            return notSimulated("providers");
        Filter own;
        own.displayName = text(filter->displayData.name);
        own.description = text(filter->displayData.description);
        own.flags = filter->flags;
        own.layerKey = filter->layerKey;
        own.subLayerKey = filter->subLayerKey;
        // The type goes along with the number because FWP_EMPTY also reads as 0; without it, no
        // weight and a weight of 0 would look the same.
        own.weightType = filter->weight.type;
        if (!number(filter->weight, own.weight))
            return FWP_E_INVALID_WEIGHT;
        own.actionType = filter->action.type;
        // A null array is fine as long as the count is 0.
        if (filter->numFilterConditions && !filter->filterCondition)
            return FWP_E_NULL_POINTER;
        for (uint32_t i = 0; i < filter->numFilterConditions; ++i) {
            const FWPM_FILTER_CONDITION0& given = filter->filterCondition[i];
            FilterCondition condition;
            condition.fieldKey = given.fieldKey;
            condition.matchType = given.matchType;
            condition.type = given.conditionValue.type;
            // Must be tested before the range check below, which would refuse it: this type's
            // number lies above FWP_UINT64.
            if (condition.type == FWP_V4_ADDR_MASK) {
                if (!given.conditionValue.value)
                    return FWP_E_NULL_POINTER;
                const auto* pair = reinterpret_cast<const FWP_V4_ADDR_AND_MASK*>(
                    static_cast<uintptr_t>(given.conditionValue.value));
                condition.value = pair->addr;
                condition.mask = pair->mask;
            } else if (condition.type > FWP_UINT64) {
                return notSimulated("condition values of this type");
            } else if (!number(given.conditionValue, condition.value)) {
                // Larger types are already refused, so number can fail here only for an FWP_UINT64
                // whose pointer is null.
                return FWP_E_NULL_POINTER;
            }
            own.conditions.push_back(condition);
        }
        return FilterEngine::filterAdd(engineOf(engine), own, id);
    });
}

uint32_t FwpmTransactionBegin0(void* engine, uint32_t flags)
{
    return L::unlessFaulted("FwpmTransactionBegin0", [&] { return FilterEngine::transactionBegin(engineOf(engine), flags); });
}

uint32_t FwpmTransactionCommit0(void* engine)
{
    return L::unlessFaulted("FwpmTransactionCommit0", [&] { return FilterEngine::transactionCommit(engineOf(engine)); });
}

uint32_t FwpmTransactionAbort0(void* engine)
{
    return L::unlessFaulted("FwpmTransactionAbort0", [&] { return FilterEngine::transactionAbort(engineOf(engine)); });
}

} // namespace

// The functions have internal linkage, so this table is their only way out: a new one needs an
// entry here, under the exact name programs look up.
std::vector<SystemLibraries::Export> FwpuclntExports::table()
{
    return {
        L::exportOf("FwpmEngineOpen0", &FwpmEngineOpen0),
        L::exportOf("FwpmEngineClose0", &FwpmEngineClose0),
        L::exportOf("FwpmFilterAdd0", &FwpmFilterAdd0),
        L::exportOf("FwpmTransactionBegin0", &FwpmTransactionBegin0),
        L::exportOf("FwpmTransactionCommit0", &FwpmTransactionCommit0),
        L::exportOf("FwpmTransactionAbort0", &FwpmTransactionAbort0),
    };
}

} // namespace kyv::platform
