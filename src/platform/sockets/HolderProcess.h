#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// A process that may hold a connection's far end, as its folder of /proc
// shows it. While few are followed, the folder and its status file stay
// open: they keep naming that one process after its id has passed to
// another (their reads fail then), and a later look opens nothing. Past
// that many the paths are read each time and the start time tells the
// process from a later one under its id.
class HolderProcess {
public:
    // Follows the process with that id; none when it does not run.
    static std::shared_ptr<const HolderProcess> open(int pid);
    ~HolderProcess();
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    int pid() const { return m_pid; }
    // Whether it holds the file whose link text is wanted ("socket:[N]")
    // under that descriptor number.
    bool holdsAt(int fd, const std::string& wanted) const;
    // A descriptor number under which it holds that file, newest first; -1
    // when it holds none (or has ended).
    int descriptorOf(const std::string& wanted) const;
    // The processes it started that still run, from each of its threads.
    std::vector<int> children() const;
    // Whether its real and effective user are root; none once it has ended.
    std::optional<bool> root() const;
    // The program it runs; empty when that cannot be read.
    std::string exe() const;
    // The kernel's start time of it; empty once it has ended.
    std::string start() const;

    // The same for whatever process has that id now, without following it.
    static bool pidHoldsAt(int pid, int fd, const std::string& wanted);
    static int descriptorOfPid(int pid, const std::string& wanted);

private:
    HolderProcess(int pid, int folder, int status, std::string start);
    // Where a name under its folder is read from: the open folder, or the path.
    int base() const;
    std::string path(const std::string& name) const;

    int m_pid;
    int m_folder;
    int m_status;
    // Only without the open folder: the start time it had when first seen.
    std::string m_start;
};

} // namespace kyv::platform
