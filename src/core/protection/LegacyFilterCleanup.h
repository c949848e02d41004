#pragma once

#include <chrono>
#include <functional>

// The one-off removal of an older version's firewall rule and filters after
// the service has started. It waits a minute first and keeps trying, a
// minute apart, until a removal finds nothing left. Only a first attempt
// that succeeds is recorded ("legacyFiltersRemoved" = "1"): a success after
// a failure lets the next start check once more.
class LegacyFilterCleanup {
public:
    // Sleeps the length; true when the process began exiting meanwhile.
    using Sleep = std::function<bool(std::chrono::seconds)>;

    static void removeLegacyFiltersThread(const Sleep& sleep = defaultSleep);

private:
    static bool defaultSleep(std::chrono::seconds length);
};
