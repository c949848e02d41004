/*
 * Lists, adds and removes Wintun adapters in WintunStore and arms or clears its creation fault.
 * The handler picks a branch by the action word and the exact argument count, so a surplus word
 * ends in the usage text. Status 1 means the store refused or the adapter was not found, 2 means
 * bad input or an exception.
 */
#include "KyvsimVerb.h"

#include "platform/wintun/WintunStore.h"

#include <cctype>
#include <iostream>
#include <random>

namespace {
using namespace kyv::platform;

constexpr const char* kUsage = "list | add POOL NAME [--guid {GUID}] | del POOL NAME | fault create CODE | fault clear";

int usage()
{
    std::cerr << "usage: kyvsim wintun " << kUsage << "\n";
    return 2;
}

// Braced, upper case; a version-4 GUID when none is given.
bool braced(std::string& guid)
{
    // 38 characters are 32 hex digits, 4 dashes and 2 braces; the loop covers 1 to 36, between the
    // braces.
    if (guid.size() != 38 || guid.front() != '{' || guid.back() != '}')
        return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? guid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(guid[i])))
            return false;
        guid[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(guid[i])));
    }
    return true;
}

// Draws 32 random hex digits with a dash before digits 8, 12, 16 and 20, which puts the dashes at
// positions 9, 14, 19 and 24, where braced() looks for them.
std::string newGuid()
{
    std::random_device random;
    std::string guid = "{";
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            guid += '-';
        unsigned digit = random() & 15;
        // Digit 12 is the version and digit 16 the variant: a drawn 7 becomes 8 | 3 = 11, the
        // letter B, so digit 16 is always 8, 9, A or B.
        if (i == 12)
            digit = 4;
        else if (i == 16)
            digit = 8 | (digit & 3);
        guid += kHex[digit];
    }
    return guid + "}";
}

KyvsimVerb wintunVerb("wintun", kUsage, [](const std::vector<std::string>& args) {
    if (args.empty())
        return usage();
    const std::string& action = args[0];
    try {
        if (action == "list" && args.size() == 1) {
            for (const auto& adapter : WintunStore::all())
                std::cout << '"' << adapter.pool << "\" \"" << adapter.name << "\" " << adapter.guid << ' '
                          << adapter.ifIndex << ' ' << adapter.linuxName << "\n";
        } else if (action == "add" && (args.size() == 3 || (args.size() == 5 && args[3] == "--guid"))) {
            WintunStore::Adapter adapter;
            adapter.pool = args[1];
            adapter.name = args[2];
            adapter.guid = args.size() == 5 ? args[4] : newGuid();
            // A generated GUID always passes, so args[4] exists whenever the message is printed.
            if (!braced(adapter.guid)) {
                std::cerr << "kyvsim wintun: not a braced GUID: " << args[4] << "\n";
                return 2;
            }
            // The library's own answer: 183 for a name or GUID in use, or the armed fault's code.
            if (const uint32_t error = WintunStore::create(adapter); error != 0) {
                std::cerr << "kyvsim wintun: creation failed with " << error << "\n";
                return 1;
            }
            std::cout << adapter.guid << "\n";
        } else if (action == "del" && args.size() == 3) {
            // The store removes by id, so pool and name are looked up first.
            const auto adapter = WintunStore::findByName(args[1], args[2]);
            if (!adapter) {
                std::cerr << "kyvsim wintun: no adapter " << args[2] << " in pool " << args[1] << "\n";
                return 1;
            }
            WintunStore::remove(adapter->id);
        } else if (action == "fault" && args.size() == 3 && args[1] == "create") {
            // Base 0 takes 183 and 0xB7 alike; a word that is no number throws and ends in the
            // catch below with status 2.
            WintunStore::setFault(WintunStore::kFaultCreate, static_cast<uint32_t>(std::stoul(args[2], nullptr, 0)));
        } else if (action == "fault" && args.size() == 2 && args[1] == "clear") {
            WintunStore::clearFaults();
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "kyvsim wintun: " << e.what() << "\n";
        return 2;
    }
    return 0;
});

} // namespace
