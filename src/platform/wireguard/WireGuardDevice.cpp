#include "platform/wireguard/WireGuardDevice.h"

#include "platform/processes/ProcessLauncher.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <queue>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kyv::platform {
namespace {

constexpr const char* kSocketFolder = "/var/run/wireguard/";
// wireguard-go says this once its control socket accepts connections.
constexpr const char* kListening = "UAPI listener started";

// What the child needs, all made before the fork: after it only system calls.
struct SpawnRequest {
    std::string program;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int output = -1;
    // The caller's thread's namespaces: a device is made where its creator is.
    int netns = -1;
    int mntns = -1;
    std::promise<pid_t> started;
};

[[noreturn]] void runChild(SpawnRequest& request, pid_t parent)
{
    // Tied to the spawning thread, which lives as long as the process: the
    // device ends with its creator, however that ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
        ::_exit(127);
    struct stat given {
    }, own{};
    if (::fstat(request.netns, &given) == 0 && ::stat("/proc/self/ns/net", &own) == 0 &&
        (given.st_ino != own.st_ino || given.st_dev != own.st_dev) && ::setns(request.netns, CLONE_NEWNET) != 0)
        ::_exit(127);
    if (::fstat(request.mntns, &given) == 0 && ::stat("/proc/self/ns/mnt", &own) == 0 &&
        (given.st_ino != own.st_ino || given.st_dev != own.st_dev) && ::setns(request.mntns, CLONE_NEWNS) != 0)
        ::_exit(127);
    if (::dup2(request.output, 1) < 0 || ::dup2(request.output, 2) < 0)
        ::_exit(127);
    ::execve(request.program.c_str(), request.argv.data(), request.envp.data());
    ::_exit(127);
}

// A death signal fires when the thread that forked the child ends, not the
// process: the callers' threads come and go (a connect's worker, a thread
// sent into a namespace), so every device is forked from this one thread,
// which lives until the process ends.
class Spawner {
public:
    static Spawner& instance()
    {
        static Spawner* spawner = new Spawner;
        return *spawner;
    }

    pid_t spawn(SpawnRequest& request)
    {
        auto result = request.started.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_queue.push(&request);
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    Spawner()
    {
        std::thread([this] {
            leaveCallersNamespaces();
            serve();
        }).detach();
    }

    // The thread is made by whichever caller came first, maybe one sent into
    // a namespace of a test's own: back in the process's own namespaces, it
    // keeps none of them alive. Each child moves to its caller's itself.
    static void leaveCallersNamespaces()
    {
        struct stat mine {
        }, process{};
        int net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (net >= 0 && ::stat("/proc/thread-self/ns/net", &mine) == 0 && ::fstat(net, &process) == 0 &&
            mine.st_ino != process.st_ino) {
            ::setns(net, CLONE_NEWNET);
        }
        if (net >= 0)
            ::close(net);
        int mnt = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (mnt >= 0 && ::stat("/proc/thread-self/ns/mnt", &mine) == 0 && ::fstat(mnt, &process) == 0 &&
            mine.st_ino != process.st_ino && ::unshare(CLONE_FS) == 0) {
            ::setns(mnt, CLONE_NEWNS);
        }
        if (mnt >= 0)
            ::close(mnt);
    }

    void serve()
    {
        for (;;) {
            SpawnRequest* request = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_queue.empty(); });
                request = m_queue.front();
                m_queue.pop();
            }
            const pid_t parent = ::getpid();
            const pid_t pid = ::fork();
            if (pid == 0)
                runChild(*request, parent);
            request->started.set_value(pid);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::queue<SpawnRequest*> m_queue;
};

// The program's path on the PATH, as posix_spawnp would find it.
std::string onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = folders.substr(start, end - start);
        candidate = (candidate.empty() ? "." : candidate) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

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
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LOG_LEVEL=", 10) != 0)
            env.emplace_back(*e);
    }
    env.emplace_back("LOG_LEVEL=verbose");
    std::string program = "wireguard-go", foreground = "-f", device = name;
    SpawnRequest request;
    request.program = onPath(program);
    if (request.program.empty()) {
        ::close(pipes[0]);
        ::close(pipes[1]);
        return "wireguard-go could not be started: " + std::string(std::strerror(ENOENT));
    }
    for (auto& e : env)
        request.envp.push_back(e.data());
    request.envp.push_back(nullptr);
    request.argv = {program.data(), foreground.data(), device.data(), nullptr};
    request.output = pipes[1];
    request.netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    request.mntns = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    const int spawnError = errno;
    m_pid = request.netns < 0 || request.mntns < 0 ? -1 : Spawner::instance().spawn(request);
    for (int fd : {request.netns, request.mntns, pipes[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
    if (m_pid < 0) {
        ::close(pipes[0]);
        m_pid = -1;
        return std::string("wireguard-go could not be started: ") +
            std::strerror(request.netns < 0 || request.mntns < 0 ? spawnError : EAGAIN);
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

bool WireGuardDevice::end(pid_t pid, const std::string& start)
{
    if (pid <= 0 || !ProcessLauncher::isRunning(static_cast<uint32_t>(pid), start))
        return true;
    Process process = Process::open(static_cast<uint32_t>(pid));
    if (!process.valid() || ProcessLauncher::startTime(static_cast<uint32_t>(pid)) != start)
        return true;
    // wireguard-go removes its interface and socket when told to end.
    ::kill(pid, SIGTERM);
    if (process.wait(5000) == Process::kWaitObject0)
        return true;
    ::kill(pid, SIGKILL);
    return process.wait(5000) == Process::kWaitObject0;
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
