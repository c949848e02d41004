/*
 * Keeps two records in step: the set of adapter names on which this service turned IPv6 off, and a
 * table of adapter objects that carry a matching mark. restore() fills both from the settings and
 * has to run first, because disable() trusts the marks to tell what is already off. disable() adds
 * names, while reenable() and exitPass() walk the table and take names out once IPv6 is back. A
 * real change to the set is written to the settings at once, so it survives a restart.
 */
#include "core/protection/Ipv6Bindings.h"

#include "common/KYVLogger.h"
#include "core/server/KYVDatabase.h"

#include <thread>

Ipv6Bindings::Ipv6Bindings(KYVDatabase& settings, AdapterSource adapters, Sleep sleep)
    : m_settings(settings), m_adapters(std::move(adapters)), m_sleep(std::move(sleep))
{
}

KYVAdapters::AdapterList Ipv6Bindings::defaultAdapters()
{
    return KYVAdapters::getConnectedAdapters(false);
}

void Ipv6Bindings::defaultSleep(std::chrono::milliseconds length)
{
    // Not cut short by the exit: the exit pass itself retries this way.
    std::this_thread::sleep_for(length);
}

void Ipv6Bindings::restore()
{
    const std::string stored = m_settings.getSetting(kSettingName, "");
    const std::set<std::string> names = splitNames(stored);
    if (!names.empty())
        KYV_LOG(LOG_DEBUG, "we disabled ipv6 previously on " + stored);
    adaptersWeDisabledIPV6On.insert(names.begin(), names.end());
    KYV_LOG(LOG_DEBUG, "calling getConnectedAdapters");
    for (const auto& adapter : m_adapters()) {
        const std::string name = adapter->getName();
        if (adapter->isExcluded()) {
            KYV_LOG(LOG_INFO, "Skipping local adapter " + name);
            continue;
        }
        // A stored name whose adapter is not connected now gets no table entry but stays in the
        // set, and so in the settings, for a later start to match.
        if (adaptersWeDisabledIPV6On.count(name) == 0)
            continue;
        KYV_LOG(LOG_DEBUG, "we already disabled on " + name + " restoring program state");
        adapter->setIpv6WasDisabled();
        m_table[name] = adapter;
    }
}

void Ipv6Bindings::disable()
{
    for (const auto& fresh : m_adapters()) {
        const std::string name = fresh->getName();
        if (fresh->isExcluded()) {
            KYV_LOG(LOG_INFO, "skipping local adapter " + name);
            continue;
        }
        auto known = m_table.find(name);
        if (known == m_table.end()) {
            KYV_LOG(LOG_INFO, "checking adapter " + name + " for ipv6 whilst ZeroTrust enabled");
            // The name is recorded only after a successful unbinding. An adapter found with IPv6
            // already off enters the table but not the stored set.
            if (fresh->isIPv6NotDisabled()) {
                KYV_LOG(LOG_INFO, "found ipv6 enabled on a ZeroTrust adapter " + name + ", disabling...");
                if (fresh->disableIPv6()) {
                    KYV_LOG(LOG_INFO, "disabled ipv6 on adapter" + name);
                    addAdapterWeDisabledIPV6On(name);
                }
            }
            m_table[name] = fresh;
            continue;
        }
        IAdapterInfo& record = *known->second;
        // A fresh record never carries the mark: taking its state over
        // would forget that IPv6 is off here, and a failed repeat of the
        // unbinding would then make the next re-enable drop the adapter
        // from the stored set without binding IPv6 again.
        const bool marked = !record.isIPv6NotDisabled();
        // The known object is updated instead of being replaced by the fresh one, because only the
        // known one carries the mark.
        record.copyStateFrom(fresh);
        if (marked) {
            record.setIpv6WasDisabled();
            continue;
        }
        KYV_LOG(LOG_INFO, "found ipv6 enabled on a ZeroTrust adapter " + name + ", disabling...");
        if (record.disableIPv6()) {
            addAdapterWeDisabledIPV6On(name);
            KYV_LOG(LOG_INFO, "disabled ipv6 on adapter" + name);
        }
    }
    KYV_LOG(LOG_INFO, "found " + std::to_string(static_cast<int64_t>(m_table.size())) + " adapters to disable");
    KYV_LOG(LOG_DEBUG, "background thread to disable ipv6 end");
}

