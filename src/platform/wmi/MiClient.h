#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kyv::platform {

// The Management Infrastructure client (mi.dll) as the core uses it: an
// application, a session to the local machine, WQL queries read instance
// by instance, and the instances' elements; each call answers an MI_RESULT.
// The simulated host answers the local DNS server's provider
// ("Root\MicrosoftDNS": MicrosoftDNS_Zone, MicrosoftDNS_AType,
// MicrosoftDNS_AAAAType with an OwnerName condition) from its DNS server
// state; another namespace or query fails as Windows fails it. A fault
// makes one step fail with a code until it is cleared.
class MiClient {
public:
    static constexpr uint32_t MI_RESULT_OK = 0;
    static constexpr uint32_t MI_RESULT_FAILED = 1;
    static constexpr uint32_t MI_RESULT_INVALID_NAMESPACE = 3;
    static constexpr uint32_t MI_RESULT_INVALID_PARAMETER = 4;
    static constexpr uint32_t MI_RESULT_INVALID_CLASS = 5;
    static constexpr uint32_t MI_RESULT_NO_SUCH_PROPERTY = 12;
    static constexpr uint32_t MI_RESULT_QUERY_LANGUAGE_NOT_SUPPORTED = 14;
    static constexpr uint32_t MI_RESULT_INVALID_QUERY = 15;

    enum class Step { Initialize,
                      NewSession,
                      QueryInstances,
                      GetInstance,
                      GetElement,
                      OperationClose,
                      SessionClose,
                      ApplicationClose };

    // An element's value: a text, an unsigned 32-bit number, or null.
    using Value = std::variant<std::monostate, std::string, uint32_t>;
    using Instance = std::map<std::string, Value>;

    struct Application {
        bool open = false;
    };
    struct Session {
        bool open = false;
    };
    struct Operation {
        bool open = false;
        uint32_t failure = MI_RESULT_OK; // what the first GetInstance answers
        std::vector<Instance> instances;
        size_t next = 0;
    };

    static uint32_t initialize(Application& application);
    static uint32_t newSession(Application& application, Session& session);
    // The operation is open afterwards even when the query is refused: its
    // first GetInstance then answers the refusal, as on Windows.
    static uint32_t queryInstances(Session& session, const std::string& wmiNamespace, const std::string& dialect,
                                   const std::string& query, Operation& operation);
    // One instance, or none and moreResults false at the end.
    static uint32_t getInstance(Operation& operation, const Instance*& instance, bool& moreResults);
    static uint32_t getElement(const Instance& instance, const std::string& name, Value& value);
    static uint32_t closeOperation(Operation& operation);
    static uint32_t closeSession(Session& session);
    static uint32_t closeApplication(Application& application);

    static void setFault(Step step, uint32_t code);
    static void clearFaults();
    static std::optional<Step> stepNamed(const std::string& name);
};

} // namespace kyv::platform
