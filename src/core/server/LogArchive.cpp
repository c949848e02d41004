#include "core/server/LogArchive.h"

#include "common/CommandSocketProtocol.h"
#include "common/KYVLogger.h"
#include "corelib/VTFile.h"
#include "platform/host/WinPath.h"
#include "platform/system/SystemInfo.h"

#include <zip.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using kyv::platform::WinPath;

constexpr const char* kSystemTemp = "c:\\Windows\\Temp\\";
constexpr const char* kDesktopWriteError =
    "The KYV Connect agent could not write to your desktop. Please contact your IT Administrator.";
constexpr const char* kZipFailedPrefix = "The logs could not be zipped; they were copied to ";

std::mutex collectionMutex;

std::string withoutTrailingSlash(std::string folder)
{
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

// A link or junction is never a log: following one would copy (as the
// service) whatever it points at into a folder the user reads.
bool isPlainFile(const fs::path& host)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(host, ec));
}

void copyInto(const std::string& file, const std::string& folder, const std::string& name)
{
    const fs::path source = WinPath::toHost(file);
    if (!isPlainFile(source))
        return;
    const fs::path target = WinPath::toHost(folder + name);
    std::error_code ec;
    // An entry planted under the name in the new folder is replaced, not written through.
    if (fs::is_symlink(fs::symlink_status(target, ec)))
        fs::remove(target, ec);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
}

struct ZipDiscard {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};

} // namespace

bool LogArchive::zipFolder(const std::string& folder, const std::string& archive)
{
    const fs::path host = WinPath::toHost(archive);
    int error = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(host.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    if (!zip) {
        zip_error_t detail;
        zip_error_init_with_code(&detail, error);
        KYV_LOG(LOG_ERROR, "collectLogs: cannot create " + archive + ": " + zip_error_strerror(&detail));
        zip_error_fini(&detail);
        return false;
    }
    bool good = zip_dir_add(zip.get(), "kyvlogs", ZIP_FL_ENC_UTF_8) >= 0;
    const std::string base = withoutTrailingSlash(folder) + "\\";
    for (const std::string& name : VTFile::listFiles(base)) {
        if (!good)
            break;
        const fs::path file = WinPath::toHost(base + name);
        if (!isPlainFile(file))
            continue;
        zip_source_t* source = zip_source_file(zip.get(), file.c_str(), 0, -1);
        if (!source) {
            good = false;
            break;
        }
        const std::string entry = std::string(kEntryFolder) + name;
        if (zip_file_add(zip.get(), entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            good = false;
        }
    }
    if (good && zip_close(zip.get()) == 0) {
        zip.release();
        return true;
    }
    KYV_LOG(LOG_ERROR, "collectLogs: zipping into " + archive + " failed: " + zip_strerror(zip.get()));
    zip.reset();
    std::error_code ec;
    fs::remove(host, ec);
    return false;
}

std::string LogArchive::collect(const std::string& temp, const std::string& desktopFolder, const Notify& notify)
{
    std::lock_guard lock(collectionMutex);
    std::string desktop = withoutTrailingSlash(desktopFolder);
    const std::string serviceTemp = withoutTrailingSlash(kyv::platform::SystemInfo::tempFolder());
    std::string folder = desktop + "\\kyvlogs\\";
    VTFile::deleteFolder(folder);
    VTFile::deleteFolder(serviceTemp + "\\kyvlogs\\");
    std::error_code ec;
    if (!fs::create_directory(WinPath::toHost(folder), ec)) {
        desktop = serviceTemp;
        folder = serviceTemp + "\\kyvlogs\\";
        KYV_LOG(LOG_INFO, "Couldn't create folder on desktop, using " + folder + " instead");
        if (!fs::create_directory(WinPath::toHost(folder), ec)) {
            notify(notifyLogsError, kDesktopWriteError);
            KYV_LOG(LOG_ERROR, "Failed to create log folder " + folder);
            return {};
        }
    }
    for (const std::string& name : VTFile::listFiles(kProductLogFolder))
        copyInto(kProductLogFolder + name, folder, name);
    const std::string callerTemp = temp.empty() ? std::string() : withoutTrailingSlash(temp) + "\\";
    for (const char* name : {"kyv-install.log", "kyv-uninstall.log"}) {
        if (!callerTemp.empty() && VTFile::fileExists(callerTemp + name))
            copyInto(callerTemp + name, folder, name);
        else if (VTFile::fileExists(std::string(kSystemTemp) + name))
            copyInto(std::string(kSystemTemp) + name, folder, name);
    }

    const std::string archive = desktop + "\\kyvlogs.zip";
    fs::remove(WinPath::toHost(archive), ec);
    KYV_LOG(LOG_INFO, "collectLogs: zipping " + folder + " into " + archive);
    if (!zipFolder(folder, archive)) {
        KYV_LOG(LOG_WARN, "collectLogs: zipping the logs failed, not deleting folder");
        notify(notifyLogsError, kZipFailedPrefix + folder);
        return {};
    }
    VTFile::deleteFolder(folder);
    notify(notifyLogsCopied, desktop);
    return archive;
}
