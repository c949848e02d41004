#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

// The processes of the calling thread's network namespace whose command line
// (its words joined by blanks) holds the text: other programs of the machine,
// other tests' among them, may run the same command in namespaces of theirs.
inline std::vector<int> processesHereRunning(const std::string& text)
{
    std::vector<int> found;
    std::error_code error;
    const auto here = std::filesystem::read_symlink("/proc/thread-self/ns/net", error);
    if (error)
        return found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code gone;
        if (std::filesystem::read_symlink(entry.path() / "ns" / "net", gone) != here || gone)
            continue;
        std::ifstream file(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    return found;
}

// Whether the program is on the PATH.
inline bool haveProgram(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}
