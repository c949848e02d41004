#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// The management instrumentation as the product queries it: a locator, a
// connection to a namespace and a WQL query, each step answering S_OK or
// its HRESULT. The simulated host answers the queries it knows from its own
// tables; any other namespace or query is refused as Windows refuses it.
// A fault makes one step fail with a given HRESULT until it is cleared.
class WmiQuery {
public:
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kInvalidNamespace = static_cast<int32_t>(0x8004100Eu);
    static constexpr int32_t kInvalidQuery = static_cast<int32_t>(0x80041017u);

    // A result row: each selected property's value as text; none for null.
    using Row = std::map<std::string, std::optional<std::string>>;

    enum class Step { Locator,
                      Connect,
                      Query };

    // The locator (CoCreateInstance of the WbemLocator class); the calling
    // thread must have COM initialised.
    static int32_t createLocator();
    // ConnectServer to a namespace such as "ROOT\CIMV2" (case ignored).
    static int32_t connect(const std::string& wmiNamespace);
    // ExecQuery on a namespace connected before; rows in the order Windows enumerates them.
    static int32_t query(const std::string& wmiNamespace, const std::string& wql, std::vector<Row>& rows);

    static void setFault(Step step, int32_t code);
    static void clearFaults();
    // "locator", "connect" or "query"; none for another text.
    static std::optional<Step> stepNamed(const std::string& name);
};

} // namespace kyv::platform
