// The crash handler on this host: started by a client with the crash
// database and the process to watch, it answers "started" once it watches,
// and when the client has ended it files the client's pending crash reports
// into the database's "reports" folder. Nothing is uploaded.
#include "platform/processes/ProcessLauncher.h"
#include "platform/host/WinPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::ProcessLauncher;
using kyv::platform::WinPath;

namespace {

bool running(uint32_t pid, const std::string& start)
{
    return !start.empty() && ProcessLauncher::startTime(pid) == start;
}

// A report is named "<pid>-<time>.dmp"; it is filed once its process is gone.
void fileReports(const fs::path& database)
{
    std::error_code ec;
    for (fs::directory_iterator it(database / "pending", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".dmp"))
            continue;
        uint32_t pid = static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
        if (pid != 0 && !ProcessLauncher::startTime(pid).empty())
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
    while (running(pid, start))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fileReports(folder);
    return 0;
}
