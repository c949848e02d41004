/*
 * Shows and seeds the simulated network state through two command-line verbs, networks and smb.
 * Each handler matches the number of arguments and their words, and input that fits no form ends
 * in a usage line on standard error and code 2. Listing reads through NetworkList, while setting a
 * category writes into the NetState tables of HostState inside a transaction. Fault counts and the
 * SMB switches go through NetState setters, so the verbs themselves keep nothing between calls.
 */
#include "KyvsimVerb.h"

#include "platform/net/NetState.h"
#include "platform/net/NetworkList.h"

#include <iostream>
#include <map>
#include <string>

namespace {
using namespace kyv::platform;

// Read in both directions: set finds the number by word, and categoryName scans for the word by
// number. Two words with one number would make the listing show only the alphabetically first.
const std::map<std::string, uint32_t> kCategories{{"public", NetworkList::kCategoryPublic},
                                                  {"private", NetworkList::kCategoryPrivate},
                                                  {"domain", NetworkList::kCategoryDomainAuthenticated}};

std::string categoryName(uint32_t category)
{
    for (const auto& [name, value] : kCategories) {
        if (value == category)
            return name;
    }
    return std::to_string(category);
}

int listNetworks()
{
    std::vector<NetworkList::Network> networks;
    NetworkList::connectedNetworks(networks);
    for (const auto& network : networks) {
        // A network with several adapters prints one line for each adapter, and a network with
        // none prints nothing.
        for (const auto& id : network.connectionAdapterIds) {
            uint32_t category = 0;
            NetworkList::getCategory(id, category);
            std::cout << "\"" << network.description << "\" " << id << " category=" << categoryName(category) << "\n";
        }
    }
    return 0;
}

// The network of the up interface with that alias.
int setCategory(const std::string& alias, const std::string& name)
{
    const auto chosen = kCategories.find(name);
    if (chosen == kCategories.end()) {
        std::cerr << "kyvsim networks set: public|private|domain\n";
        return 2;
    }
    std::vector<NetworkList::Network> networks;
    NetworkList::connectedNetworks(networks);
    for (const auto& network : networks) {
        if (network.description != alias)
            continue;
        // Seeding is not the product's write: no fault applies.
        HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
            // The key is built from the network's first adapter id only, and the category is
            // stored as decimal text. The return below ends the search at the first matching
            // description.
            NetState::setSetting(tx, "nlm.category." + network.connectionAdapterIds.front(), std::to_string(chosen->second));
        });
        return 0;
    }
    std::cerr << "kyvsim networks set: no connected network " << alias << "\n";
    return 1;
}

KyvsimVerb networksVerb(
    "networks",
    "list | set ALIAS public|private|domain | fault create|category [COUNT]",
    [](const std::vector<std::string>& args) {
        const std::string sub = args.empty() ? "" : args[0];
        if (sub == "list" && args.size() == 1)
            return listNetworks();
        if (sub == "set" && args.size() == 3)
            return setCategory(args[1], args[2]);
        if (sub == "fault" && (args.size() == 2 || args.size() == 3) && (args[1] == "create" || args[1] == "category")) {
            try {
                // A missing COUNT means 1, so "fault create" equals "fault create 1". stoul throws
                // when COUNT does not start with a number, and the empty handler then lets control
                // fall through to the usage line.
                const uint32_t count = args.size() == 3 ? static_cast<uint32_t>(std::stoul(args[2])) : 1;
                NetState::setFault(args[1] == "create" ? NetworkList::kFaultCreate : NetworkList::kFaultCategory, count);
                return 0;
            } catch (const std::exception&) {
            }
        }
        std::cerr << "kyvsim networks: list|set|fault\n";
        return 2;
    });

KyvsimVerb smbVerb(
    "smb",
    "[on|off] | server [on|off]",
    [](const std::vector<std::string>& args) {
        // The server branch returns on each of its paths, so its on|off never reaches the forms
        // below, which act on the other setting.
        if (!args.empty() && args[0] == "server") {
            if (args.size() == 1) {
                std::cout << "EnableMultiChannel " << (NetState::smbServerMultichannel() ? "True" : "False") << "\n";
                return 0;
            }
            if (args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
                NetState::setSmbServerMultichannel(args[1] == "on");
                return 0;
            }
            std::cerr << "kyvsim smb server [on|off]\n";
            return 2;
        }
        if (args.empty()) {
            std::cout << "EnableMultiChannel " << (NetState::smbMultichannel() ? "True" : "False") << "\n";
            return 0;
        }
        if (args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
            NetState::setSmbMultichannel(args[0] == "on");
            return 0;
        }
        std::cerr << "kyvsim smb [on|off] | server [on|off]\n";
        return 2;
    });

} // namespace
