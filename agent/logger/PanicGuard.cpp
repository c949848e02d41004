#include "agent/logger/PanicGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/logger/Logger.h"
#include "agent/typedefs/CallStack.h"
#include "platform/WinPath.h"

namespace kyv::agent::logger {

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();

std::string entryTime()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
    long long frac = ns % 1000000000;
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[96];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::string out = buf;
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", frac);
        std::string digits = buf;
        while (digits.back() == '0') digits.pop_back();
        out += digits;
    }
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, offset / 3600, (offset % 3600) / 60,
                  local.tm_zone ? local.tm_zone : "UTC");
    out += buf;
    double elapsed = duration<double>(steady_clock::now() - kProcessStart).count();
    std::snprintf(buf, sizeof buf, " m=+%.9f", elapsed);
    return out + buf;
}
} // namespace

std::string panicEntry(std::string_view threadName, std::string_view failure, const std::string& stackText)
{
    std::string entry = entryTime();
    entry += " - PANIC in ";
    entry += threadName;
    entry += ": ";
    entry += failure;
    entry += '\n';
    entry += stackText;
    entry += '\n';
    return entry;
}

void LogPanicAndExit(std::string_view threadName, std::string_view failure)
{
    std::string entry = panicEntry(threadName, failure, CallStack::capture(1).text());
    auto path = platform::WinPath::toHost(kPanicLog);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= kPanicLogLimit) flags = (flags & ~O_APPEND) | O_TRUNC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "PANIC LOG (file error: open %s: %s): %s", kPanicLog, std::strerror(errno), entry.c_str());
    } else {
        std::size_t done = 0;
        while (done < entry.size()) {
            ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    error("a thread panicked", {Attr("thread", std::string(threadName)), Attr("panic", std::string(failure))});
    std::fflush(stderr);
    ::_exit(1);
}

std::thread go(std::string threadName, std::function<void()> body)
{
    return std::thread([name = std::move(threadName), body = std::move(body)] { runGuarded(name, body); });
}

} // namespace kyv::agent::logger
