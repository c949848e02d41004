/*
 * Edits and prints what OutboundGuard holds: a table of addresses marked reachable or not, and a
 * journal of attempts. A chain of tests on the exact argument count and the first word picks one
 * action, which returns 0, and a command that passes no test falls through to the usage text and
 * 2. Both listings print tab-separated fields, one record to a line.
 */
#include "KyvsimVerb.h"

#include "platform/sockets/OutboundGuard.h"

#include <iostream>

namespace {
using namespace kyv::platform;

// Returns 2 itself so that the handler can end with a single return statement for bad input.
int usage()
{
    std::cerr << "usage: kyvsim outbound reach ADDRESS yes|no | outbound forget ADDRESS | outbound list\n"
                 "       kyvsim outbound journal | outbound clear\n";
    return 2;
}

KyvsimVerb outboundVerb("outbound", "reach ADDRESS yes|no | forget ADDRESS | list | journal | clear",
                        [](const std::vector<std::string>& args) {
                            // The last word must be exactly yes or no. Anything else skips this
                            // branch and reaches usage, so a typing error is not taken as "no" and
                            // the table stays as it was.
                            if (args.size() == 3 && args[0] == "reach" && (args[2] == "yes" || args[2] == "no")) {
                                OutboundGuard::setReachable(args[1], args[2] == "yes");
                                return 0;
                            }
                            if (args.size() == 2 && args[0] == "forget") {
                                OutboundGuard::forget(args[1]);
                                return 0;
                            }
                            if (args.size() == 1 && args[0] == "list") {
                                for (const auto& entry : OutboundGuard::table())
                                    std::cout << entry.address << "\t" << (entry.reachable ? "reachable" : "unreachable") << "\n";
                                return 0;
                            }
                            if (args.size() == 1 && args[0] == "journal") {
                                for (const auto& attempt : OutboundGuard::journal())
                                    std::cout << attempt.program << "\t" << attempt.kind << "\t" << attempt.address << "\t" << attempt.port
                                              << "\t" << attempt.verdict << "\n";
                                return 0;
                            }
                            if (args.size() == 1 && args[0] == "clear") {
                                OutboundGuard::clearJournal();
                                return 0;
                            }
                            return usage();
                        });

} // namespace
