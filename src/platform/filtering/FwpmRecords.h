#pragma once

#include "platform/filtering/Guid.h"

#include <cstddef>
#include <cstdint>

// The filtering platform's management records (fwpmtypes.h) with the SDK's
// layouts on 64-bit Windows, as a caller hands them to FwpmEngineOpen0 and
// FwpmFilterAdd0. A value union is one 64-bit word: the number itself for
// the types up to FWP_UINT32, a pointer for the others.
namespace kyv::platform {

struct FWPM_DISPLAY_DATA0 {
    char16_t* name;
    char16_t* description;
};

struct FWP_BYTE_BLOB {
    uint32_t size;
    uint8_t* data;
};

struct FWP_VALUE0 {
    uint32_t type;
    uint64_t value;
};

struct FWP_V4_ADDR_AND_MASK {
    uint32_t addr;
    uint32_t mask;
};

struct FWPM_FILTER_CONDITION0 {
    Guid fieldKey;
    uint32_t matchType;
    FWP_VALUE0 conditionValue;
};

struct FWPM_ACTION0 {
    uint32_t type;
    Guid filterType;
};

struct FWPM_FILTER0 {
    Guid filterKey;
    FWPM_DISPLAY_DATA0 displayData;
    uint32_t flags;
    Guid* providerKey;
    FWP_BYTE_BLOB providerData;
    Guid layerKey;
    Guid subLayerKey;
    FWP_VALUE0 weight;
    uint32_t numFilterConditions;
    FWPM_FILTER_CONDITION0* filterCondition;
    FWPM_ACTION0 action;
    alignas(8) uint8_t providerContext[16]; // rawContext or providerContextKey
    Guid* reserved;
    uint64_t filterId;
    FWP_VALUE0 effectiveWeight;
};

struct FWPM_SESSION0 {
    Guid sessionKey;
    FWPM_DISPLAY_DATA0 displayData;
    uint32_t flags;
    uint32_t txnWaitTimeoutInMSec;
    uint32_t processId;
    void* sid;
    char16_t* username;
    int32_t kernelMode;
};

static_assert(sizeof(FWP_VALUE0) == 16);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(sizeof(FWPM_ACTION0) == 20);
static_assert(sizeof(FWPM_FILTER0) == 200 && offsetof(FWPM_FILTER0, action) == 128 && offsetof(FWPM_FILTER0, filterId) == 176);
static_assert(sizeof(FWPM_SESSION0) == 72);

} // namespace kyv::platform
