#include "consolevelto/ConsoleVeltoApp.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/sockets/LoopbackSocket.h"

#include <cstdio>
#include <string>

using kyv::platform::LoopbackSocket;
using kyv::platform::ProcessLauncher;

int main(int argc, char** argv)
{
    std::string status;
    if (LoopbackSocket::startup(status) != 0) {
        std::fprintf(stderr, "Cannot init winsock lib\n");
        ProcessLauncher::exitProcess(2);
    }
    QCoreApplication::setOrganizationName("KYV");
    QCoreApplication::setApplicationName("KYV Connect");
    ConsoleVeltoApp app(argc, argv);
    // The exit code leaves whole through the platform layer: -1 and codes
    // above 255 reach the caller as they are. A command line that cannot be
    // used ends with 2, as with every program of the product.
    if (app.showedUsage())
        ProcessLauncher::exitProcess(2);
    if (app.isDone())
        ProcessLauncher::exitProcess(static_cast<uint32_t>(app.exitCode()));
    ProcessLauncher::exitProcess(static_cast<uint32_t>(app.exec()));
}
