#include "corelib/InstallerFile.h"

#include "common/KYVLogger.h"
#include "platform/files/ProtectedFolder.h"
#include "platform/files/SecureFile.h"
#include "platform/host/WinPath.h"

#include <cctype>

using kyv::platform::FileHandle;
using kyv::platform::WinPath;

namespace {

constexpr const char* kDataFolder = "c:\\ProgramData\\KYV Connect\\";
// Where installers go when the data folder is open to other accounts.
constexpr const char* kPrivateFolder = "c:\\ProgramData\\KYV Connect\\installers\\";
constexpr size_t kCopyStep = 64 * 1024;

std::string installerFolder()
{
    std::string reason;
    if (kyv::platform::ProtectedFolder::isProtected(WinPath::toHost(kDataFolder), reason))
        return kDataFolder;
    std::error_code error;
    if (kyv::platform::SecureFile::preparePrivateFolder(WinPath::toHost(kPrivateFolder), error) ==
        kyv::platform::SecureFile::Folder::Ready)
        return kPrivateFolder;
    KYV_LOG(LOG_ERROR, "No folder of our own to save the installer in: " + reason);
    return {};
}

// Any file of that name is deleted first; one still open without delete
// sharing stays, and the exclusive create then fails.
FileHandle createTarget(const std::string& path)
{
    const auto host = WinPath::toHost(path);
    FileHandle::remove(host);
    std::error_code error;
    return kyv::platform::SecureFile::createExclusiveProgram(host, error);
}

void removeFile(const std::string& path)
{
    FileHandle::remove(WinPath::toHost(path));
}

bool copyAll(FileHandle& from, FileHandle& to)
{
    std::string buffer(kCopyStep, '\0');
    std::error_code error;
    for (;;) {
        const int64_t got = from.read(buffer.data(), buffer.size(), error);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!to.writeAll(std::string_view(buffer.data(), static_cast<size_t>(got)), error))
            return false;
    }
}

// A name Windows opens as a device whatever the folder: "con", "nul",
// "com1" and the rest, with any extension and blanks before it.
bool isDeviceName(const std::string& name)
{
    std::string base = name.substr(0, name.find('.'));
    base.erase(base.find_last_not_of(' ') + 1);
    for (char& c : base)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (base == "con" || base == "prn" || base == "aux" || base == "nul")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) &&
        base[3] >= '1' && base[3] <= '9';
}

} // namespace

bool InstallerFile::isBareFileName(const std::string& name)
{
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos)
        return false;
    // Windows drops trailing blanks and dots, so the file made would not be
    // the one named (".." among them).
    if (name.back() == ' ' || name.back() == '.')
        return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return !isDeviceName(name);
}

FileHandle InstallerFile::create(const std::string& fileName, std::string& path)
{
    const std::string folder = installerFolder();
    if (folder.empty())
        return {};
    path = folder + fileName;
    KYV_LOG(LOG_INFO, "Temp filename to save installer to is " + path);
    FileHandle file = createTarget(path);
    if (file.valid())
        return file;
    KYV_LOG(LOG_WARN, "Unable to open temp file for writing to save new installer: " + path);
    path = folder + "temp" + fileName;
    KYV_LOG(LOG_INFO, "New temp filename to try writing to is " + path);
    file = createTarget(path);
    if (!file.valid())
        KYV_LOG(LOG_ERROR, "Unable to open second temp file for writing to save new installer: " + path);
    return file;
}

std::string InstallerFile::copyOf(const std::string& source, const std::string& fileName)
{
    if (!isBareFileName(fileName)) {
        KYV_LOG(LOG_ERROR, "installer file name is not a bare file name, not copying: " + fileName);
        return {};
    }
    // Held open without delete sharing: should the source be the first
    // target itself, the copy goes to the second name instead of over it.
    FileHandle::Options reading;
    reading.denyDelete = true;
    std::error_code error;
    FileHandle from = FileHandle::open(WinPath::toHost(source), reading, error);
    if (!from.valid()) {
        KYV_LOG(LOG_ERROR, "Unable to open local installer " + source + ": " + error.message());
        return {};
    }
    std::string path;
    FileHandle to = create(fileName, path);
    if (!to.valid())
        return {};
    const bool copied = copyAll(from, to);
    if (!to.close() && copied) {
        KYV_LOG(LOG_INFO, "Copied local installer " + source + " to " + path);
        return path;
    }
    KYV_LOG(LOG_ERROR, "Unable to copy local installer " + source + " to " + path);
    removeFile(path);
    return {};
}
