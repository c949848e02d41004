#include "platform/services/ServiceDispatcher.h"

#include "platform/services/ServiceChannel.h"
#include "platform/services/ServiceRecords.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace kyv::platform {

namespace {

struct Marks {
    std::string name;
    std::string token;
    std::vector<std::string> args;
};

// Read once and removed from the environment, so that programs this service
// starts are not taken for services themselves.
const Marks& marks()
{
    static const Marks read = [] {
        Marks m;
        const char* name = std::getenv(ServiceRecords::kServiceEnv);
        const char* token = std::getenv(ServiceRecords::kTokenEnv);
        const char* args = std::getenv(ServiceRecords::kArgsEnv);
        if (name && token) {
            m.name = name;
            m.token = token;
            std::istringstream in(args ? args : "");
            for (std::string line; std::getline(in, line);)
                m.args.push_back(line);
        }
        unsetenv(ServiceRecords::kServiceEnv);
        unsetenv(ServiceRecords::kTokenEnv);
        unsetenv(ServiceRecords::kArgsEnv);
        return m;
    }();
    return read;
}

// Taken at program start, before the program can start anything itself.
[[maybe_unused]] const Marks& g_startMarks = marks();

struct Running {
    std::mutex mutex;
    std::string name;
    std::string token;
    ServiceDispatcher::Handler handler;
    std::atomic<bool> stopped{false};
    // The stopped report wakes the dispatcher's wait through this pipe (held
    // under the mutex), so that the wait needs no time-out of its own.
    int wakeRead = -1;
    int wakeWrite = -1;
};

Running& running()
{
    static Running state;
    return state;
}

bool sameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// One control request: "<token> <control> <event type>\n", answered with the
// handler's result. A sender without the start's token is not answered.
void serveControl(int fd)
{
    auto request = ServiceChannel::readLine(fd, std::chrono::seconds(5), 256);
    if (!request)
        return;
    std::istringstream in(*request);
    std::string token;
    uint32_t control = 0;
    uint32_t eventType = 0;
    if (!(in >> token >> control >> eventType))
        return;
    auto& state = running();
    ServiceDispatcher::Handler handler;
    {
        std::lock_guard lock(state.mutex);
        if (!sameText(token, state.token))
            return;
        handler = state.handler;
    }
    uint32_t result = handler ? handler(control, eventType, nullptr)
                              : Win32Error::kServiceCannotAcceptControl;
    ServiceChannel::sendLine(fd, std::to_string(result));
}

} // namespace

bool ServiceDispatcher::startedByServiceManager()
{
    const auto& m = marks();
    return !m.name.empty() && ServiceRecords::tokenMatches(m.name, m.token);
}

uint32_t ServiceDispatcher::run(std::string_view serviceName, const ServiceMain& main)
{
    const auto& m = marks();
    if (m.name.empty() || !ServiceRecords::tokenMatches(m.name, m.token))
        return Win32Error::kFailedServiceControllerConnect;
    // As on Windows, the name in the dispatch table counts only for services
    // that share a process; an own-process service is the one it was started as.
    std::optional<ServiceRecords::Record> record;
    HostState::of(ServiceRecords::kTables).read([&](HostState::Tx& tx) { record = ServiceRecords::load(tx, m.name); });
    if (!record || (record->config.serviceType == ServiceControlManager::kShareProcess &&
                    ServiceRecords::key(m.name) != ServiceRecords::key(serviceName)))
        return Win32Error::kFailedServiceControllerConnect;
    uint16_t port = 0;
    int listener = ServiceChannel::listen(port);
    if (listener < 0)
        return Win32Error::kFailedServiceControllerConnect;
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(listener);
        return Win32Error::kFailedServiceControllerConnect;
    }
    auto& state = running();
    {
        std::lock_guard lock(state.mutex);
        state.name = m.name;
        state.token = m.token;
        state.stopped = false;
        state.wakeRead = wake[0];
        state.wakeWrite = wake[1];
    }
    const auto closeWake = [&state] {
        std::lock_guard lock(state.mutex);
        close(state.wakeRead);
        close(state.wakeWrite);
        state.wakeRead = state.wakeWrite = -1;
    };
    if (!ServiceRecords::publishPort(m.name, m.token, port, static_cast<uint32_t>(getpid()))) {
        close(listener);
        closeWake();
        return Win32Error::kFailedServiceControllerConnect;
    }
    std::vector<std::string> args{m.name};
    args.insert(args.end(), m.args.begin(), m.args.end());
    std::thread serviceThread([&main, args] { main(args); });

    // A removed root is a machine that is gone: its services go with it
    // rather than run on with nobody to stop them. The host state's file
    // going (or its folder or the root moving away) wakes the wait; without
    // the notification the file is looked for once a second. A file made
    // again at its place is another machine's.
    const auto machine = HostState::instance().file();
    struct stat started { };
    const auto gone = [&machine, &started] {
        struct stat now { };
        return ::stat(machine.c_str(), &now) != 0 || now.st_ino != started.st_ino || now.st_dev != started.st_dev;
    };
    if (::stat(machine.c_str(), &started) != 0)
        _exit(1);
    const int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const bool watched = changes >= 0 &&
        inotify_add_watch(changes, machine.parent_path().c_str(),
                          IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) >= 0 &&
        inotify_add_watch(changes, machine.parent_path().parent_path().c_str(),
                          IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
    while (!state.stopped) {
        if (gone())
            _exit(1);
        pollfd waiters[3] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}, {watched ? changes : -1, POLLIN, 0}};
        if (poll(waiters, 3, watched ? -1 : 1000) <= 0)
            continue;
        if (waiters[2].revents & POLLIN) {
            char events[4096];
            while (read(changes, events, sizeof events) > 0) {
            }
        }
        if (!(waiters[0].revents & POLLIN))
            continue;
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        serveControl(connection);
        close(connection);
    }
    close(listener);
    if (changes >= 0)
        close(changes);
    serviceThread.join();
    closeWake();
    std::lock_guard lock(state.mutex);
    state.handler = nullptr;
    state.token.clear();
    state.name.clear();
    return Win32Error::kSuccess;
}

uint32_t ServiceDispatcher::registerHandler(std::string_view, Handler handler, StatusHandle& out)
{
    out = StatusHandle{};
    auto& state = running();
    std::lock_guard lock(state.mutex);
    if (state.name.empty())
        return kServiceNotInExe;
    state.handler = std::move(handler);
    out.name = state.name;
    out.token = state.token;
    return Win32Error::kSuccess;
}

uint32_t ServiceDispatcher::setStatus(const StatusHandle& handle, const ServiceControlManager::Status& status)
{
    if (!handle)
        return Win32Error::kInvalidHandle;
    if (!ServiceRecords::reportStatus(handle.name, handle.token, status))
        return Win32Error::kInvalidHandle;
    if (status.currentState == ServiceControlManager::kStopped) {
        auto& state = running();
        state.stopped = true;
        std::lock_guard lock(state.mutex);
        // A full pipe already holds a wake-up: a failed write loses nothing.
        if (state.wakeWrite >= 0) {
            [[maybe_unused]] const ssize_t written = write(state.wakeWrite, "s", 1);
        }
    }
    return Win32Error::kSuccess;
}

} // namespace kyv::platform
