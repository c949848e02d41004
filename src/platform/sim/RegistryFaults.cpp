/*
 * Writes registry faults as rows beside the registry's other host state tables; clear empties the
 * whole table, whichever key a fault was set on.
 */
#include "platform/sim/RegistryFaults.h"

#include "platform/registry/RegistryTables.h"

#include <string>

namespace kyv::platform {

void RegistryFaults::set(std::string_view key, Registry::View view, Registry::Operation operation,
                         std::string_view item, uint32_t code)
{
    // The view is resolved here, so the row holds the physical key and needs no column for the
    // view.
    std::string path = Registry::physicalKey(key, view);
    HostState::of(RegistryTables::kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO reg_faults(key, operation, item, code) VALUES(CAST(? AS TEXT), CAST(? AS INTEGER),"
                " CAST(? AS TEXT), CAST(? AS INTEGER))",
                {path, std::to_string(static_cast<int>(operation)), std::string(item), std::to_string(code)});
    });
}

void RegistryFaults::clear()
{
    HostState::of(RegistryTables::kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM reg_faults"); });
}

} // namespace kyv::platform
