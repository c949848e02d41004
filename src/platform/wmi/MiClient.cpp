/*
 * Answers a small set of WQL queries about DNS zones and address records from the simulated DNS
 * server's state. A caller opens an application, then a session, then runs a query; the whole
 * result is collected at once in the operation, and getInstance hands it out one instance at a
 * time. Open flags on the three objects enforce that order. Before or after its own work, a step
 * looks up a fault code in the host state, so a test can make that step fail.
 */
#include "platform/wmi/MiClient.h"

#include "platform/dnsserver/DnsServerState.h"
#include "platform/host/HostState.h"

#include <algorithm>
#include <cctype>

namespace kyv::platform {
namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS mi_faults(step TEXT PRIMARY KEY, code INTEGER NOT NULL);";
const HostState::Tables kTables{"mi", kSchema};

// One table serves both directions: nameOf gives the key stored in mi_faults, and stepNamed reads
// a name back. The names must be lower case, because stepNamed lowers only its input.
const std::vector<std::pair<MiClient::Step, const char*>> kSteps{
    {MiClient::Step::Initialize, "initialize"},
    {MiClient::Step::NewSession, "newsession"},
    {MiClient::Step::QueryInstances, "query"},
    {MiClient::Step::GetInstance, "getinstance"},
    {MiClient::Step::GetElement, "getelement"},
    {MiClient::Step::OperationClose, "operationclose"},
    {MiClient::Step::SessionClose, "sessionclose"},
    {MiClient::Step::ApplicationClose, "applicationclose"},
};

const char* nameOf(MiClient::Step step)
{
    for (const auto& [known, name] : kSteps) {
        if (known == step)
            return name;
    }
    return "";
}

// A fault is read without being used up, so it hits every later call of the step until it is
// replaced or cleared. A missing row gives MI_RESULT_OK, which is zero, so callers can test the
// code as a condition.
uint32_t fault(MiClient::Step step)
{
    uint32_t code = MiClient::MI_RESULT_OK;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT code FROM mi_faults WHERE step = CAST(? AS TEXT)", {std::string(nameOf(step))});
        if (!rows.empty() && rows[0][0])
            code = static_cast<uint32_t>(std::stoul(*rows[0][0]));
    });
    return code;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads the WQL text word by word: keywords and names, "=", and string
// literals in double quotes with backslash escapes.
class Reader {
public:
    explicit Reader(const std::string& text) : m_text(text) { }

    bool atEnd()
    {
        skipBlanks();
        return m_at >= m_text.size();
    }
    // The word must be given in lower case. On a mismatch only blanks have been skipped, so the
    // caller can try another word at the same place.
    bool keyword(const std::string& word)
    {
        skipBlanks();
        const size_t end = m_at + word.size();
        if (end > m_text.size() || lower(m_text.substr(m_at, word.size())) != word)
            return false;
        // A word must end at a blank or at the end of the text, so "microsoftdns_zone" does not
        // match the start of a longer class name. "=" and "*" are exempt and may touch what
        // follows, as in ="N".
        if (end < m_text.size() && !std::isspace(static_cast<unsigned char>(m_text[end])) && word != "=" && word != "*")
            return false;
        m_at = end;
        return true;
    }
    std::optional<std::string> literal()
    {
        skipBlanks();
        if (m_at >= m_text.size() || m_text[m_at] != '"')
            return std::nullopt;
        std::string out;
        for (++m_at; m_at < m_text.size(); ++m_at) {
            char c = m_text[m_at];
            if (c == '\\' && m_at + 1 < m_text.size()) {
                // A backslash takes the next character as it is, so "a\"b" gives a"b and the inner
                // quote does not end the literal.
                out += m_text[++m_at];
            } else if (c == '"') {
                ++m_at;
                return out;
            } else {
                out += c;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

private:
    void skipBlanks()
    {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at])))
            ++m_at;
    }

    // Held by reference, so the query text must outlive the reader.
    const std::string& m_text;
    size_t m_at = 0;
};

// The owner names of "where OwnerName = "N" [or OwnerName = "N" ...]"; an
// empty list for no clause at all, none for anything else.
std::optional<std::vector<std::string>> ownerNames(Reader& reader)
{
    std::vector<std::string> names;
    if (reader.atEnd())
        return names;
    if (!reader.keyword("where"))
        return std::nullopt;
    do {
        if (!reader.keyword("ownername") || !reader.keyword("="))
            return std::nullopt;
        auto name = reader.literal();
        if (!name)
            return std::nullopt;
        // Lowered here because records() compares lowered owner names.
        names.push_back(lower(*name));
    } while (reader.keyword("or"));
    if (!reader.atEnd())
        return std::nullopt;
    return names;
}

// Any type not named here counts as 1.
uint32_t zoneType(const std::string& type)
{
    const std::string name = lower(type);
    return name == "secondary" ? 2 : name == "stub" ? 3
        : name == "forwarder"                       ? 4
                                                    : 1;
}

std::vector<MiClient::Instance> records(const std::string& type, const std::vector<std::string>& owners)
{
    std::vector<MiClient::Instance> out;
    for (const auto& record : DnsServerState::records()) {
        // The provider shows the zones' default scopes only.
        if (!record.scope.empty() || lower(record.type) != lower(type))
            continue;
        const std::string owner = record.owner == "@" ? record.zone : record.owner + "." + record.zone;
        // An empty list means the query had no where clause, so no record is filtered out.
        if (!owners.empty() && std::find(owners.begin(), owners.end(), lower(owner)) == owners.end())
            continue;
        out.push_back({{"DomainName", record.zone},
                       {"OwnerName", owner},
                       {"RecordData", record.data},
                       {"IPAddress", record.data},
                       {"TTL", record.ttl}});
    }
    return out;
}

} // namespace

