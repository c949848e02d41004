#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kyv::platform {

// One method call of the management instrumentation as the product makes
// it, over a namespace connected through WmiQuery: the class object, the
// method's input definition, an instance of it, one Put per argument,
// ExecMethod and the output's "ReturnValue". Each step answers S_OK or its
// HRESULT; the host knows the methods below and refuses any other. Every
// executed call is recorded with its arguments in the host state. A fault
// makes one step fail with a given HRESULT until it is cleared.
class WmiMethodCall {
public:
    static constexpr int32_t kNotFound = static_cast<int32_t>(0x80041002u);
    static constexpr int32_t kTypeMismatch = static_cast<int32_t>(0x80041005u);
    static constexpr int32_t kInvalidMethod = static_cast<int32_t>(0x80041055u);

    using Value = std::variant<std::string, bool>;

    enum class Step { Blanket,
                      GetObject,
                      GetMethod,
                      Spawn,
                      Put,
                      Exec,
                      Get };

    struct Recorded {
        std::string wmiNamespace;
        std::string className;
        std::string method;
        // "Name=text" or "Name=true|false", in the order they were put.
        std::vector<std::string> arguments;
    };

    WmiMethodCall(std::string wmiNamespace, std::string className, std::string method);

    // CoSetProxyBlanket on the namespace's service connection.
    static int32_t setProxyBlanket();
    int32_t getObject();
    // GetMethod's input-parameter definition of the method.
    int32_t getMethod();
    int32_t spawnInstance();
    // A parameter of the method's input definition, of its type.
    int32_t put(const std::string& name, const Value& value);
    int32_t exec();
    // The output parameter "ReturnValue" of the executed call.
    int32_t returnValue(uint32_t& value);

    // Simulator controls (kyvsim wmi ...).
    static void setFault(Step step, int32_t code);
    static void clearFaults();
    static std::optional<Step> stepNamed(const std::string& name);
    static std::vector<Recorded> calls();

private:
    std::string m_namespace;
    std::string m_className;
    std::string m_method;
    bool m_haveObject = false;
    bool m_haveMethod = false;
    bool m_haveInstance = false;
    bool m_executed = false;
    std::vector<std::pair<std::string, Value>> m_arguments;
};

} // namespace kyv::platform
