/*
 * Holds the refresh intervals in a map guarded by one mutex, starting from built-in defaults.
 * Readers and apply() take the same lock, so one call sees a document applied wholly or not at
 * all.
 */
#include "core/sync/PollTimeTable.h"

#include "common/KYVLogger.h"

#include <json-c/json.h>

#include <limits>

PollTimeTable::PollTimeTable()
    : m_rows{{"serverName", 3600}, {"home", 300}, {"subscription", 300}, {"analyzers", 3600}, {"identity", 300}, {"lzt", 600}, {"conCerts", 1800}, {"update", 3600}, {"tunnelWFP", 3600}, {"pollTimes", 3600}, {"vitalSigns", 900}}
{
}

int32_t PollTimeTable::get(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    const auto row = m_rows.find(name);
    return row == m_rows.end() ? 0 : row->second;
}

std::map<std::string, int32_t> PollTimeTable::rows() const
{
    std::lock_guard lock(m_mutex);
    return m_rows;
}

void PollTimeTable::apply(json_object* document)
{
    std::lock_guard lock(m_mutex);
    for (auto& [name, seconds] : m_rows) {
        json_object* member = nullptr;
        // A null document, a missing member and a value of another JSON type, such as the string
        // "300", all leave the row as it was.
        if (!json_object_object_get_ex(document, name.c_str(), &member) || !json_object_is_type(member, json_type_int)) {
            KYV_LOG(LOG_DEBUG, "no new poll value for " + name + " using existing");
            continue;
        }
        const int64_t value = json_object_get_int64(member);
        // A poll time of 0 or less would make the API due at every pass of
        // the scheduler, several requests a second.
        if (value <= 0 || value > std::numeric_limits<int32_t>::max()) {
            KYV_LOG(LOG_WARN, "poll time for " + name + " of " + std::to_string(value) + " ignored, using existing");
            continue;
        }
        // The range check makes this cast lossless: 2147483647 is stored, while 2147483648 leaves
        // the old seconds.
        seconds = static_cast<int32_t>(value);
    }
}
