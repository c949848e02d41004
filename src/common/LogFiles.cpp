/*
 * Opens, copies and empties log files, and records failures of that work in a separate exception
 * log. copyAndTruncate() opens both files through the retrying helper; when a step fails, it adds
 * the processes holding the file and passes the text to writeExceptionLog(). That function uses
 * plain stdio instead of the logger, so trouble with the log file does not feed back into the log.
 * Windows paths are turned into host paths just before each file call.
 */
#include "common/LogFiles.h"

#include "common/KYVLogger.h"
#include "common/OSInfo.h"
#include "common/Utf16.h"
#include "platform/system/LocalTime.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/system/SystemInfo.h"
#include "platform/host/WinPath.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::WinPath;

// The result takes 24 characters of the 64; strftime returns 0 if it ever did not fit, which would
// give an empty string.
std::string formatLocalTime(int64_t secondsSinceEpoch)
{
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    const std::tm local = kyv::platform::LocalTime::of(t);
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, "%FT%T%z", &local);
    return std::string(buffer, n);
}

const std::string& exceptionLogPath()
{
    // Built on the first call and kept, so the returned reference stays valid until the program
    // ends; process 4711 gets "4711.except" in the log folder.
    static const std::string path = KYVLogger::kLogFolder + std::to_string(currentProcessId()) + ".except";
    return path;
}

void writeExceptionLog(const std::string& path, std::string_view error)
{
    const std::string text = formatLocalTime(std::time(nullptr)) + " " + std::string(error) + "\n";
    // The file is a text-mode file of the Windows programs: CR LF line ends.
    std::string stored;
    // Line feeds inside the error text are converted as well: "a\nb\n" is stored as "a\r\nb\r\n".
    // The copy for standard error keeps plain line feeds.
    for (char c : text) {
        if (c == '\n')
            stored += '\r';
        stored += c;
    }
    if (std::FILE* file = std::fopen(WinPath::toHost(path).c_str(), "ab")) {
        std::fwrite(stored.data(), 1, stored.size(), file);
        std::fclose(file);
    } else {
        // The failure to open is reported as a bare error number; the message itself still reaches
        // standard error below.
        std::fprintf(stderr, "%d\n", errno);
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

template <typename Stream>
bool openWithRetry(Stream& stream, const std::string& path, std::ios::openmode mode)
{
    const auto start = std::chrono::steady_clock::now();
    const fs::path host = WinPath::toHost(path);
    stream.open(host, mode);
    // The sleep is longer than the 500 ms window, so the loop body runs at most once. If the first
    // attempt alone took 500 ms or more, there is no retry.
    while (!stream.is_open() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stream.clear();
        stream.open(host, mode);
    }
    return stream.is_open();
}

} // namespace

bool openForWriteWithRetry(std::fstream& stream, const std::string& path, std::ios::openmode mode)
{
    return openWithRetry(stream, path, mode);
}

bool openForReadWithRetry(std::ifstream& stream, const std::string& path, std::ios::openmode mode)
{
    return openWithRetry(stream, path, mode);
}

// Empties the source in place instead of renaming it, so programs that have it open keep the same
// file. If either open fails, the source is left untouched.
bool copyAndTruncate(const std::string& source, const std::string& target)
{
    std::ifstream in;
    if (!openForReadWithRetry(in, source, std::ios::in | std::ios::binary)) {
        writeExceptionLog(exceptionLogPath(),
                          "Got error " + std::to_string(errno) + " opening " + source + holderList(source));
        return false;
    }
    std::fstream out;
    if (!openForWriteWithRetry(out, target, std::ios::out | std::ios::binary | std::ios::trunc)) {
        writeExceptionLog(exceptionLogPath(),
                          "Got error " + std::to_string(errno) + " opening " + target + holderList(target));
        return false;
    }
    out << in.rdbuf();
    in.close();
    // Closing hands the last buffered bytes to the target before the source is emptied.
    out.close();
    std::error_code ec;
    fs::resize_file(WinPath::toHost(source), 0, ec);
    // At this point the target has already been written while the source was not emptied, so after
    // this failure the same lines can be in both files.
    if (ec) {
        writeExceptionLog(exceptionLogPath(),
                          "Got error " + std::to_string(ec.value()) + " resizing " + source + holderList(source));
        return false;
    }
    return true;
}

std::string holderList(const std::string& path)
{
    std::vector<LockingProcess> holders;
    try {
        holders = findLockingProcesses(Utf16::fromUtf8(path));
    } catch (const std::range_error&) {
        // A path that cannot be converted yields no holder text, so the error being reported still
        // gets through.
        return {};
    }
    if (holders.empty())
        return {};
    std::string text = " because it is opened by:";
    for (const LockingProcess& holder : holders)
        text += "\n" + holder.toString();
    return text;
}

std::string processTempFolder()
{
    return kyv::platform::SystemInfo::tempFolder() + "\\";
}

uint32_t currentProcessId()
{
    // Looked up once, as it is the same for every caller. The thread id below differs between
    // callers, so it is fetched on each call; the logger keeps its own copy per thread.
    static const uint32_t pid = kyv::platform::ProcessIdentity::processId();
    return pid;
}

uint32_t currentThreadId()
{
    return kyv::platform::ProcessIdentity::threadId();
}
