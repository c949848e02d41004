/*
 * Drives the simulated RAS state from the command line: devices, connections, a dial script,
 * hang-up behaviour and traffic statistics. The handler passes the whole argument list to a helper
 * for the first three and deals with the rest itself, where number parsing may throw. Malformed
 * input gives usage and 2, and a well-formed drop that finds no connection gives 1.
 */
#include "KyvsimVerb.h"

#include "platform/ras/Ras.h"

#include <iostream>
#include <vector>

namespace {
using namespace kyv::platform;

constexpr const char* kUsage =
    "devices [add TYPE NAME] | connections [add ENTRY ADDRESS] | drop HANDLE | script STEPS [ADDRESS] | "
    "hangup MS|never|keep|returns | stats RECEIVED SENT";

int usage()
{
    std::cerr << "usage: kyvsim ras " << kUsage << "\n";
    return 2;
}

int devices(const std::vector<std::string>& args)
{
    // args[0] is still the word "devices" here, so the plain listing has size 1 and "devices add
    // TYPE NAME" has size 4.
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
        // Prints what addConnection returns, so that a caller can pass it on, for instance to
        // drop.
        std::cout << Ras::addConnection(args[2], args[3]) << "\n";
        return 0;
    }
    if (args.size() != 1)
        return usage();
    for (const auto& connection : Ras::connections())
        std::cout << connection.handle << "\t" << connection.entryName << "\t" << connection.deviceName << "\n";
    return 0;
}

int script(const std::vector<std::string>& args)
{
    if (args.size() != 2 && args.size() != 3)
        return usage();
    // The steps are parsed before anything is stored, so text that parseScript rejects leaves the
    // current script in place.
    auto steps = Ras::parseScript(args[1]);
    if (!steps)
        return usage();
    Ras::setScript(*steps, args.size() == 3 ? args[2] : "");
    return 0;
}

KyvsimVerb rasVerb("ras", kUsage, [](const std::vector<std::string>& args) {
    if (args.empty())
        return usage();
    if (args[0] == "devices")
        return devices(args);
    if (args[0] == "connections")
        return connections(args);
    if (args[0] == "script")
        return script(args);
    try {
        if (args[0] == "hangup" && args.size() == 2) {
            Ras::setHangUpKeepsConnection(args[1] == "keep");
            // "keep" only sets the flag and leaves the delay alone. The other words clear the flag
            // and choose a delay: never gives -1, returns gives 0, and "250" gives 250.
            if (args[1] != "keep")
                Ras::setHangUpDelay(args[1] == "never" ? -1 : args[1] == "returns" ? 0
                                                                                   : std::stoll(args[1]));
            return 0;
        }
        if (args[0] == "stats" && args.size() == 3) {
            Ras::setStatistics(Ras::Statistics{std::stoull(args[1]), std::stoull(args[2])});
            return 0;
        }
    } catch (const std::exception&) {
        return usage();
    }
    if (args[0] == "drop" && args.size() == 2) {
        try {
            // A false result leaves the try block and reports the unknown handle with 1, while a
            // HANDLE that is not a number throws and gives usage.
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
