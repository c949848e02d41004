#include "KyvsimVerb.h"

#include "platform/ras/Ras.h"

#include <iostream>
#include <vector>

namespace {
using namespace kyv::platform;

int usage()
{
    std::cerr << "usage: kyvsim ras devices [add TYPE NAME] | ras connections [add ENTRY ADDRESS] | ras drop HANDLE\n";
    return 2;
}

int devices(const std::vector<std::string>& args)
{
    if (args.size() == 4 && args[1] == "add") {
        Ras::addDevice(RasDevice{args[2], args[3]});
        return 0;
    }
    if (args.size() != 1)
        return usage();
    for (const auto& device : Ras::devices())
        std::cout << device.type << "\t" << device.name << "\n";
    return 0;
}

int connections(const std::vector<std::string>& args)
{
    if (args.size() == 4 && args[1] == "add") {
        std::cout << Ras::addConnection(args[2], args[3]) << "\n";
        return 0;
    }
    if (args.size() != 1)
        return usage();
    for (const auto& connection : Ras::connections())
        std::cout << connection.handle << "\t" << connection.entryName << "\t" << connection.deviceName << "\n";
    return 0;
}

KyvsimVerb rasVerb("ras", "devices [add TYPE NAME] | connections [add ENTRY ADDRESS] | drop HANDLE",
                   [](const std::vector<std::string>& args) {
                       if (args.empty())
                           return usage();
                       if (args[0] == "devices")
                           return devices(args);
                       if (args[0] == "connections")
                           return connections(args);
                       if (args[0] == "drop" && args.size() == 2) {
                           try {
                               if (Ras::drop(std::stoull(args[1])))
                                   return 0;
                           } catch (const std::exception&) {
                               return usage();
                           }
                           std::cerr << "kyvsim: no connection " << args[1] << "\n";
                           return 1;
                       }
                       return usage();
                   });

} // namespace
