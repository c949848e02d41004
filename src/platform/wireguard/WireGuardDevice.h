#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kyv::platform {

// A real WireGuard device of the calling thread's network namespace: a
// wireguard-go process in the foreground, configured over its UAPI socket
// in /var/run/wireguard (one per mount namespace, so tests that run side by
// side give themselves a private mount of that folder). Its output lines go
// to the line handler, from the device's own reader thread. The process
// ends with the program that started it, as the driver's adapter goes with
// the handle of its creator.
class WireGuardDevice {
public:
    using LineHandler = std::function<void(const std::string& line)>;

    ~WireGuardDevice();

    // Starts wireguard-go for the Linux interface name, logging everything
    // it does when verbose and only its errors otherwise, and waits until it
    // answers on its UAPI socket; empty on success, else why it could not
    // start.
    std::string start(const std::string& name, bool verbose, LineHandler lines);
    // Tells the process to end (it removes its interface as it does) and
    // returns at once; stop() then only waits.
    void requestStop();
    // Stops the process, which removes its interface, and waits for its end.
    void stop();
    // The wireguard-go process; -1 when none runs.
    pid_t pid() const { return m_pid; }

    // Ends a wireguard-go process that another program started (an orphan's,
    // whose creator is gone): true once no process of that id and start
    // time runs any more.
    static bool end(pid_t pid, const std::string& start);

    // One UAPI exchange ("set=1\n..." or "get=1\n"), blank line added; the
    // reply's lines, empty when the socket could not be reached.
    static std::string uapi(const std::string& name, const std::string& request);

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::thread m_reader;
    // The control socket's file while it may still be this device's.
    std::string m_socket;
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;
    bool m_stopRequested = false;
};

} // namespace kyv::platform
