// kyvsim session: seeds and shows the signed-in sessions and the primary domain.
#include "KyvsimVerb.h"

#include "platform/system/SessionTable.h"

#include <iostream>
#include <string>

using kyv::platform::SessionTable;

namespace {

// Handles the session verb by comparing the subcommand and the argument count, then calling
// SessionTable. A command that fits no form leaves the try block and reaches the usage line at the
// end. Bad numbers and unknown options throw instead, and the handler prints their message. Both
// cases return 2, while deleting an absent session returns 1.
KyvsimVerb sessionVerb("session", "add ID USER [--domain D] [--state N] | del ID | list | domain [NAME]",
                       [](const std::vector<std::string>& args) {
                           try {
                               const std::string sub = args.empty() ? "" : args[0];
                               if (sub == "list" && args.size() == 1) {
                                   // The domain and its backslash are printed only when a domain
                                   // is set, so the user appears as D\USER or just USER.
                                   for (const auto& session : SessionTable::sessions())
                                       std::cout << session.id << " state=" << session.state << " "
                                                 << (session.domain.empty() ? "" : session.domain + "\\") << session.user
                                                 << "\n";
                                   return 0;
                               }
                               // Options come as name and value pairs after the three words "add
                               // ID USER", so a valid count is odd: 3, 5 or 7. An option without
                               // its value makes the count even and leads to the usage line.
                               if (sub == "add" && args.size() >= 3 && args.size() % 2 == 1) {
                                   SessionTable::Session session;
                                   session.id = static_cast<uint32_t>(std::stoul(args[1]));
                                   session.user = args[2];
                                   for (size_t i = 3; i + 1 < args.size(); i += 2) {
                                       if (args[i] == "--domain")
                                           session.domain = args[i + 1];
                                       else if (args[i] == "--state")
                                           session.state = static_cast<uint32_t>(std::stoul(args[i + 1]));
                                       else
                                           throw std::invalid_argument("unknown option " + args[i]);
                                   }
                                   // Stored only after all options have been read, so a command
                                   // that throws on the way leaves the table unchanged.
                                   SessionTable::set(session);
                                   return 0;
                               }
                               if (sub == "del" && args.size() == 2) {
                                   if (SessionTable::remove(static_cast<uint32_t>(std::stoul(args[1]))))
                                       return 0;
                                   std::cerr << "kyvsim session del: no session " << args[1] << "\n";
                                   return 1;
                               }
                               if (sub == "domain" && args.size() <= 2) {
                                   // With a name the primary domain is set and nothing is printed;
                                   // without one the current name is shown.
                                   if (args.size() == 2)
                                       SessionTable::setPrimaryDomainDns(args[1]);
                                   else
                                       std::cout << SessionTable::primaryDomainDns() << "\n";
                                   return 0;
                               }
                           } catch (const std::exception& error) {
                               std::cerr << "kyvsim session: " << error.what() << "\n";
                               return 2;
                           }
                           std::cerr << "kyvsim session: add|del|list|domain\n";
                           return 2;
                       });

} // namespace
