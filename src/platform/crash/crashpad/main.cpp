// The crash handler on this host: started by a client with the crash
// database and the process to watch, it answers "started" once it watches,
// and when the client has ended it files the client's pending crash reports
// into the database's "reports" folder. Nothing is uploaded.
#include "platform/processes/ProcessLauncher.h"
#include "platform/host/WinPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::WinPath;

namespace {

bool running(uint32_t pid, const std::string& start)
{
    return !start.empty() && ProcessLauncher::startTime(pid) == start;
}

// A report is named "<pid>-<time>.dmp"; it is filed once its process is gone
// (the client's at once: it has ended, though nobody may have reaped it yet).
void fileReports(const fs::path& database, uint32_t client)
{
    std::error_code ec;
    for (fs::directory_iterator it(database / "pending", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".dmp"))
            continue;
        uint32_t pid = static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
        if (pid != 0 && pid != client && !ProcessLauncher::startTime(pid).empty())
            continue;
        std::error_code moved;
        fs::rename(it->path(), database / "reports" / name, moved);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string database;
    uint32_t pid = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--database="))
            database = arg.substr(11);
        else if (arg.starts_with("--monitor-pid="))
            pid = static_cast<uint32_t>(std::strtoul(argv[i] + 14, nullptr, 10));
    }
    if (database.empty() || pid == 0) {
        std::fprintf(stderr, "usage: crashpad_handler --database=FOLDER --monitor-pid=PID [options]\n");
        return 2;
    }
    const fs::path folder = WinPath::toHost(database);
    std::error_code ec;
    fs::create_directories(folder / "reports", ec);
    const std::string start = ProcessLauncher::startTime(pid);

    std::fputs("started\n", stdout);
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    // The client's end wakes the wait: the handle is taken only while the
    // process of that id is still the one started at that time.
    Process client = Process::open(pid);
    if (client.valid() && running(pid, start))
        client.wait(-1);
    fileReports(folder, pid);
    return 0;
}
