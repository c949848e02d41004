#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyv::platform {

// The Network List Manager of the simulated host: one connected network per
// interface that is up (its description is the interface's alias, its one
// connection carries the interface's GUID), each with a category kept in the
// host state (Public until one is written). Calls answer HRESULTs.
class NetworkList {
public:
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);
    static constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005);
    static constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);
    static constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);

    static constexpr uint32_t kCategoryPublic = 0;
    static constexpr uint32_t kCategoryPrivate = 1;
    static constexpr uint32_t kCategoryDomainAuthenticated = 2;

    // Injectable faults (NetState::setFault): creating the manager answers
    // kClassNotRegistered, writing a category kAccessDenied.
    static constexpr const char* kFaultCreate = "nlm-create";
    static constexpr const char* kFaultCategory = "nlm-category";

    struct Network {
        std::string description;
        // The adapter ids of its connections (braced GUID texts).
        std::vector<std::string> connectionAdapterIds;
    };

    // Creating the manager object.
    static int32_t create();
    static int32_t connectedNetworks(std::vector<Network>& networks);
    // The network is named by the adapter id of one of its connections.
    static int32_t getCategory(const std::string& adapterId, uint32_t& category);
    static int32_t setCategory(const std::string& adapterId, uint32_t category);

    // The system's message text for a result.
    static std::string message(int32_t result);
};

} // namespace kyv::platform
