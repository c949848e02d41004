/*
 * Turns an exception that escapes a thread body into a timed entry in the panic log, then ends the
 * process. go starts a thread whose body runs inside runGuarded, which passes the exception's text
 * to LogPanicAndExit. The entry is built as one string and goes to the panic file, or to stderr
 * when that file can't be opened; the logger is told only afterwards.
 */
#include "agent/logger/PanicGuard.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "agent/logger/Logger.h"
#include "agent/typedefs/CallStack.h"
#include "platform/system/LocalTime.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileInfo.h"
#include "platform/host/WinPath.h"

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
    const std::tm local = kyv::platform::LocalTime::of(secs);
    char buf[96];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::string out = buf;
    // Nine digits are printed and trailing zeros cut, so 120500000 ns becomes .1205. A zero
    // fraction is left out, as trimming it would leave a bare dot.
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", frac);
        std::string digits = buf;
        while (digits.back() == '0') digits.pop_back();
        out += digits;
    }
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // Division and remainder need a positive offset: -12600 seconds prints as -0330.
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
    platform::FileHandle::Options options;
    options.access = platform::FileHandle::Access::Write;
    options.disposition = platform::FileHandle::Disposition::OpenOrCreate;
    options.append = true;
    options.permissions = platform::FileHandle::kOwnerOnly;
    platform::FileInfo::Attributes existing;
    // An empty error code means the size is known. A log of kPanicLogLimit bytes or more is
    // emptied, with no backup kept.
    if (!platform::FileInfo::query(path, existing) && existing.size >= static_cast<std::uint64_t>(kPanicLogLimit)) {
        options.disposition = platform::FileHandle::Disposition::CreateOrTruncate;
        options.append = false;
    }
    std::error_code ec;
    platform::FileHandle file = platform::FileHandle::open(path, options, ec);
    if (ec) {
        std::fprintf(stderr, "PANIC LOG (file error: open %s: %s): %s", kPanicLog, ec.message().c_str(), entry.c_str());
    } else {
        file.writeAll(entry, ec);
        file.close();
    }
    error("a thread panicked", {Attr("thread", std::string(threadName)), Attr("panic", std::string(failure))});
    // _Exit runs no static destructors or exit handlers and need not flush stdio, so stderr is
    // flushed by hand.
    std::fflush(stderr);
    std::_Exit(1);
}

// The closure owns name and body, so the view given to runGuarded lasts as long as the thread
// runs. The caller must join or detach the result.
std::thread go(std::string threadName, std::function<void()> body)
{
    return std::thread([name = std::move(threadName), body = std::move(body)] { runGuarded(name, body); });
}

} // namespace kyv::agent::logger
