#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kyv::platform {

// Where the simulated machine's network lives once the root has a gateway
// (`kyvsim gateway start`): a named Linux network namespace holding the
// machine's LAN link, and a folder of the root that stands for the
// machine's /var/run/wireguard, where wireguard-go and wg keep their control
// sockets. The product's processes run there, so their loopback sockets,
// tunnel devices and pings are the machine's and no other root's.
class MachineNamespace {
public:
    struct Place {
        std::string netns; // a name under /run/netns
        std::string wireguardFolder; // a host folder, mounted over /var/run/wireguard
    };

    // The root's file that names the gateway and the machine's namespace.
    static std::filesystem::path file();

    // The root's machine namespace; none when the root has no gateway.
    // Throws std::runtime_error when the file names a namespace but cannot
    // be read whole.
    static std::optional<Place> ofRoot();

    // Moves the calling thread, and the threads and processes it starts from
    // then on, into the root's machine namespace, with a mount namespace of
    // its own in which the root's folder covers /var/run/wireguard. True and
    // nothing done when the root has none; false, with why in *problem, when
    // the namespace it names is gone or cannot be entered.
    static bool enter(std::string* problem = nullptr);
    // The same for a place given.
    static bool enter(const Place& place, std::string* problem = nullptr);

    // Runs body on a thread of its own inside the place (the root's machine
    // namespace when none is given, or the caller's own when the root has
    // none), so that the caller stays where it is; false without running body
    // when the place cannot be entered.
    static bool run(const std::function<void()>& body, std::string* problem = nullptr);
    static bool run(const Place& place, const std::function<void()>& body, std::string* problem = nullptr);
};

} // namespace kyv::platform
