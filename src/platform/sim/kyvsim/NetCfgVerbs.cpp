/*
 * Lets a script play another network-configuration client: it can hold the write lock, ask who
 * holds it, or change the setting that records whether TCP/IPv6 is installed. Holding is a
 * handshake over the standard streams, with "held" printed once the lock is taken and the end of
 * input as the signal to let go. The setting is written straight to the state tables in a
 * transaction, without taking that lock.
 */
#include "KyvsimVerb.h"

#include "platform/net/NetCfg.h"
#include "platform/net/NetState.h"
#include "platform/system/Com.h"

#include <unistd.h>

#include <iostream>

namespace {
using namespace kyv::platform;

int usage()
{
    std::cerr << "usage: kyvsim netcfg hold HOLDER | netcfg holder | netcfg tcpip6 0|1\n";
    return 2;
}

// Takes the machine's write lock as another network-configuration client
// would, says "held" and keeps it until its standard input ends.
int hold(const std::string& holder)
{
    Com::initialize(Com::Apartment::SingleThreaded);
    std::unique_ptr<NetCfg> netCfg;
    if (NetCfg::create(netCfg) != NetCfg::kOk)
        return 1;
    std::string other;
    // A refused attempt fills other with the present holder's name for the message.
    if (netCfg->AcquireWriteLock(0, holder, &other) != NetCfg::kOk) {
        std::cerr << "kyvsim: the write lock is held by " << other << "\n";
        return 1;
    }
    // endl flushes, so a process waiting on a pipe sees the word at once.
    std::cout << "held" << std::endl;
    char buffer[256];
    // What is read is thrown away; only end of input or a read error ends the wait.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    netCfg->ReleaseWriteLock();
    return 0;
}

KyvsimVerb netcfgVerb("netcfg", "hold HOLDER | holder | tcpip6 0|1", [](const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "hold")
        return hold(args[1]);
    if (args.size() == 1 && args[0] == "holder") {
        std::cout << NetCfg::lockHolder() << "\n";
        return 0;
    }
    if (args.size() == 2 && args[0] == "tcpip6" && (args[1] == "0" || args[1] == "1")) {
        HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) { NetState::setSetting(tx, NetCfg::kTcpip6InstalledSetting, args[1]); });
        return 0;
    }
    return usage();
});

} // namespace
