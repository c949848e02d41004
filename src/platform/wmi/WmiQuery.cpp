/*
 * Answers the locator, connection and query steps of WMI from the host's own process list. The
 * steps are static and keep nothing between calls; what they share is the table of faults in the
 * host state, which each consults before giving its normal answer. Namespaces and queries are
 * brought to one canonical form and compared as whole texts, so no WQL is parsed.
 */
#include "platform/wmi/WmiQuery.h"

#include "platform/host/HostState.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/system/Com.h"

#include <algorithm>
#include <cctype>

namespace kyv::platform {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS wmi_faults(
    step TEXT PRIMARY KEY,
    code INTEGER NOT NULL);
)";

constexpr HostState::Tables kTables{"wmi", kSchema};

// The texts serve as keys of the fault table and as the names stepNamed recognises, so both uses
// change together.
const char* stepText(WmiQuery::Step step)
{
    switch (step) {
    case WmiQuery::Step::Locator:
        return "locator";
    case WmiQuery::Step::Connect:
        return "connect";
    case WmiQuery::Step::Query:
        return "query";
    }
    return "";
}

std::optional<int32_t> fault(WmiQuery::Step step)
{
    std::optional<int32_t> code;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT code FROM wmi_faults WHERE step = ?", {std::string(stepText(step))});
        // An absent row leaves the result empty, which callers read as "no fault"; a present code
        // is returned even if it is 0.
        if (!rows.empty() && rows[0][0])
            code = static_cast<int32_t>(std::stoll(*rows[0][0]));
    });
    return code;
}

// WQL compares keywords and names without case and takes any run of blanks
// as one.
std::string normalised(const std::string& text)
{
    // For example, "select  ProcessId , CommandLine" first becomes "SELECT PROCESSID ,
    // COMMANDLINE" and, after the comma pass, "SELECT PROCESSID,COMMANDLINE". Leading blanks never
    // get in, because a blank is added only to text that is not empty.
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    // A list's commas may have blanks on either side.
    for (size_t at = out.find(','); at != std::string::npos; at = out.find(',', at + 1)) {
        if (at + 1 < out.size() && out[at + 1] == ' ')
            out.erase(at + 1, 1);
        // Removing the blank before the comma shifts the comma one place left; stepping the index
        // back with it keeps the next search starting right after this comma.
        if (at > 0 && out[at - 1] == ' ')
            out.erase(--at, 1);
    }
    return out;
}

const std::string kCimv2 = "ROOT\\CIMV2";

} // namespace

int32_t WmiQuery::createLocator()
{
    // Tested before the fault, so a thread without COM gets this code even while a locator fault
    // is set.
    if (!Com::isInitialized())
        return Com::CO_E_NOTINITIALIZED_CODE;
    return fault(Step::Locator).value_or(kOk);
}

int32_t WmiQuery::connect(const std::string& wmiNamespace)
{
    if (auto code = fault(Step::Connect))
        return *code;
    const std::string name = normalised(wmiNamespace);
    // The remote-access client's classes are reached through method calls (WmiMethodCall).
    return name == kCimv2 || name == "ROOT\\MICROSOFT\\WINDOWS\\REMOTEACCESS\\CLIENT" ? kOk : kInvalidNamespace;
}

int32_t WmiQuery::query(const std::string& wmiNamespace, const std::string& wql, std::vector<Row>& rows)
{
    // Cleared before any check, so a refused query leaves no rows of an earlier one behind.
    rows.clear();
    if (auto code = fault(Step::Query))
        return *code;
    // Narrower than connect: the remote-access namespace can be connected to, but a query on it is
    // refused here.
    if (normalised(wmiNamespace) != kCimv2)
        return kInvalidNamespace;
    // The text must be in the form normalised() produces: upper case, single blanks, none around
    // commas. The same columns in another order, or an added WHERE, are refused.
    if (normalised(wql) != "SELECT PROCESSID,COMMANDLINE,EXECUTABLEPATH FROM WIN32_PROCESS")
        return kInvalidQuery;
    for (const ProcessLauncher::Entry& process : ProcessLauncher::list()) {
        Row row;
        row["ProcessId"] = std::to_string(process.pid);
        // Windows leaves both empty where the caller may not read the process.
        row["CommandLine"] = process.commandLine.empty() ? std::nullopt : std::optional<std::string>(process.commandLine);
        row["ExecutablePath"] = process.image.empty() ? std::nullopt : std::optional<std::string>(process.image);
        rows.push_back(std::move(row));
    }
    return kOk;
}

void WmiQuery::setFault(Step step, int32_t code)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO wmi_faults(step, code) VALUES(?, ?)",
                {std::string(stepText(step)), std::to_string(code)});
    });
}

void WmiQuery::clearFaults()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM wmi_faults"); });
}

std::optional<WmiQuery::Step> WmiQuery::stepNamed(const std::string& name)
{
    for (Step step : {Step::Locator, Step::Connect, Step::Query}) {
        if (name == stepText(step))
            return step;
    }
    return std::nullopt;
}

} // namespace kyv::platform
