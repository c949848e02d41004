#include "platform/sockets/HolderProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kyv::platform {

namespace {

// Processes followed through open folders at once; each keeps two
// descriptors. A connection held by thousands of processes must not use up
// the core's descriptors.
constexpr int kMaxOpenFolders = 64;
std::atomic<int> openFolders{0};

int openFile(int base, const std::string& name, int flags)
{
    for (;;) {
        const int file = ::openat(base, name.c_str(), flags | O_CLOEXEC);
        if (file >= 0 || errno != EINTR)
            return file;
    }
}

// A small file of /proc read whole, from its start (an open status file is
// read again this way) or from where the descriptor stands; its size, -1
// when it cannot be read.
ssize_t readSmall(int file, char* buffer, size_t size, bool fromStart)
{
    size_t filled = 0;
    while (filled + 1 < size) {
        const size_t wanted = size - 1 - filled;
        const ssize_t got = fromStart ? ::pread(file, buffer + filled, wanted, off_t(filled))
                                      : ::read(file, buffer + filled, wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && filled == 0)
            return -1;
        if (got <= 0)
            break;
        filled += size_t(got);
        // A file of /proc gives all it has at once when the buffer holds it.
        if (size_t(got) < wanted)
            break;
    }
    buffer[filled] = '\0';
    return ssize_t(filled);
}

ssize_t readSmallAt(int base, const std::string& name, char* buffer, size_t size)
{
    const int file = openFile(base, name, O_RDONLY);
    if (file < 0)
        return -1;
    const ssize_t got = readSmall(file, buffer, size, false);
    ::close(file);
    return got;
}

bool linkIs(int base, const std::string& name, const std::string& wanted)
{
    char link[64];
    const ssize_t size = ::readlinkat(base, name.c_str(), link, sizeof link);
    return size == ssize_t(wanted.size()) && wanted.compare(0, wanted.size(), link, size_t(size)) == 0;
}

// The numbered entries of a folder of /proc (descriptors, threads), read
// straight from the kernel: a directory stream would cost three calls more.
std::vector<int> numbersIn(int folder)
{
    std::vector<int> numbers;
    alignas(dirent64) char buffer[8192];
    for (;;) {
        const ssize_t size = ::getdents64(folder, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            break;
        for (ssize_t offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
                numbers.push_back(std::atoi(entry->d_name));
            offset += entry->d_reclen;
        }
    }
    return numbers;
}

// The newest descriptors are read first: a program's connection is mostly
// among the last it opened.
int descriptorIn(int base, const std::string& folder, const std::string& wanted)
{
    const int listing = openFile(base, folder, O_RDONLY | O_DIRECTORY);
    if (listing < 0)
        return -1;
    std::vector<int> numbers = numbersIn(listing);
    std::sort(numbers.begin(), numbers.end());
    int found = -1;
    for (auto number = numbers.rbegin(); number != numbers.rend() && found < 0; ++number) {
        if (linkIs(listing, std::to_string(*number), wanted))
            found = *number;
    }
    ::close(listing);
    return found;
}

// Field 22 of a stat line; empty when the line is not one.
std::string startOf(const char* text)
{
    const char* field = std::strrchr(text, ')');
    if (!field)
        return {};
    ++field;
    // Fields after the name start at the state (field 3).
    for (int index = 3; index < 22 && field; ++index)
        field = std::strchr(field + 1, ' ');
    if (!field)
        return {};
    const char* end = std::strchr(field + 1, ' ');
    return std::string(field + 1, end ? size_t(end - field - 1) : std::strlen(field + 1));
}

std::string readStart(int base, const std::string& name)
{
    char text[2048];
    if (readSmallAt(base, name, text, sizeof text) <= 0)
        return {};
    return startOf(text);
}

// Whether a status text names root as the real and the effective user.
std::optional<bool> rootIn(const char* text)
{
    const char* uid = std::strstr(text, "\nUid:");
    if (!uid)
        return std::nullopt;
    char* next = nullptr;
    const unsigned long real = std::strtoul(uid + 5, &next, 10);
    const unsigned long effective = std::strtoul(next, nullptr, 10);
    return real == 0 && effective == 0;
}

} // namespace

std::shared_ptr<const HolderProcess> HolderProcess::open(int pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    if (openFolders.fetch_add(1) < kMaxOpenFolders) {
        const int opened = openFile(AT_FDCWD, folder, O_PATH | O_DIRECTORY);
        const int status = opened < 0 ? -1 : openFile(opened, "status", O_RDONLY);
        if (status >= 0)
            return std::shared_ptr<const HolderProcess>(new HolderProcess(pid, opened, status, {}));
        if (opened >= 0)
            ::close(opened);
    }
    openFolders.fetch_sub(1);
    std::string start = readStart(AT_FDCWD, folder + "/stat");
    if (start.empty())
        return nullptr;
    return std::shared_ptr<const HolderProcess>(new HolderProcess(pid, -1, -1, std::move(start)));
}

HolderProcess::HolderProcess(int pid, int folder, int status, std::string start)
    : m_pid(pid), m_folder(folder), m_status(status), m_start(std::move(start))
{
}

HolderProcess::~HolderProcess()
{
    if (m_folder < 0)
        return;
    ::close(m_status);
    ::close(m_folder);
    openFolders.fetch_sub(1);
}

int HolderProcess::base() const
{
    return m_folder >= 0 ? m_folder : AT_FDCWD;
}

std::string HolderProcess::path(const std::string& name) const
{
    return m_folder >= 0 ? name : "/proc/" + std::to_string(m_pid) + "/" + name;
}

bool HolderProcess::holdsAt(int fd, const std::string& wanted) const
{
    return linkIs(base(), path("fd/" + std::to_string(fd)), wanted);
}

bool HolderProcess::pidHoldsAt(int pid, int fd, const std::string& wanted)
{
    return linkIs(AT_FDCWD, "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), wanted);
}

int HolderProcess::descriptorOf(const std::string& wanted) const
{
    return descriptorIn(base(), path("fd"), wanted);
}

int HolderProcess::descriptorOfPid(int pid, const std::string& wanted)
{
    return descriptorIn(AT_FDCWD, "/proc/" + std::to_string(pid) + "/fd", wanted);
}

std::vector<int> HolderProcess::children() const
{
    std::vector<int> children;
    const int threads = openFile(base(), path("task"), O_RDONLY | O_DIRECTORY);
    if (threads < 0)
        return children;
    std::string list;
    char chunk[4096];
    for (const int thread : numbersIn(threads)) {
        const int file = openFile(threads, std::to_string(thread) + "/children", O_RDONLY);
        if (file < 0)
            continue;
        // Read to its end: a child left out would be a holder not checked.
        list.clear();
        for (ssize_t got; (got = ::read(file, chunk, sizeof chunk)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            list.append(chunk, size_t(got));
        }
        ::close(file);
        for (const char* next = list.c_str(); *next;) {
            char* end = nullptr;
            const long child = std::strtol(next, &end, 10);
            if (end == next)
                break;
            children.push_back(int(child));
            next = end;
        }
    }
    ::close(threads);
    return children;
}

std::optional<bool> HolderProcess::root() const
{
    char text[2048];
    if (m_folder >= 0) {
        // Fails once the process has been reaped, whoever has its id now.
        if (readSmall(m_status, text, sizeof text, true) <= 0)
            return std::nullopt;
        return rootIn(text);
    }
    if (start().empty() || readSmallAt(AT_FDCWD, path("status"), text, sizeof text) <= 0)
        return std::nullopt;
    return rootIn(text);
}

std::string HolderProcess::exe() const
{
    char link[4096];
    const ssize_t size = ::readlinkat(base(), path("exe").c_str(), link, sizeof link);
    return size > 0 ? std::string(link, size_t(size)) : std::string();
}

std::string HolderProcess::start() const
{
    std::string start = readStart(base(), path("stat"));
    // Through the path, another start is another process under the same id.
    if (m_folder < 0 && start != m_start)
        return {};
    return start;
}

} // namespace kyv::platform
