/*
 * Drives SystemLibraryFaults from the command line through the "dll" verb. The handler matches the
 * first word together with the exact word count, and a successful action falls out of the chain to
 * the shared return 0.
 */
#include "KyvsimVerb.h"

#include "platform/sim/dll/SystemLibraryFaults.h"

#include <iostream>

namespace {
using namespace kyv::platform;

int usage()
{
    std::cerr << "usage: kyvsim dll remove LIBRARY [PROCEDURE] | fail PROCEDURE CODE | clear | list\n";
    return 2;
}

KyvsimVerb dllVerb("dll", "remove LIBRARY [PROCEDURE] | fail PROCEDURE CODE | clear | list",
                   [](const std::vector<std::string>& args) {
                       if (args.empty())
                           return usage();
                       const std::string& action = args[0];
                       if (action == "remove" && (args.size() == 2 || args.size() == 3)) {
                           // PROCEDURE is optional: with two words an empty string is passed in
                           // its place.
                           SystemLibraryFaults::remove(args[1], args.size() == 3 ? args[2] : std::string());
                       } else if (action == "fail" && args.size() == 3) {
                           try {
                               // Base 0 lets CODE be decimal, hexadecimal or octal: 0x7e and 126
                               // are the same, while 010 is 8. Text that is no number throws and
                               // is answered with the usage.
                               SystemLibraryFaults::fail(args[1], static_cast<uint32_t>(std::stoul(args[2], nullptr, 0)));
                           } catch (const std::exception&) {
                               return usage();
                           }
                       } else if (action == "clear" && args.size() == 1) {
                           SystemLibraryFaults::clear();
                       } else if (action == "list" && args.size() == 1) {
                           for (const auto& line : SystemLibraryFaults::list())
                               std::cout << line << "\n";
                       } else {
                           return usage();
                       }
                       return 0;
                   });

} // namespace
