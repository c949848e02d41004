/*
 * Plays one WMI method call through against a fixed table of known methods. A caller takes the
 * steps in order, and each one that succeeds raises a flag that a later step demands: class
 * object, method definition, instance, execution. Every step first looks for a fault stored under
 * its name in the host state and, if there is one, answers that code and leaves the object as it
 * was. An executed call becomes one row in the host state, which calls() later splits back into
 * its arguments.
 */
#include "platform/wmi/WmiMethodCall.h"

#include "platform/host/HostState.h"

#include <algorithm>
#include <cctype>

namespace kyv::platform {

namespace {

// The step is the primary key, so a step holds at most one fault and setFault can replace the
// earlier code. IF NOT EXISTS lets the schema run again over existing tables without losing their
// rows.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS wmi_method_faults(step TEXT PRIMARY KEY, code INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS wmi_calls(id INTEGER PRIMARY KEY AUTOINCREMENT, namespace TEXT NOT NULL,
    class TEXT NOT NULL, method TEXT NOT NULL, arguments TEXT NOT NULL);
)";

constexpr HostState::Tables kTables{"wmi_methods", kSchema};

// The methods the host knows: their input parameters and whether each is a
// boolean (the others are strings).
struct Method {
    const char* wmiNamespace;
    const char* className;
    const char* method;
    std::vector<std::pair<const char*, bool>> parameters;
};

// put() accepts only the parameters listed here, and a new method needs just an entry in this
// table, since every lookup goes through findMethod.
const Method kMethods[] = {
    {"ROOT\\MICROSOFT\\WINDOWS\\REMOTEACCESS\\CLIENT",
     "PS_VpnConnectionIpsecConfiguration",
     "SetByCustomPolicy",
     {{"ConnectionName", false},
      {"AuthenticationTransformConstants", false},
      {"CipherTransformConstants", false},
      {"EncryptionMethod", false},
      {"IntegrityCheckMethod", false},
      {"PfsGroup", false},
      {"DHGroup", false},
      {"PassThru", true},
      {"Force", true},
      {"AllUserConnection", true},
      {"MachineCertificateIssuerFilter", false},
      {"MachineCertificateEKUFilter", false}}},
};

std::string upper(std::string text)
{
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char above 127 can give.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

bool same(const std::string& a, const std::string& b)
{
    return upper(a) == upper(b);
}

// These texts are both the keys of the stored faults and the names stepNamed accepts. Changing one
// leaves faults already stored under the old text unfound.
const char* stepText(WmiMethodCall::Step step)
{
    switch (step) {
    case WmiMethodCall::Step::Blanket:
        return "blanket";
    case WmiMethodCall::Step::GetObject:
        return "getobject";
    case WmiMethodCall::Step::GetMethod:
        return "getmethod";
    case WmiMethodCall::Step::Spawn:
        return "spawn";
    case WmiMethodCall::Step::Put:
        return "put";
    case WmiMethodCall::Step::Exec:
        return "exec";
    case WmiMethodCall::Step::Get:
        return "get";
    }
    return "";
}

std::optional<int32_t> fault(WmiMethodCall::Step step)
{
    std::optional<int32_t> code;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT code FROM wmi_method_faults WHERE step = CAST(? AS TEXT)", {std::string(stepText(step))});
        // No row means no fault. A stored code of 0 is still a fault to the callers: they test
        // whether a code is present, not its value, so the step answers 0 and skips its own work.
        if (!rows.empty() && rows[0][0])
            code = static_cast<int32_t>(std::stoll(*rows[0][0]));
    });
    return code;
}

// An empty method matches on namespace and class alone, which is how getObject asks whether the
// class exists. The result points into the static table, so it stays valid and nobody frees it.
const Method* findMethod(const std::string& wmiNamespace, const std::string& className, const std::string& method)
{
    for (const auto& known : kMethods) {
        if (same(known.wmiNamespace, wmiNamespace) && same(known.className, className) &&
            (method.empty() || same(known.method, method)))
            return &known;
    }
    return nullptr;
}

} // namespace

WmiMethodCall::WmiMethodCall(std::string wmiNamespace, std::string className, std::string method)
    : m_namespace(std::move(wmiNamespace)), m_className(std::move(className)), m_method(std::move(method))
{
}

int32_t WmiMethodCall::setProxyBlanket()
{
    return fault(Step::Blanket).value_or(0);
}

int32_t WmiMethodCall::getObject()
{
    if (auto code = fault(Step::GetObject))
        return *code;
    if (!findMethod(m_namespace, m_className, ""))
        return kNotFound;
    m_haveObject = true;
    return 0;
}

