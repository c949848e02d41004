/*
 * Defines the identifiers, status codes and plain records that the filtering code passes around. A
 * Filter names its layer and sublayer by Guid and carries a list of FilterCondition, in which type
 * tells how value and mask are to be read. FilterLayers decides which type fits which field, and
 * FilterStore writes filters to its tables and rebuilds them from there. The records check nothing
 * themselves, so a default-constructed one is a starting point to fill in, not a valid request.
 */
#pragma once

#include "platform/filtering/Guid.h"
#include "platform/host/Win32Error.h"

#include <cstdint>
#include <string>
#include <vector>

// The records and constants of the Windows Filtering Platform's management
// interface, as far as the programs of this product use them. Names and
// values are the SDK's.
namespace kyv::platform {

// Layers (the only ones the simulated engine knows).
inline constexpr Guid FWPM_LAYER_INBOUND_IPPACKET_V4{0xc86fd1bf, 0x21cd, 0x497e, {0xa0, 0xbb, 0x17, 0x42, 0x5c, 0x88, 0x5c, 0x58}};
inline constexpr Guid FWPM_LAYER_OUTBOUND_IPPACKET_V4{0x1e5c9fae, 0x8a84, 0x4135, {0xa3, 0x31, 0x95, 0x0b, 0x54, 0x22, 0x9e, 0xcd}};
inline constexpr Guid FWPM_LAYER_STREAM_V4{0x3b89653c, 0xc170, 0x49e4, {0xb1, 0xcd, 0xe0, 0xee, 0xee, 0xe1, 0x9a, 0x3e}};
inline constexpr Guid FWPM_LAYER_DATAGRAM_DATA_V4{0x3d08bf4e, 0x45f6, 0x4930, {0xa9, 0x22, 0x41, 0x70, 0x98, 0xe2, 0x00, 0x27}};
inline constexpr Guid FWPM_LAYER_DATAGRAM_DATA_V6{0xfa45fe2f, 0x3cba, 0x4427, {0x87, 0xfc, 0x57, 0xb9, 0xa4, 0xb1, 0x0d, 0x00}};
inline constexpr Guid FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4{0x1247d66d, 0x0b60, 0x4a15, {0x8d, 0x44, 0x71, 0x55, 0xd0, 0xf5, 0x3a, 0x0c}};
inline constexpr Guid FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6{0x55a650e1, 0x5f0a, 0x4eca, {0xa6, 0x53, 0x88, 0xf5, 0x3b, 0x26, 0xaa, 0x8c}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_CONNECT_V4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_CONNECT_V6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

// Sublayers: the all-zero key places a filter in the engine's default sublayer.
inline constexpr Guid FWPM_SUBLAYER_UNIVERSAL{0xeebecc03, 0xced4, 0x4380, {0x81, 0x9a, 0x27, 0x34, 0x39, 0x7b, 0x2b, 0x6f}};

// Condition fields.
inline constexpr Guid FWPM_CONDITION_IP_LOCAL_ADDRESS{0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
// Like the local address, taken as a single number (FWP_UINT32) or as address and mask, and on v4
// layers only.
inline constexpr Guid FWPM_CONDITION_IP_REMOTE_ADDRESS{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
// An FWP_UINT8 holding the IP protocol number, such as 6 for TCP or 17 for UDP.
inline constexpr Guid FWPM_CONDITION_IP_PROTOCOL{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr Guid FWPM_CONDITION_IP_LOCAL_PORT{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr Guid FWPM_CONDITION_IP_REMOTE_PORT{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// Takes an FWP_UINT64, the interface's locally unique id, whereas FWPM_CONDITION_INTERFACE_INDEX
// takes the 32-bit index. The two numbers are not interchangeable.
inline constexpr Guid FWPM_CONDITION_IP_LOCAL_INTERFACE{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr Guid FWPM_CONDITION_INTERFACE_INDEX{0x667fd755, 0xd695, 0x434a, {0x8a, 0xf5, 0xd3, 0x83, 0x5a, 0x12, 0x59, 0xbc}};
// An FWP_UINT32, offered by the datagram layers alone.
inline constexpr Guid FWPM_CONDITION_DIRECTION{0x8784c146, 0xca97, 0x44d6, {0x9f, 0xd1, 0x19, 0xfb, 0x18, 0x40, 0xcb, 0xf7}};

// Status codes of the management calls.
inline constexpr uint32_t ERROR_SUCCESS_CODE = Win32Error::kSuccess;
inline constexpr uint32_t ERROR_INVALID_HANDLE_CODE = Win32Error::kInvalidHandle;
inline constexpr uint32_t ERROR_INVALID_PARAMETER_CODE = Win32Error::kInvalidParameter;
inline constexpr uint32_t E_NOTIMPL_CODE = 0x80004001u;
// These codes have the HRESULT form with the top bit set, while the ERROR_ codes above are small
// Win32 numbers. A caller has to compare with ERROR_SUCCESS_CODE; a test of the sign bit would
// miss the Win32 failures.
inline constexpr uint32_t FWP_E_CONDITION_NOT_FOUND = 0x80320002u;
inline constexpr uint32_t FWP_E_FILTER_NOT_FOUND = 0x80320003u;
inline constexpr uint32_t FWP_E_LAYER_NOT_FOUND = 0x80320004u;
inline constexpr uint32_t FWP_E_SUBLAYER_NOT_FOUND = 0x80320007u;
inline constexpr uint32_t FWP_E_NO_TXN_IN_PROGRESS = 0x8032000Du;
inline constexpr uint32_t FWP_E_TXN_IN_PROGRESS = 0x8032000Eu;
inline constexpr uint32_t FWP_E_TIMEOUT = 0x80320012u;
inline constexpr uint32_t FWP_E_NULL_POINTER = 0x8032001Cu;
inline constexpr uint32_t FWP_E_INVALID_FLAGS = 0x8032001Eu;
inline constexpr uint32_t FWP_E_NULL_DISPLAY_NAME = 0x80320023u;
inline constexpr uint32_t FWP_E_INVALID_ACTION_TYPE = 0x80320024u;
inline constexpr uint32_t FWP_E_INVALID_WEIGHT = 0x80320025u;
inline constexpr uint32_t FWP_E_MATCH_TYPE_MISMATCH = 0x80320026u;
inline constexpr uint32_t FWP_E_TYPE_MISMATCH = 0x80320027u;

inline constexpr uint32_t RPC_C_AUTHN_WINNT = 10;
inline constexpr uint32_t RPC_C_AUTHN_DEFAULT = 0xffffffffu;

// The next three flags share the value 1 but belong to different places: FilterSession::flags,
// Filter::flags and the flags of transactionBegin. Mixing them up still compiles and sets the same
// bit.
inline constexpr uint32_t FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;
inline constexpr uint32_t FWPM_FILTER_FLAG_PERSISTENT = 0x00000001;
inline constexpr uint32_t FWPM_TXN_READ_ONLY = 0x00000001;

inline constexpr uint32_t FWP_ACTION_FLAG_TERMINATING = 0x00001000;
// The terminating bit is part of the action's value: block is 0x1001 and permit 0x1002, so
// comparing with a bare 1 or 2 matches neither.
inline constexpr uint32_t FWP_ACTION_BLOCK = 0x00000001 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_PERMIT = 0x00000002 | FWP_ACTION_FLAG_TERMINATING;

// FilterStore saves these numbers in decimal with each filter, as the weight's type and inside the
// condition text, so changing one changes how rows already stored are read.
enum FWP_DATA_TYPE : uint32_t {
    FWP_EMPTY = 0,
    FWP_UINT8 = 1,
    FWP_UINT16 = 2,
    FWP_UINT32 = 3,
    FWP_UINT64 = 4,
    // The one type here that also uses FilterCondition::mask.
    FWP_V4_ADDR_MASK = 0x100,
};

enum FWP_MATCH_TYPE : uint32_t {
    FWP_MATCH_EQUAL = 0,
};

enum FWP_FILTER_ENUM_TYPE : uint32_t {
    FWP_FILTER_ENUM_FULLY_CONTAINED = 0,
};

// FWPM_SESSION0: the parts the engine acts on.
struct FilterSession {
    uint32_t flags = 0;
    uint32_t txnWaitTimeoutInMSec = 0; // 0: the engine's default
};

// FWP_CONDITION_VALUE0 with an FWP_MATCH_EQUAL-style test: a number of the
// given type, or an IPv4 address and mask (host byte order).
struct FilterCondition {
    Guid fieldKey;
    uint32_t matchType = FWP_MATCH_EQUAL;
    // No field accepts FWP_EMPTY in FilterLayers::acceptsType, so a condition needs its type set.
    uint32_t type = FWP_EMPTY;
    // Wide enough for the largest type, FWP_UINT64; smaller numbers and IPv4 addresses sit in the
    // low bits.
    uint64_t value = 0;
    // The set bits are the ones compared: value 0x0A000000 with mask 0xFF000000 covers every
    // address whose first byte is 10.
    uint32_t mask = 0; // FWP_V4_ADDR_MASK only
};

// FWPM_FILTER0: the members this product fills. filterId is assigned by add.
struct Filter {
    // Taken from the row id when read back from the store. Those ids start at 1, so 0 marks a
    // filter not yet added.
    uint64_t filterId = 0;
    std::u16string displayName;
    std::u16string description;
    uint32_t flags = 0;
    Guid layerKey;
    Guid subLayerKey;
    uint32_t weightType = FWP_EMPTY; // FWP_UINT8 (0-15) or FWP_UINT64
    uint64_t weight = 0;
    // The default is neither block nor permit, so an action has to be chosen.
    uint32_t actionType = 0;
    std::vector<FilterCondition> conditions;
};

// FWPM_FILTER_ENUM_TEMPLATE0: the members this product fills.
struct FilterEnumTemplate {
    Guid layerKey;
    uint32_t enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
    uint32_t flags = 0;
    // All bits set, so the action does not narrow the enumeration.
    uint32_t actionMask = 0xffffffffu;
};

} // namespace kyv::platform
