/*
 * Collects log files into a new kyvlogs folder, zips them in the service's own folder and puts the
 * archive next to kyvlogs, on the desktop or else in the service's temp folder. collect() runs the
 * stages in a fixed order: check for planted names, delete old folders, copy, zip, place, clean
 * up. The list of copied names links them: copyInto fills it, zipEntries packs it and the cleanup
 * removes just those files. Each call ends in one notification, and an empty return value means
 * that no archive was delivered.
 */
#include "core/server/LogArchive.h"

#include "common/CommandSocketProtocol.h"
#include "common/KYVLogger.h"
#include "corelib/VTFile.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FolderHandle.h"
#include "platform/host/WinPath.h"
#include "platform/system/SystemInfo.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using kyv::platform::FileHandle;
using kyv::platform::FolderHandle;
using kyv::platform::WinPath;

// Ends in a backslash because file names are appended directly.
constexpr const char* kSystemTemp = "c:\\Windows\\Temp\\";
constexpr const char* kWorkFolder = "kyvlogs";
constexpr const char* kArchiveName = "kyvlogs.zip";
// Written in full under this name, then renamed over the archive.
constexpr const char* kArchiveDraft = "kyvlogs.zip.new";
// The archive is made in the service's own folder, where no other account
// can reach it, and only the finished archive goes to the user's folder.
constexpr const char* kPrivateArchive = "c:\\ProgramData\\KYV Connect\\kyvlogs.zip";
constexpr const char* kDesktopWriteError =
    "The KYV Connect agent could not write to your desktop. Please contact your IT Administrator.";
constexpr const char* kZipFailedPrefix = "The logs could not be zipped; they were copied to ";

// Collections share the work folder, the draft name and the private archive, so only one may run
// at a time in the process.
std::mutex collectionMutex;