int32_t WmiMethodCall::getMethod()
{
    if (auto code = fault(Step::GetMethod))
        return *code;
    // The flag enforces the order: without a successful getObject, even a known method is refused
    // here.
    if (!m_haveObject || !findMethod(m_namespace, m_className, m_method))
        return kInvalidMethod;
    m_haveMethod = true;
    return 0;
}

int32_t WmiMethodCall::spawnInstance()
{
    if (auto code = fault(Step::Spawn))
        return *code;
    if (!m_haveMethod)
        return kNotFound;
    m_haveInstance = true;
    return 0;
}

int32_t WmiMethodCall::put(const std::string& name, const Value& value)
{
    if (auto code = fault(Step::Put))
        return *code;
    const Method* method = findMethod(m_namespace, m_className, m_method);
    if (!m_haveInstance || !method)
        return kNotFound;
    for (const auto& [parameter, boolean] : method->parameters) {
        if (!same(parameter, name))
            continue;
        // Both sides are booleans, so they differ exactly when the type is wrong: a string for
        // "Force" (true against false) or a bool for "PfsGroup" (false against true) is a
        // mismatch.
        if (boolean != std::holds_alternative<bool>(value))
            return kTypeMismatch;
        // The table's spelling is kept, not the caller's, so "force" is recorded as "Force".
        // Putting the same name twice keeps both entries.
        m_arguments.emplace_back(parameter, value);
        return 0;
    }
    return kNotFound;
}

int32_t WmiMethodCall::exec()
{
    if (auto code = fault(Step::Exec))
        return *code;
    const Method* method = findMethod(m_namespace, m_className, m_method);
    if (!m_haveInstance || !method)
        return kInvalidMethod;
    // Arguments are joined by line breaks with none before the first: "ConnectionName=Office" and
    // then "Force=true" make two lines. calls() depends on this form, so both must change
    // together.
    std::string arguments;
    for (const auto& [name, value] : m_arguments) {
        const std::string text = std::holds_alternative<bool>(value) ? (std::get<bool>(value) ? "true" : "false")
                                                                     : std::get<std::string>(value);
        arguments += (arguments.empty() ? "" : "\n") + name + "=" + text;
    }
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO wmi_calls(namespace, class, method, arguments) VALUES(CAST(? AS TEXT), CAST(? AS TEXT), "
                "CAST(? AS TEXT), CAST(? AS TEXT))",
                {std::string(method->wmiNamespace), std::string(method->className), std::string(method->method), arguments});
    });
    // Set only after the transaction, so returnValue has an answer only for a call that was
    // recorded.
    m_executed = true;
    return 0;
}

int32_t WmiMethodCall::returnValue(uint32_t& value)
{
    if (auto code = fault(Step::Get))
        return *code;
    if (!m_executed)
        return kNotFound;
    // An executed call reports 0 as its return value; on the failing paths above, the caller's
    // variable is left untouched.
    value = 0;
    return 0;
}

void WmiMethodCall::setFault(Step step, int32_t code)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO wmi_method_faults(step, code) VALUES(CAST(? AS TEXT), CAST(? AS INTEGER))",
                {std::string(stepText(step)), std::to_string(code)});
    });
}

void WmiMethodCall::clearFaults()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM wmi_method_faults"); });
}

std::optional<WmiMethodCall::Step> WmiMethodCall::stepNamed(const std::string& name)
{
    for (Step step : {Step::Blanket, Step::GetObject, Step::GetMethod, Step::Spawn, Step::Put, Step::Exec, Step::Get}) {
        if (name == stepText(step))
            return step;
    }
    return std::nullopt;
}

std::vector<WmiMethodCall::Recorded> WmiMethodCall::calls()
{
    std::vector<Recorded> all;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT namespace, class, method, arguments FROM wmi_calls ORDER BY id")) {
            Recorded call{row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), {}};
            std::string arguments = row[3].value_or("");
            size_t start = 0;
            // For "A=1", a line break and "B=true", the first round finds the break at 3 and takes
            // "A=1"; the second starts at 4, finds no break, takes the rest and leaves. The test
            // for empty text gives a call without arguments an empty list instead of one empty
            // entry.
            while (!arguments.empty() && start <= arguments.size()) {
                const size_t end = arguments.find('\n', start);
                call.arguments.push_back(arguments.substr(start, end == std::string::npos ? std::string::npos : end - start));
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
            all.push_back(std::move(call));
        }
    });
    return all;
}

} // namespace kyv::platform
