#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct json_object;

// How often each periodic API is refreshed, in seconds, by API name. The
// rows are fixed at construction; the back end's poll-time document only
// changes the seconds of rows that exist.
class PollTimeTable {
public:
    PollTimeTable();

    // The row's seconds; 0 for a name that is no row.
    int32_t get(const std::string& name) const;
    // Takes every row the document names with a positive JSON integer.
    void apply(json_object* document);
    std::map<std::string, int32_t> rows() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, int32_t> m_rows;
};
