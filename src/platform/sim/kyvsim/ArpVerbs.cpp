// kyvsim arp: seeds and shows the simulated ARP cache.
#include "KyvsimVerb.h"

#include "platform/net/ArpTable.h"

#include <iostream>
#include <string>

using kyv::platform::ArpTable;

namespace {

// Types 3 and 4 print as words; a row of another type shows its bare number, so 2 comes out as
// "type=2".
int listArp()
{
    for (const ArpTable::Row& row : ArpTable::rows())
        std::cout << row.address << " " << row.mac << " if=" << row.ifIndex
                  << (row.type == 3 ? " dynamic" : row.type == 4 ? " static"
                                                                 : " type=" + std::to_string(row.type))
                  << "\n";
    return 0;
}

// The handler returns 0 when done, 1 when the named entry or neighbour was not there, and 2 for
// wrong words or an exception.
KyvsimVerb arpVerb("arp",
                   "add ADDRESS MAC IFINDEX [--dynamic] | del ADDRESS IFINDEX | list | neighbour ADDRESS [MAC] | "
                   "neighbours",
                   [](const std::vector<std::string>& args) {
                       try {
                           const std::string sub = args.empty() ? "" : args[0];
                           if (sub == "list" && args.size() == 1)
                               return listArp();
                           // The word count picks the form: a fifth word other than --dynamic
                           // matches nothing here and ends in the usage line below.
                           if (sub == "add" && (args.size() == 4 || (args.size() == 5 && args[4] == "--dynamic"))) {
                               ArpTable::Row row;
                               row.address = args[1];
                               row.mac = args[2];
                               // std::stoul throws on text that does not start with a number; the
                               // catch below turns that into exit code 2, before the table is
                               // touched.
                               row.ifIndex = static_cast<uint32_t>(std::stoul(args[3]));
                               // Five words can only mean --dynamic was given, hence type 3; four
                               // words make a type 4 row, which list shows as static.
                               row.type = args.size() == 5 ? 3 : 4;
                               ArpTable::set(row);
                               return 0;
                           }
                           // With the MAC left out, an empty text goes to setNeighbour in its
                           // place.
                           if (sub == "neighbour" && (args.size() == 2 || args.size() == 3)) {
                               if (ArpTable::setNeighbour(args[1], args.size() == 3 ? args[2] : ""))
                                   return 0;
                               std::cerr << "kyvsim arp neighbour: no neighbour " << args[1] << "\n";
                               return 1;
                           }
                           if (sub == "neighbours" && args.size() == 1) {
                               for (const auto& [address, mac] : ArpTable::neighbours())
                                   std::cout << address << " " << mac << "\n";
                               return 0;
                           }
                           // The command line names the address first, but remove takes the
                           // interface index first, so the two words swap places.
                           if (sub == "del" && args.size() == 3) {
                               if (ArpTable::remove(static_cast<uint32_t>(std::stoul(args[2])), args[1]))
                                   return 0;
                               std::cerr << "kyvsim arp del: no entry for " << args[1] << "\n";
                               return 1;
                           }
                       } catch (const std::exception& error) {
                           std::cerr << "kyvsim arp: " << error.what() << "\n";
                           return 2;
                       }
                       // Also reached by a known word with the wrong number of arguments, such as
                       // "del" without its index.
                       std::cerr << "kyvsim arp: add|del|list|neighbour|neighbours\n";
                       return 2;
                   });

} // namespace