uint32_t MiClient::initialize(Application& application)
{
    if (uint32_t code = fault(Step::Initialize))
        return code;
    application.open = true;
    return MI_RESULT_OK;
}

uint32_t MiClient::newSession(Application& application, Session& session)
{
    if (!application.open)
        return MI_RESULT_INVALID_PARAMETER;
    if (uint32_t code = fault(Step::NewSession))
        return code;
    session.open = true;
    return MI_RESULT_OK;
}

uint32_t MiClient::queryInstances(Session& session, const std::string& wmiNamespace, const std::string& dialect,
                                  const std::string& query, Operation& operation)
{
    // Resetting first means a refused call leaves a closed, empty operation and no results of an
    // earlier query.
    operation = Operation{};
    if (!session.open)
        return MI_RESULT_INVALID_PARAMETER;
    operation.open = true;
    if (uint32_t code = fault(Step::QueryInstances)) {
        // The injected code is both returned and kept, so getInstance repeats it. The operation is
        // already open and can still be closed.
        operation.failure = code;
        return code;
    }
    if (lower(wmiNamespace) != "root\\microsoftdns") {
        operation.failure = MI_RESULT_INVALID_NAMESPACE;
    } else if (lower(dialect) != "wql") {
        operation.failure = MI_RESULT_QUERY_LANGUAGE_NOT_SUPPORTED;
    } else {
        Reader reader(query);
        if (!reader.keyword("select") || !reader.keyword("*") || !reader.keyword("from")) {
            operation.failure = MI_RESULT_INVALID_QUERY;
        } else if (reader.keyword("microsoftdns_zone")) {
            if (!reader.atEnd()) {
                operation.failure = MI_RESULT_INVALID_QUERY;
            } else {
                for (const auto& zone : DnsServerState::zones())
                    operation.instances.push_back({{"Name", zone.name}, {"ZoneType", zoneType(zone.type)}});
            }
        } else {
            const bool a = reader.keyword("microsoftdns_atype");
            const bool aaaa = !a && reader.keyword("microsoftdns_aaaatype");
            // The clause is parsed only after a known class, so an unknown class is reported as
            // such even if the text after it is malformed.
            auto owners = a || aaaa ? ownerNames(reader) : std::nullopt;
            if (!a && !aaaa)
                operation.failure = MI_RESULT_INVALID_CLASS;
            else if (!owners)
                operation.failure = MI_RESULT_INVALID_QUERY;
            else
                operation.instances = records(a ? "A" : "AAAA", *owners);
        }
    }
    // Errors in the namespace, dialect or query text do not show here: the caller learns of them
    // from the first getInstance.
    return MI_RESULT_OK;
}

// With two instances the first call sets moreResults to true and the second to false; a further
// call gives a null instance and still MI_RESULT_OK, as does an empty result. The pointer leads
// into the operation's own list and is valid only until that operation is reused or destroyed.
uint32_t MiClient::getInstance(Operation& operation, const Instance*& instance, bool& moreResults)
{
    instance = nullptr;
    moreResults = false;
    if (!operation.open)
        return MI_RESULT_INVALID_PARAMETER;
    if (operation.failure)
        return operation.failure;
    if (uint32_t code = fault(Step::GetInstance))
        return code;
    if (operation.next < operation.instances.size()) {
        instance = &operation.instances[operation.next++];
        moreResults = operation.next < operation.instances.size();
    }
    return MI_RESULT_OK;
}

// Property names match without case. On failure the caller's value is left untouched.
uint32_t MiClient::getElement(const Instance& instance, const std::string& name, Value& value)
{
    if (uint32_t code = fault(Step::GetElement))
        return code;
    for (const auto& [key, element] : instance) {
        if (lower(key) == lower(name)) {
            value = element;
            return MI_RESULT_OK;
        }
    }
    return MI_RESULT_NO_SUCH_PROPERTY;
}

uint32_t MiClient::closeOperation(Operation& operation)
{
    if (!operation.open)
        return MI_RESULT_INVALID_PARAMETER;
    // The flag drops before the fault is looked up, so the operation counts as closed even when an
    // error is returned, and a second close gets MI_RESULT_INVALID_PARAMETER. Sessions and
    // applications close the same way.
    operation.open = false;
    return fault(Step::OperationClose);
}

uint32_t MiClient::closeSession(Session& session)
{
    if (!session.open)
        return MI_RESULT_INVALID_PARAMETER;
    session.open = false;
    return fault(Step::SessionClose);
}

uint32_t MiClient::closeApplication(Application& application)
{
    if (!application.open)
        return MI_RESULT_INVALID_PARAMETER;
    application.open = false;
    return fault(Step::ApplicationClose);
}

// The code is kept in the host state, not in this object, and replaces an earlier one for the
// step. Storing MI_RESULT_OK has the same effect as no fault.
void MiClient::setFault(Step step, uint32_t code)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO mi_faults(step, code) VALUES(CAST(? AS TEXT), CAST(? AS INTEGER))",
                {std::string(nameOf(step)), std::to_string(code)});
    });
}

void MiClient::clearFaults()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM mi_faults"); });
}

std::optional<MiClient::Step> MiClient::stepNamed(const std::string& name)
{
    for (const auto& [step, known] : kSteps) {
        if (lower(name) == known)
            return step;
    }
    return std::nullopt;
}

} // namespace kyv::platform
