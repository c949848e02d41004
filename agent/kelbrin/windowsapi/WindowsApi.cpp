/*
 * Answers whether this process is elevated and finds a process, or the account it runs as, by
 * image name. GetProcessUser builds on GetProcessPid, which builds on one process snapshot, and
 * each level puts its own name before the error from below. The Win32 codes in these errors are
 * fixed per failure case, not read from the system.
 */
#include "agent/kelbrin/windowsapi/WindowsApi.h"

#include "agent/kelbrin/windowsapi/WindowsError.h"
#include "platform/host/Win32Error.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"

namespace kyv::agent::windowsapi {
namespace {

using platform::Win32Error;

// The image's file name as a snapshot entry carries it.
std::string exeFile(const std::string& image)
{
    // Cuts after the last separator of either kind: C:\Windows\explorer.exe gives explorer.exe,
    // and a name without a separator comes back whole.
    auto slash = image.find_last_of("\\/");
    return slash == std::string::npos ? image : image.substr(slash + 1);
}

Result<std::int64_t> findProcess(const std::string& imageName)
{
    auto snapshot = platform::ProcessLauncher::list();
    // An empty snapshot means the listing itself gave nothing, so it gets a different text from a
    // name that was not found.
    if (snapshot.empty())
        return {-1, Error::make("findProcess: Process table is null: " + systemMessage(Win32Error::kNoMoreFiles))};
    for (const auto& entry : snapshot) {
        if (exeFile(entry.image) == imageName) return {static_cast<std::int64_t>(entry.pid), {}};
    }
    return {-1, Error::make("findProcess: could not find process within snapshot: " + systemMessage(Win32Error::kNoMoreFiles))};
}

} // namespace

bool IsAdmin()
{
    auto token = platform::ProcessLauncher::token(platform::ProcessIdentity::processId());
    return token && token->elevated;
}

Result<std::int64_t> GetProcessPid(const std::string& imageName)
{
    auto found = findProcess(imageName);
    if (found.err) return {-1, Error::wrapText("GetProcessPid", found.err)};
    return found;
}

Result<std::string> GetProcessUser(const std::string& imageName)
{
    auto pid = GetProcessPid(imageName);
    if (pid.err) return {{}, Error::wrapText("GetProcessUser: error getting PID", pid.err)};
    // The handle is held while the token is read and closed when it goes, on every way out.
    auto process = platform::Process::open(static_cast<std::uint32_t>(pid.value));
    if (!process.valid()) return {{}, Error::make("GetProcessUser: error opening process: " + systemMessage(Win32Error::kInvalidParameter))};
    // Read by id, not through the handle; the open handle keeps Windows from giving that id to
    // another process meanwhile.
    auto token = platform::ProcessLauncher::token(static_cast<std::uint32_t>(pid.value));
    if (!token)
        return {{}, Error::make("GetProcessUser: error opening process token: " + systemMessage(Win32Error::kInvalidParameter))};
    if (token->user.empty())
        return {{}, Error::make("GetProcessUser: error calling LookupAccountSid: " + systemMessage(Win32Error::kNoneMapped))};
    // Splits DOMAIN\alice into alice; a name without a backslash is returned unchanged.
    auto backslash = token->user.find('\\');
    return {backslash == std::string::npos ? token->user : token->user.substr(backslash + 1), {}};
}

} // namespace kyv::agent::windowsapi
