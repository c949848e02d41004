#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

// Runs body on a thread with a network and a mount namespace of its own and
// a private /run (wireguard-go keeps its sockets in /run/wireguard in every
// namespace); the threads and children it starts share them, and all of it
// goes with the thread, so nothing is made on the machine. Empty when they
// could be made, else why not.
inline std::string inPrivateNamespaces(const std::function<void()>& body)
{
    std::string problem;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            problem = std::string("cannot make namespaces: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("kyvwg", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/wireguard", 0700) != 0) {
            problem = std::string("cannot mount a private /run/wireguard: ") + std::strerror(errno);
            return;
        }
        body();
        ::umount2("/run", MNT_DETACH);
    });
    thread.join();
    return problem;
}

// Whether the program is on the PATH.
inline bool haveProgram(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}
