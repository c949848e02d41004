#pragma once

#include "core/server/LogThrottle.h"

#include <functional>
#include <string>

// What the command socket knows of the client a block came from. The rights
// are looked up again for every block that holds a command to run: the
// processes holding the connection may change while it stays open (a fork
// keeps it, an exec changes the program, a descriptor can be handed on).
struct CommandSender {
    struct Rights {
        // Every holder is one of the product's programs or runs as an
        // administrator (LocalSystem among them).
        bool trusted = false;
        // Every holder runs as LocalSystem or an administrator.
        bool privileged = false;
        // For the log: the holder that fell short, as "process PID (IMAGE) running as ACCOUNT".
        std::string who;
    };
    // Looks the rights up; none: no rights at all.
    std::function<Rights()> rights;
    // The client's own throttle for lines it could repeat at will; none: every line is written.
    LogThrottle* throttle = nullptr;
};
