/*
 * Answers network-list queries from the interface table and keeps each network's category as a
 * text setting in the same host state. A network has no record of its own: it exists while its
 * interface is present and up, and the interface's GUID names it. Reading and writing a category
 * both look for that interface first, inside the same read or transaction that then touches the
 * setting. Armed faults replace the normal result of creation and of category writes.
 */
#include "platform/net/NetworkList.h"

#include "platform/net/NetState.h"

#include <algorithm>
#include <cctype>

namespace kyv::platform {

namespace {

std::string upper(std::string text)
{
    // The unsigned char parameter matters: toupper is undefined for negative char values, which
    // UTF-8 bytes can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string categoryKey(const std::string& adapterId)
{
    // Upper case gives both spellings one key: {ab-1} and {AB-1} share nlm.category.{AB-1}.
    return "nlm.category." + upper(adapterId);
}

// The interface behind a network: up, present, with that GUID.
bool connected(HostState::Tx& tx, const std::string& adapterId)
{
    for (const auto& interface : NetState::interfaces(tx)) {
        if (!interface.hidden && interface.operStatus == 1 && upper(interface.guid) == upper(adapterId))
            return true;
    }
    return false;
}

} // namespace

int32_t NetworkList::create()
{
    int32_t result = kOk;
    // A transaction rather than a read, because taking an armed fault spends one of its uses.
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        if (NetState::takeFault(tx, kFaultCreate))
            result = kClassNotRegistered;
    });
    return result;
}

int32_t NetworkList::connectedNetworks(std::vector<Network>& networks)
{
    networks.clear();
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        for (const auto& interface : NetState::interfaces(tx)) {
            if (!interface.hidden && interface.operStatus == 1)
                networks.push_back(Network{interface.alias, {interface.guid}});
        }
    });
    return kOk;
}

int32_t NetworkList::getCategory(const std::string& adapterId, uint32_t& category)
{
    int32_t result = kOk;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        if (!connected(tx, adapterId)) {
            result = kInvalidArgument;
            return;
        }
        const std::string stored = NetState::setting(tx, categoryKey(adapterId));
        // setCategory stores decimal text, so a written Public is "0", not empty. When the adapter
        // is not connected, category keeps the caller's value.
        category = stored.empty() ? kCategoryPublic : static_cast<uint32_t>(std::stoul(stored));
    });
    return result;
}

int32_t NetworkList::setCategory(const std::string& adapterId, uint32_t category)
{
    if (category > kCategoryDomainAuthenticated)
        return kInvalidArgument;
    int32_t result = kOk;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        // Checked before the fault, so a call for an unknown adapter spends none of its uses.
        if (!connected(tx, adapterId)) {
            result = kInvalidArgument;
        } else if (NetState::takeFault(tx, kFaultCategory)) {
            result = kAccessDenied;
        } else {
            NetState::setSetting(tx, categoryKey(adapterId), std::to_string(category));
        }
    });
    return result;
}

std::string NetworkList::message(int32_t result)
{
    switch (result) {
    case kOk:
        return "The operation completed successfully.";
    case kClassNotRegistered:
        return "Class not registered";
    case kAccessDenied:
        return "Access is denied.";
    case kPointer:
        return "Invalid pointer";
    case kInvalidArgument:
        return "The parameter is incorrect.";
    default:
        return "Unknown error";
    }
}

} // namespace kyv::platform
