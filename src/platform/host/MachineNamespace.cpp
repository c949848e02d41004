/*
 * Places a thread in the simulated machine's network namespace, with the root's WireGuard folder
 * mounted at the usual path. ofRoot reads the place from the gateway file, enter moves the calling
 * thread there, and run does the same on a temporary thread so that the caller stays put. Failures
 * to enter come back as false with a reason, while exceptions from the body reach the caller of
 * run.
 */
#include "platform/host/MachineNamespace.h"

#include "platform/host/SimRoot.h"

#include <json-c/json.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kyv::platform {
namespace {

constexpr const char* kNetnsFolder = "/run/netns/";
constexpr const char* kWireGuardRun = "/var/run/wireguard";

bool fail(std::string* problem, const std::string& why)
{
    if (problem)
        *problem = why;
    return false;
}

// A missing member and one that is not a string both give an empty string, which ofRoot treats as
// absent.
std::string member(json_object* object, const char* name)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, json_type_string))
        return {};
    return json_object_get_string(value);
}

} // namespace

std::filesystem::path MachineNamespace::file()
{
    return SimRoot::hostDir() / "gateway.json";
}

std::optional<MachineNamespace::Place> MachineNamespace::ofRoot()
{
    std::error_code ec;
    if (!std::filesystem::exists(file(), ec))
        return std::nullopt;
    json_object* root = json_object_from_file(file().c_str());
    if (!root || !json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        throw std::runtime_error(file().string() + " is not a JSON object");
    }
    // Both strings are copied out before the JSON object that owns them is released.
    Place place{member(root, "machineNamespace"), member(root, "machineWireguardFolder")};
    json_object_put(root);
    if (place.netns.empty())
        return std::nullopt;
    if (place.wireguardFolder.empty())
        throw std::runtime_error(file().string() + " names the machine namespace but not its \"machineWireguardFolder\"");
    return place;
}

bool MachineNamespace::enter(std::string* problem)
{
    std::optional<Place> place;
    try {
        place = ofRoot();
    } catch (const std::exception& e) {
        return fail(problem, e.what());
    }
    return !place || enter(*place, problem);
}

bool MachineNamespace::enter(const Place& place, std::string* problem)
{
    // The name becomes one path component under /run/netns, so "a/b" and ".." are refused.
    if (place.netns.empty() || place.netns.find('/') != std::string::npos || place.netns[0] == '.')
        return fail(problem, "\"" + place.netns + "\" is not a network namespace name");
    const std::string path = kNetnsFolder + place.netns;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(problem, "the machine's network namespace " + place.netns + " is gone (" + std::strerror(errno) + "); `kyvsim gateway stop` clears the root's gateway");
    }
    const int joined = ::setns(fd, CLONE_NEWNET);
    // Saved at once, because close may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    if (joined != 0)
        return fail(problem, "cannot enter the network namespace " + place.netns + ": " + std::strerror(error));
    // The mount namespace is the thread's own (unsharing it unshares the
    // thread's file-system context too), and slave, so nothing mounted here
    // reaches the machine while its mounts still reach here.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return fail(problem, std::string("cannot make a mount namespace: ") + std::strerror(errno));
    if (::mkdir(kWireGuardRun, 0700) != 0 && errno != EEXIST)
        return fail(problem, std::string("cannot make ") + kWireGuardRun + ": " + std::strerror(errno));
    // This bind mount must follow the unshare and the change to slave propagation; otherwise it
    // would cover the folder for the rest of the machine.
    if (::mount(place.wireguardFolder.c_str(), kWireGuardRun, nullptr, MS_BIND, nullptr) != 0) {
        return fail(problem, "cannot mount " + place.wireguardFolder + " over " + kWireGuardRun + ": " + std::strerror(errno));
    }
    return true;
}

bool MachineNamespace::run(const std::function<void()>& body, std::string* problem)
{
    std::optional<Place> place;
    try {
        place = ofRoot();
    } catch (const std::exception& e) {
        return fail(problem, e.what());
    }
    if (!place) {
        // With no place to enter, the body runs directly on the caller's thread.
        body();
        return true;
    }
    return run(*place, body, problem);
}

bool MachineNamespace::run(const Place& place, const std::function<void()>& body, std::string* problem)
{
    bool entered = false;
    std::exception_ptr thrown;
    // setns and unshare act on the calling thread alone, so their effect ends with this one and
    // nothing has to be undone.
    std::thread thread([&] {
        entered = enter(place, problem);
        if (!entered)
            return;
        try {
            body();
        } catch (...) {
            // An exception leaving a thread function would terminate the process, so it is kept
            // and rethrown on the caller's thread.
            thrown = std::current_exception();
        }
    });
    // The thread writes entered, thrown and *problem through references, so they may be read only
    // after the join.
    thread.join();
    if (thrown)
        std::rethrow_exception(thrown);
    return entered;
}

} // namespace kyv::platform
