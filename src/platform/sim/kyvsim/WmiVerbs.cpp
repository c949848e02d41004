/*
 * Runs a WMI query, prints the recorded method calls, and arms or clears faults in both WmiQuery
 * and WmiMethodCall. A fault's step name is looked up in WmiMethodCall first and in WmiQuery after
 * it, so the two classes share one command form. A query sets up COM, a locator and a connection
 * in that order before it runs. A failed WMI step gives status 1, bad arguments 2.
 */
#include "KyvsimVerb.h"

#include "platform/system/Com.h"
#include "platform/wmi/WmiMethodCall.h"
#include "platform/wmi/WmiQuery.h"

#include <iostream>
#include <vector>

namespace {
using namespace kyv::platform;

int usage()
{
    std::cerr << "usage: kyvsim wmi query NAMESPACE WQL | wmi fault locator|connect|query|blanket|getobject|getmethod|"
                 "spawn|put|exec|get HRESULT | wmi fault clear | wmi calls\n";
    return 2;
}

// Prints each row as its properties, tab-separated, in name order.
int query(const std::string& wmiNamespace, const std::string& wql)
{
    Com::initialize(Com::Apartment::Multithreaded);
    // Each later step runs only while the status is still kOk, so the code printed below belongs
    // to the first step that failed.
    int32_t status = WmiQuery::createLocator();
    if (status == WmiQuery::kOk)
        status = WmiQuery::connect(wmiNamespace);
    std::vector<WmiQuery::Row> rows;
    if (status == WmiQuery::kOk)
        status = WmiQuery::query(wmiNamespace, wql, rows);
    if (status != WmiQuery::kOk) {
        // Shows the status as its unsigned bits: -2147217405 prints as 0x80041003.
        std::cerr << "kyvsim: wmi answered 0x" << std::hex << static_cast<uint32_t>(status) << "\n";
        return 1;
    }
    for (const auto& row : rows) {
        std::string line;
        // The line is empty only before the first property, so tabs fall between properties and
        // not in front of them.
        for (const auto& [name, value] : row)
            line += (line.empty() ? "" : "\t") + name + "=" + value.value_or("(null)");
        std::cout << line << "\n";
    }
    return 0;
}

// Each executed method call: its class and method, then its arguments one a line.
int calls()
{
    for (const auto& call : WmiMethodCall::calls()) {
        std::cout << call.wmiNamespace << ":" << call.className << "." << call.method << "\n";
        for (const auto& argument : call.arguments)
            std::cout << "  " << argument << "\n";
    }
    return 0;
}

KyvsimVerb wmiVerb("wmi",
                   "query NAMESPACE WQL | fault locator|connect|query|blanket|getobject|getmethod|spawn|put|exec|get "
                   "HRESULT | fault clear | calls",
                   [](const std::vector<std::string>& args) {
                       if (args.size() == 3 && args[0] == "query")
                           return query(args[1], args[2]);
                       if (args.size() == 1 && args[0] == "calls")
                           return calls();
                       // The two classes are armed separately, so clearing has to reach both.
                       if (args.size() == 2 && args[0] == "fault" && args[1] == "clear") {
                           WmiQuery::clearFaults();
                           WmiMethodCall::clearFaults();
                           return 0;
                       }
                       if (args.size() == 3 && args[0] == "fault" && WmiMethodCall::stepNamed(args[1])) {
                           try {
                               // A code with the top bit set, such as 0x80041003, is above the
                               // int32_t range, so the text is read as unsigned and then cast.
                               // Text that is no number throws and gets the usage.
                               WmiMethodCall::setFault(*WmiMethodCall::stepNamed(args[1]),
                                                       static_cast<int32_t>(std::stoul(args[2], nullptr, 0)));
                           } catch (const std::exception&) {
                               return usage();
                           }
                           return 0;
                       }
                       // Reached when WmiMethodCall has no step of that name; a name unknown to
                       // WmiQuery too ends in the usage text.
                       if (args.size() == 3 && args[0] == "fault") {
                           auto step = WmiQuery::stepNamed(args[1]);
                           if (!step)
                               return usage();
                           try {
                               WmiQuery::setFault(*step, static_cast<int32_t>(std::stoul(args[2], nullptr, 0)));
                           } catch (const std::exception&) {
                               return usage();
                           }
                           return 0;
                       }
                       return usage();
                   });

} // namespace
