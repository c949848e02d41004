#include "platform/wireguard/WireGuardDevice.h"

#include <csignal>
#include <fcntl.h>
#include <vector>
#include <cstring>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kyv::platform {
namespace {

constexpr const char* kSocketFolder = "/var/run/wireguard/";
// wireguard-go says this once its control socket accepts connections.
constexpr const char* kListening = "UAPI listener started";

} // namespace

WireGuardDevice::~WireGuardDevice()
{
    stop();
}

std::string WireGuardDevice::start(const std::string& name, LineHandler lines)
{
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return "/dev/net/tun is not available";
    int pipes[2];
    if (::pipe2(pipes, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LOG_LEVEL=", 10) != 0)
            env.emplace_back(*e);
    }
    env.emplace_back("LOG_LEVEL=verbose");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "wireguard-go", foreground = "-f", device = name;
    char* argv[] = {program.data(), foreground.data(), device.data(), nullptr};
    int spawned = posix_spawnp(&m_pid, "wireguard-go", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipes[1]);
    if (spawned != 0) {
        ::close(pipes[0]);
        m_pid = -1;
        return std::string("wireguard-go could not be started: ") + std::strerror(spawned);
    }
    m_output = pipes[0];
    m_reader = std::thread([this, lines = std::move(lines)] {
        std::string pending;
        char buffer[4096];
        for (ssize_t got; (got = ::read(m_output, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                std::string line = pending.substr(0, end);
                if (line.find(kListening) != std::string::npos) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_listening = true;
                    m_changed.notify_all();
                }
                if (lines)
                    lines(line);
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_listening || m_ended; });
    if (!m_listening) {
        lock.unlock();
        stop();
        return "wireguard-go ended before its control socket listened";
    }
    return {};
}

void WireGuardDevice::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (m_reader.joinable())
        m_reader.join();
    if (m_output >= 0) {
        ::close(m_output);
        m_output = -1;
    }
}

std::string WireGuardDevice::uapi(const std::string& name, const std::string& request)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = kSocketFolder + name + ".sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string message = request + "\n";
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
            char buffer[4096];
            // The reply ends with a blank line.
            while (reply.find("\n\n") == std::string::npos) {
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                reply.append(buffer, static_cast<size_t>(got));
            }
        }
    }
    ::close(fd);
    return reply;
}

} // namespace kyv::platform