// Stops at three characters so that a drive root survives: "C:\Logs\" becomes "C:\Logs", but "C:\"
// stays, since a bare "C:" means the current folder of that drive.
std::string withoutTrailingSlash(std::string folder)
{
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

// The error is dropped; callers test valid() on the handle instead.
FolderHandle openFolder(const std::string& windowsPath)
{
    std::error_code ignored;
    return FolderHandle::open(WinPath::toHost(withoutTrailingSlash(windowsPath)), ignored);
}

// True only once the end of the source is reached. A file of 150000 bytes, read in full blocks,
// takes 65536, 65536 and 18928 bytes, then a read of 0 ends the loop.
bool copyAll(FileHandle& from, FileHandle& to)
{
    char buffer[65536];
    std::error_code error;
    for (;;) {
        const int64_t read = from.read(buffer, sizeof buffer, error);
        if (read < 0)
            return false;
        if (read == 0)
            return true;
        if (!to.writeAll(std::string_view(buffer, static_cast<size_t>(read)), error))
            return false;
    }
}

// A plain file of the source folder (a link, pipe or device is never a
// log: following one would copy, as the service, whatever it leads to)
// into a new file of the work folder; its name then goes into made.
void copyInto(const FolderHandle& source, const std::string& name, const FolderHandle& work,
              std::vector<std::string>& made)
{
    std::error_code error;
    FileHandle from = source.openFile(name, error);
    if (!from.valid())
        return;
    FileHandle to = work.createFile(name, FileHandle::kShared, error);
    if (!to.valid())
        return;
    // Listed before copying, so a file whose copy breaks off is still packed and later removed
    // with the rest.
    made.push_back(name);
    copyAll(from, to);
}

// An entry of the archive read through the work folder's handle.
struct EntrySource {
    FileHandle file;
    // Taken once when the entry is set up. Reads stop there, so the length promised to libzip and
    // the bytes delivered agree.
    uint64_t size = 0;
    uint64_t offset = 0;
    zip_error_t error;
};

// libzip calls this to pull an entry's bytes while it writes the archive. A failure returns -1 and
// leaves its reason in the source's error field, which libzip then fetches with ZIP_SOURCE_ERROR.
zip_int64_t readEntry(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* source = static_cast<EntrySource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // Rewinding here lets libzip open the same entry more than once.
        source->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // With size 100000, offset 65536 and a request for 65536 bytes, 34464 are given. The next
        // call gives 0, which libzip takes as the end of the entry.
        const uint64_t chunk = std::min<uint64_t>(length, source->size - source->offset);
        if (chunk > 0 && !source->file.readAt(data, chunk, static_cast<int64_t>(source->offset))) {
            zip_error_set(&source->error, ZIP_ER_READ, 0);
            return -1;
        }
        source->offset += chunk;
        return static_cast<zip_int64_t>(chunk);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = source->size;
        // libzip ignores a stat field unless its bit is set in valid.
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(*stat);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    // Once a source has been made from the state, this is the one place that deletes it.
    case ZIP_SOURCE_FREE:
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list names the commands handled above and must change with them; -1 ends it.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Discarding frees the archive without writing its changes, so an early return leaves no half-made
// zip.
struct ZipDiscard {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};

// The archive of the named files of the work folder, made new at the host
// path; false (and no archive left) on failure.
bool zipEntries(const FolderHandle& work, const std::vector<std::string>& names, const fs::path& host)
{
    std::error_code ec;
    // ZIP_EXCL makes zip_open fail on an existing file, so an archive left from before has to go
    // first.
    fs::remove(host, ec);
    int error = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(host.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    if (!zip) {
        zip_error_t detail;
        zip_error_init_with_code(&detail, error);
        KYV_LOG(LOG_ERROR, std::string("collectLogs: cannot create ") + kPrivateArchive + ": " + zip_error_strerror(&detail));
        zip_error_fini(&detail);
        return false;
    }
    // Adds an entry for the folder itself, so the archive has it even when no log was copied.
    bool good = zip_dir_add(zip.get(), "kyvlogs", ZIP_FL_ENC_UTF_8) >= 0;
    for (const std::string& name : names) {
        if (!good)
            break;
        auto* state = new EntrySource;
        zip_error_init(&state->error);
        state->file = work.openFile(name, ec);
        state->size = state->file.valid() ? state->file.size().value_or(0) : 0;
        // A file that cannot be opened is left out and the rest are still packed. No source exists
        // yet, so the state is freed by hand.
        if (!state->file.valid()) {
            zip_error_fini(&state->error);
            delete state;
            continue;
        }
        // From here on a successful source owns the state, and deleting it directly would free it
        // twice.
        zip_source_t* source = zip_source_function(zip.get(), readEntry, state);
        if (!source) {
            zip_error_fini(&state->error);
            delete state;
            good = false;
            break;
        }
        const std::string entry = std::string(LogArchive::kEntryFolder) + name;
        if (zip_file_add(zip.get(), entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            // A failed add leaves the source with the caller. Freeing it sends ZIP_SOURCE_FREE to
            // readEntry, which deletes the state.
            zip_source_free(source);
            good = false;
        }
    }
    // The entries are read and compressed only now, inside zip_close. Success frees the archive,
    // so the pointer is released to keep ZipDiscard off it; after a failure it is still open and
    // must be discarded.
    if (good && zip_close(zip.get()) == 0) {
        zip.release();
        return true;
    }
    // The message belongs to the archive, so it is logged before the reset frees it.
    KYV_LOG(LOG_ERROR, std::string("collectLogs: zipping into ") + kPrivateArchive + " failed: " + zip_strerror(zip.get()));
    zip.reset();
    fs::remove(host, ec);
    return false;
}

// The archive made in private, as a new file of the user's folder renamed
// over the archive's name: a link there is replaced, never written through.
bool placeArchive(const fs::path& made, const FolderHandle& folder, const std::string& archive)
{
    std::error_code error;
    FileHandle from = FileHandle::open(made, {}, error);
    if (!from.valid())
        return false;
    // A draft an earlier failure left; a link under its name goes as a link.
    (void)folder.removeFile(kArchiveDraft);
    FileHandle to = folder.createFile(kArchiveDraft, FileHandle::kShared, error);
    if (!to.valid()) {
        KYV_LOG(LOG_ERROR, "collectLogs: cannot create " + archive + ".new: " + error.message());
        return false;
    }
    // Closing is part of the test because a write error may show up only then, and the draft must
    // be complete before it takes the archive's name.
    bool placed = copyAll(from, to) && !to.close();
    if (placed) {
        if (std::error_code renamed = folder.rename(kArchiveDraft, kArchiveName)) {
            KYV_LOG(LOG_ERROR, "collectLogs: cannot put the archive at " + archive + ": " + renamed.message());
            placed = false;
        }
    }
    // Covers a failed copy, close or rename alike, so no draft stays in the user's folder.
    if (!placed)
        (void)folder.removeFile(kArchiveDraft);
    return placed;
}

// A name another account could have planted in the folder: the work folder
// must be a folder or nothing, the archive anything but a link or a device.
bool planted(const FolderHandle& folder, const std::string& windowsFolder)
{
    const FolderHandle::Entry work = folder.entry(kWorkFolder);
    const FolderHandle::Entry archive = folder.entry(kArchiveName);
    std::string name;
    // An ordinary file named kyvlogs.zip is accepted, as an earlier collection leaves one and the
    // rename replaces it. An ordinary file named kyvlogs is refused, because a folder is needed
    // there.
    if (work == FolderHandle::Entry::File || work == FolderHandle::Entry::Other)
        name = windowsFolder + "\\" + kWorkFolder;
    else if (archive == FolderHandle::Entry::Other)
        name = windowsFolder + "\\" + kArchiveName;
    if (name.empty())
        return false;
    KYV_LOG(LOG_ERROR, "collectLogs: " + name + " is a link, a file or a device, not made for the logs: leaving it and collecting nothing");
    return true;
}

} // namespace

std::string LogArchive::collect(const std::string& temp, const std::string& desktopFolder, const Notify& notify)
{
    std::lock_guard lock(collectionMutex);
    std::string desktop = withoutTrailingSlash(desktopFolder);
    const std::string serviceTemp = withoutTrailingSlash(kyv::platform::SystemInfo::tempFolder());
    std::string folder = desktop + "\\kyvlogs\\";
    const auto refuse = [&](const std::string& where) {
        notify(notifyLogsError, "The logs were not collected: remove " + where + "\\kyvlogs and " + where + "\\kyvlogs.zip and try again.");
        return std::string();
    };
    FolderHandle parent = openFolder(desktop);
    // Checked before the deletes below, so a refusal leaves the desktop as it was. A desktop that
    // cannot be opened is no refusal; it leads to the temp folder.
    if (parent.valid() && planted(parent, desktop))
        return refuse(desktop);
    // Old work folders are cleared in both places, since an earlier run may have used either one.
    VTFile::deleteFolder(folder);
    VTFile::deleteFolder(serviceTemp + "\\kyvlogs\\");
    std::error_code ec;
    FolderHandle work = parent.valid() ? parent.createFolder(kWorkFolder, ec) : FolderHandle();
    if (!work.valid()) {
        // These variables and parent must change together: the archive path, the log lines and the
        // final notification are built from them.
        desktop = serviceTemp;
        folder = serviceTemp + "\\kyvlogs\\";
        KYV_LOG(LOG_INFO, "Couldn't create folder on desktop, using " + folder + " instead");
        parent = openFolder(serviceTemp);
        if (parent.valid() && planted(parent, serviceTemp))
            return refuse(serviceTemp);
        work = parent.valid() ? parent.createFolder(kWorkFolder, ec) : FolderHandle();
        if (!work.valid()) {
            notify(notifyLogsError, kDesktopWriteError);
            KYV_LOG(LOG_ERROR, "Failed to create log folder " + folder);
            return {};
        }
    }
    std::vector<std::string> made;
    const FolderHandle productLogs = openFolder(kProductLogFolder);
    for (const std::string& name : VTFile::listFiles(kProductLogFolder))
        copyInto(productLogs, name, work, made);
    // With or without a trailing slash, "C:\Temp" becomes "C:\Temp\". An empty temp stays empty,
    // so only the system folder is searched.
    const std::string callerTemp = temp.empty() ? std::string() : withoutTrailingSlash(temp) + "\\";
    // The caller's temp folder comes first and the system one is used only when the log is not
    // there, so each name is copied from one place at most.
    for (const char* name : {"kyv-install.log", "kyv-uninstall.log"}) {
        if (!callerTemp.empty() && VTFile::fileExists(callerTemp + name))
            copyInto(openFolder(callerTemp), name, work, made);
        else if (VTFile::fileExists(std::string(kSystemTemp) + name))
            copyInto(openFolder(kSystemTemp), name, work, made);
    }

    const std::string archive = desktop + "\\" + kArchiveName;
    KYV_LOG(LOG_INFO, "collectLogs: zipping " + folder + " into " + archive);
    const fs::path privateArchive = WinPath::toHost(kPrivateArchive);
    // Placing runs only after zipping succeeded, and parent is whichever folder was chosen above.
    const bool zipped = zipEntries(work, made, privateArchive) && placeArchive(privateArchive, parent, archive);
    // The private copy goes whether or not it was placed.
    fs::remove(privateArchive, ec);
    if (!zipped) {
        KYV_LOG(LOG_WARN, "collectLogs: zipping the logs failed, not deleting folder");
        // The copied logs stay in the work folder, and the message tells the user where to find
        // them.
        notify(notifyLogsError, kZipFailedPrefix + folder);
        return {};
    }
    // Only what this collection made goes: anything else put in the folder
    // keeps it.
    for (const std::string& name : made)
        (void)work.removeFile(name);
    (void)parent.removeEmptyFolder(kWorkFolder);
    // Names the folder really used, which is the service's temp folder after a fallback.
    notify(notifyLogsCopied, desktop);
    return archive;
}
