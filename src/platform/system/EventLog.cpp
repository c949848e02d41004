/*
 * Appends events to a table in the host state and reads them back in writing order. Failures of
 * the store do not leave as exceptions: report turns them into an error code, events into a
 * shorter or empty list.
 */
#include "platform/system/EventLog.h"

#include <chrono>
#include <exception>

#include "platform/host/HostState.h"

namespace kyv::platform {

namespace {

// NOCASE makes the source filter ignore the case of ASCII letters, so "backup" finds events
// written by "Backup". AUTOINCREMENT keeps record numbers from being reused.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS event_log(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT COLLATE NOCASE,
    type INTEGER,
    event_id INTEGER,
    text TEXT,
    time INTEGER);
)";

constexpr HostState::Tables kTables{"event_log", kSchema};

} // namespace

uint32_t EventLog::report(std::string_view source, uint16_t type, uint32_t eventId, std::string_view text)
{
    try {
        // Whole seconds only, so events can share a time; their order comes from id.
        long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        HostState::of(kTables).transaction([&](HostState::Tx& tx) {
            tx.exec("INSERT INTO event_log(source, type, event_id, text, time) VALUES(?, ?, ?, ?, ?)",
                    {std::string(source), std::to_string(type), std::to_string(eventId), std::string(text),
                     std::to_string(now)});
        });
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

std::vector<EventLog::Event> EventLog::events(std::string_view source)
{
    std::vector<Event> out;
    try {
        HostState::of(kTables).read([&](HostState::Tx& tx) {
            auto rows = source.empty()
                            ? tx.query("SELECT id, source, type, event_id, text, time FROM event_log ORDER BY id")
                            : tx.query("SELECT id, source, type, event_id, text, time FROM event_log WHERE source = ? "
                                       "ORDER BY id",
                                       {std::string(source)});
            // The columns other than id may be NULL, so each value has a fallback: "0" for
            // numbers, which keeps stoll and stoul from throwing, and empty text for strings.
            for (const auto& row : rows) {
                Event e;
                e.id = std::stoll(row[0].value_or("0"));
                e.source = row[1].value_or("");
                e.type = static_cast<uint16_t>(std::stoul(row[2].value_or("0")));
                e.eventId = static_cast<uint32_t>(std::stoul(row[3].value_or("0")));
                e.text = row[4].value_or("");
                e.time = std::stoll(row[5].value_or("0"));
                out.push_back(std::move(e));
            }
        });
    } catch (const std::exception&) {
    }
    // After a failure this holds the events gathered so far, so an empty list does not prove that
    // the log is empty.
    return out;
}

} // namespace kyv::platform
