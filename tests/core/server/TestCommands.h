/*
 * Helpers for tests that talk to a server over loopback. The address builder serves both
 * connecting clients and the listener below, which asks for port 0 and reads back the port it was
 * given.
 */
#pragma once

#include "support/ShellOutput.h"
#include "platform/sockets/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <utility>

// What a shell command writes to its standard output.
inline std::string commandOutput(const std::string& command)
{
    return shellOutput(command);
}

inline sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
    return address;
}

// A listener on a free loopback port: its descriptor and port.
inline std::pair<int, int> loopbackListener()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick any free port, so getsockname has to run after bind to learn
    // which.
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    // A port of -1 tells the caller that bind or listen failed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
        return {fd, -1};
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return {fd, ntohs(address.sin_port)};
}
