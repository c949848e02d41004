#include "KyvsimVerb.h"

#include "platform/host/HostState.h"
#include "platform/sim/SimInstall.h"
#include "platform/host/SimRoot.h"
#include "platform/host/WinPath.h"

#include <iostream>

namespace {
using namespace kyv::platform;

KyvsimVerb initVerb("init", "", [](const std::vector<std::string>&) {
    SimInstall::init();
    std::cout << SimRoot::path().string() << "\n";
    return 0;
});

KyvsimVerb pathVerb("path", "WINPATH | --windows HOSTPATH", [](const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "--windows") {
        std::cout << WinPath::toWindows(args[1]) << "\n";
        return 0;
    }
    if (args.size() != 1) {
        std::cerr << "usage: kyvsim path WINPATH | --windows HOSTPATH\n";
        return 2;
    }
    std::cout << WinPath::toHost(args[0]).string() << "\n";
    return 0;
});

KyvsimVerb dumpVerb("dump", "", [](const std::vector<std::string>&) {
    std::cout << HostState::instance().dumpJson() << "\n";
    return 0;
});

} // namespace
