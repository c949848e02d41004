#pragma once

#include "platform/host/HostState.h"
#include "platform/services/ServiceControlManager.h"

#include <optional>
#include <string>
#include <string_view>

namespace kyv::platform {

// The service records in the host state, shared by the manager side
// (ServiceControlManager) and the program side (ServiceDispatcher).
class ServiceRecords {
public:
    // Marks handed to a program the manager starts; the dispatcher reads and
    // clears them so that the program's own children do not inherit them.
    static constexpr const char* kServiceEnv = "KYV_SCM_SERVICE";
    static constexpr const char* kTokenEnv = "KYV_SCM_TOKEN";
    static constexpr const char* kArgsEnv = "KYV_SCM_ARGS";
    // The service whose process the manager's watcher waits for (a name can
    // hold blanks, so it does not go on the command line).
    static constexpr const char* kWatchedEnv = "KYV_SCM_WATCHED";

    struct Record {
        std::string name;
        ServiceControlManager::Config config;
        std::string description;
        ServiceControlManager::FailureActions failure;
        uint32_t failureCount = 0;
        long long lastFailure = 0;
        std::string sddl;
        ServiceControlManager::Status status;
        uint16_t controlPort = 0;
        std::string token;
        bool deletePending = false;
    };

    // The facility's tables (HostState::of).
    static const HostState::Tables kTables;
    static std::string key(std::string_view name);

    static std::optional<Record> load(HostState::Tx& tx, std::string_view name);
    static void insert(HostState::Tx& tx, const Record& record);
    // Writes every field back (the record's name is its key).
    static void save(HostState::Tx& tx, const Record& record);
    static void remove(HostState::Tx& tx, std::string_view name);
    static std::vector<std::string> names(HostState::Tx& tx);

    // A service's status as its program reports it; ignored when the token is
    // not the one of the current start. A stopped report ends the start.
    static bool reportStatus(std::string_view name, std::string_view token,
                             const ServiceControlManager::Status& status);
    // The dispatcher's control port, published once it listens.
    static bool publishPort(std::string_view name, std::string_view token, uint16_t port, uint32_t pid);
    static bool tokenMatches(std::string_view name, std::string_view token);

    static std::string encodeFailureActions(const ServiceControlManager::FailureActions& actions);
    static ServiceControlManager::FailureActions decodeFailureActions(long long reset, const std::string& reboot,
                                                                       const std::string& command,
                                                                       const std::string& actions);
};

} // namespace kyv::platform
