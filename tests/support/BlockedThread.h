#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// Where a thread of a process is blocked: waits until it sits in a poll or a
// sleep and gives that poll's timeout ("-1" for none, as poll and ppoll each
// say it) or "a sleep".
inline std::string pollTimeoutOf(pid_t process, pid_t thread)
{
    const std::string path = "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/syscall";
    for (;;) {
        std::ifstream in(path);
        std::string number, fds, count, timeout;
        if (!(in >> number))
            return "gone";
        in >> fds >> count >> timeout;
        if (number == std::to_string(SYS_poll))
            return timeout == "0xffffffff" || timeout == "0xffffffffffffffff" ? "-1" : "a timeout of " + timeout;
        if (number == std::to_string(SYS_ppoll))
            return timeout == "0x0" ? "-1" : "a timeout at " + timeout;
        if (number == std::to_string(SYS_nanosleep) || number == std::to_string(SYS_clock_nanosleep))
            return "a sleep";
        std::this_thread::yield();
    }
}

} // namespace testsupport
