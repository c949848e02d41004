#pragma once

#include "corelib/KYVAdapters.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class KYVDatabase;

// IPv6 on the physical adapters while LAN ZeroTrust enforces: unbinding it
// on request, binding it again, and remembering in the settings database
// ("adaptersWeDisabledIPV6On") on which adapters this service unbound it,
// so that a later start still gives it back. Used by one thread only.
class Ipv6Bindings {
public:
    using AdapterSource = std::function<KYVAdapters::AdapterList()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    static constexpr int kEnableAttempts = 100;
    static constexpr const char* kSettingName = "adaptersWeDisabledIPV6On";

    // By default the connected Ethernet and Wi-Fi adapters, and 100 ms
    // between attempts to bind IPv6 again.
    explicit Ipv6Bindings(KYVDatabase& settings, AdapterSource adapters = defaultAdapters, Sleep sleep = defaultSleep);

    // Start-up: the stored names, and the marks of the connected adapters
    // among them.
    void restore();
    void disable();
    void reenable();
    // The service ends: IPv6 back on every adapter of the table.
    void exitPass();

    void addAdapterWeDisabledIPV6On(const std::string& name);
    void removeAdapterWeDisabledIPV6On(const std::string& name);

    // The stored form: names joined with ":", a ":" inside a name (and a
    // "\" before a ":", a "\" or the end of a name) escaped with "\". Names
    // without a ":" are stored as they are. Reading drops empty pieces.
    static std::string joinNames(const std::set<std::string>& names);
    static std::set<std::string> splitNames(const std::string& text);

private:
    static KYVAdapters::AdapterList defaultAdapters();
    static void defaultSleep(std::chrono::milliseconds length);

    void store();
    void enableWithRetries(IAdapterInfo& adapter);

    KYVDatabase& m_settings;
    AdapterSource m_adapters;
    Sleep m_sleep;
    std::set<std::string> adaptersWeDisabledIPV6On;
    // Every adapter restored at start-up or examined on a disable request.
    std::map<std::string, std::shared_ptr<IAdapterInfo>> m_table;
};