void Ipv6Bindings::reenable()
{
    KYV_LOG(LOG_INFO, "ensureAllIPV6DisabledAdaptersAreReEnabled: get lock");
    KYV_LOG(LOG_INFO, "found " + std::to_string(static_cast<int64_t>(m_table.size())) + " adapters");
    // The table is not emptied afterwards, so the next disable() meets the same objects again and
    // decides by their marks.
    for (const auto& [name, adapter] : m_table) {
        if (adapter->isExcluded())
            continue;
        KYV_LOG(LOG_INFO, "ensuring ipv6 on " + name + " is re-enabled");
        enableWithRetries(*adapter);
    }
    KYV_LOG(LOG_INFO, "ensureAllIPV6DisabledAdaptersAreReEnabled: done");
}

void Ipv6Bindings::exitPass()
{
    for (const auto& [name, adapter] : m_table) {
        if (adapter->isExcluded())
            continue;
        KYV_LOG(LOG_INFO, "ensuring ipv6 on " + name + " is re-enabled if we disabled it");
        enableWithRetries(*adapter);
    }
}

// Waits 100 ms after each failed attempt, so an adapter that keeps refusing holds the caller for
// about 10 s (100 attempts) before the next one gets its turn. After giving up, the name stays in
// the stored set, and the next start can mark the adapter again.
void Ipv6Bindings::enableWithRetries(IAdapterInfo& adapter)
{
    const std::string name = adapter.getName();
    for (int attempt = 0; attempt < kEnableAttempts; ++attempt) {
        if (adapter.enableIPv6()) {
            removeAdapterWeDisabledIPV6On(name);
            return;
        }
        KYV_LOG(LOG_INFO, "could not enable ipv6 on interface, polling...");
        m_sleep(std::chrono::milliseconds(100));
    }
    KYV_LOG(LOG_INFO, "failed to re-enable ipv6 on interface" + name);
}

void Ipv6Bindings::addAdapterWeDisabledIPV6On(const std::string& name)
{
    if (!adaptersWeDisabledIPV6On.insert(name).second) {
        KYV_LOG(LOG_DEBUG, "Adapter: " + name + " already in list of those we disabled ipv6 on, ignoring");
        return;
    }
    store();
}

void Ipv6Bindings::removeAdapterWeDisabledIPV6On(const std::string& name)
{
    if (adaptersWeDisabledIPV6On.erase(name) == 0) {
        KYV_LOG(LOG_DEBUG, "Adapter: " + name + " to remove not in list of those we disabled ipv6 on, ignoring");
        return;
    }
    store();
}

void Ipv6Bindings::store()
{
    m_settings.setSetting(kSettingName, joinNames(adaptersWeDisabledIPV6On));
}

std::string Ipv6Bindings::joinNames(const std::set<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += ':';
        for (size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            const bool last = i + 1 == name.size();
            // A backslash is doubled only where the reader would take it for an escape. The names
            // "a:b" and "c\" become "a\:b:c\\", while "a\b" is stored unchanged. Without the
            // doubling at the end of a name, the separator after it would read as an escaped
            // colon.
            if (c == ':' || (c == '\\' && (last || name[i + 1] == ':' || name[i + 1] == '\\')))
                text += '\\';
            text += c;
        }
    }
    return text;
}

std::set<std::string> Ipv6Bindings::splitNames(const std::string& text)
{
    std::set<std::string> names;
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Reverses joinNames(): the escape is dropped and the next character taken literally. A
        // backslash before any other character, or at the end of the text, is part of the name.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ':' || text[i + 1] == '\\')) {
            name += text[++i];
        } else if (c == ':') {
            if (!name.empty())
                names.insert(name);
            name.clear();
        } else {
            name += c;
        }
    }
    // The last name has no separator after it, so the loop has not inserted it yet.
    if (!name.empty())
        names.insert(name);
    return names;
}
