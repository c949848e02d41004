/*
 * Counts configuration changes down in a single shared row and makes the one that reaches zero
 * wait. While holder is 0 the row is a countdown; once holder is a process id, the row describes
 * the held change, which held reports. The waiting process polls until its id is gone from the
 * row, so set releases it from any process simply by replacing or deleting the row.
 */
#include "platform/services/ServiceConfigHold.h"

#include <chrono>
#include <thread>

#include <unistd.h>

namespace kyv::platform {

namespace {

constexpr auto kLiftedPoll = std::chrono::milliseconds(20);

long long number(const HostState::Value& value)
{
    return value && !value->empty() ? std::stoll(*value) : 0;
}

} // namespace

// One row at most: the changes still to pass before the held one, and the
// holder once a change is held.
const HostState::Tables ServiceConfigHold::kTables{
    "service_config_hold",
    "CREATE TABLE IF NOT EXISTS service_config_hold (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "remaining INTEGER NOT NULL, holder INTEGER NOT NULL, service TEXT, binary_path TEXT);"};

void ServiceConfigHold::set(uint32_t nth)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        // Deleting first also frees a change that is being held, even when a new countdown is set
        // in the same transaction.
        tx.exec("DELETE FROM service_config_hold");
        if (nth > 0)
            tx.exec("INSERT INTO service_config_hold (id, remaining, holder) VALUES (1, ?, 0)",
                    {std::to_string(nth)});
    });
}

std::optional<ServiceConfigHold::Held> ServiceConfigHold::held()
{
    std::optional<Held> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        // A countdown that is still running has holder 0 and is not reported as a held change.
        const auto rows = tx.query("SELECT holder, service, binary_path FROM service_config_hold WHERE holder > 0");
        if (rows.empty())
            return;
        Held held;
        held.processId = static_cast<uint32_t>(number(rows[0][0]));
        held.service = rows[0][1].value_or("");
        held.binaryPathName = rows[0][2].value_or("");
        out = held;
    });
    return out;
}

void ServiceConfigHold::pass(std::string_view service, const std::string* binaryPathName)
{
    const std::string self = std::to_string(::getpid());
    bool holding = false;
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        // No row, or a row that already has a holder, lets the change through, so one change at a
        // time is held and later ones pass.
        const auto rows = tx.query("SELECT remaining FROM service_config_hold WHERE holder = 0");
        if (rows.empty())
            return;
        const long long remaining = number(rows[0][0]) - 1;
        // After set(2) the first change stores 1 and passes; the second reaches 0 and is held.
        // Counting inside the transaction keeps two callers from taking the same turn.
        holding = remaining == 0;
        if (holding)
            tx.exec("UPDATE service_config_hold SET remaining = 0, holder = ?, service = ?, binary_path = ?",
                    {self, std::string(service), binaryPathName ? *binaryPathName : std::string()});
        else
            tx.exec("UPDATE service_config_hold SET remaining = ?", {std::to_string(remaining)});
    });
    // No transaction stays open while the change waits: the caller may be
    // ended here, and everyone else goes on.
    while (holding) {
        std::this_thread::sleep_for(kLiftedPoll);
        HostState::of(kTables).read([&](HostState::Tx& tx) {
            holding = !tx.query("SELECT 1 FROM service_config_hold WHERE holder = ?", {self}).empty();
        });
    }
}

} // namespace kyv::platform
