/*
 * Sends the crash log to the server, at most about once a day, and then files it away under a
 * dated name. A thread checks at once and then at each tick: if the last recorded upload is old
 * enough and panic.log exists, the file is zipped into the temporary folder, uploaded and renamed,
 * and the oldest renamed files are deleted. The time of a successful upload is kept in the
 * settings, so the daily limit also holds across restarts.
 */
#include "agent/components/panicuploader/PanicUploader.h"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/file/Files.h"
#include "agent/file/PrivateTemp.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "agent/settings/Settings.h"
#include "agent/ticker/IntervalTicker.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::panicuploader {

namespace {

constexpr const char* kUploadPath = "v2/agent/logs";
constexpr int kUploadTimeout = 20;

std::string joinWindows(const std::string& folder, const std::string& name)
{
    return folder + "\\" + name;
}

// For clean-up where a failure changes nothing for the caller; the error code overload keeps
// remove from throwing.
void removeQuietly(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove(platform::WinPath::toHost(path), ignored);
}

Result<std::string> readWhole(const std::string& path)
{
    std::ifstream in(platform::WinPath::toHost(path), std::ios::binary);
    if (!in) return {{}, Error::make("open " + path + ": cannot open the file")};
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {{}, Error::make("read " + path + ": read failed")};
    return {std::move(content), {}};
}

// The text belongs to the archive, so it is copied into a string. Callers build their error from
// it before fail discards the archive.
std::string zipError(zip_t* archive)
{
    return zip_strerror(archive);
}

} // namespace

PanicUploader::PanicUploader(std::shared_ptr<const httpapi::HTTPAPI> http, Options options)
    : http(std::move(http)), options_(std::move(options))
{
    if (!options_.newTicker)
        options_.newTicker = [](std::chrono::steady_clock::duration interval) {
            return std::make_unique<ticker::IntervalTicker>(interval);
        };
    if (options_.logPath.empty()) options_.logPath = globalconsts::kLogFolder;
    if (options_.tempFolder.empty()) options_.tempFolder = globalconsts::kTempFolder;
}

// Waits for the thread, which ends only with the context given to Start.
PanicUploader::~PanicUploader()
{
    if (running_.joinable()) running_.join();
}

Error PanicUploader::Start(const ContextPtr& ctx)
{
    running_ = logger::go("PanicUploader", [this, ctx] { run(ctx); });
    return {};
}

void PanicUploader::run(const ContextPtr& ctx)
{
    auto ticker = options_.newTicker(checkInterval);
    // The body runs before the first wait, so a crash log left by the previous run is handled
    // right at the start and not one interval later.
    do {
        doUpload(ctx);
    } while (ticker->wait(ctx));
    logger::warn("PanicUploader: Panic log upload has been canceled");
    ticker->stop();
    stopped->fire();
}

// The time is recorded only after an upload. With no crash log or after a failure, the next tick
// checks again.
void PanicUploader::doUpload(const ContextPtr& ctx)
{
    if (!shouldUpload() || !uploadPanicAndLogs(ctx)) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
    // A lost record only means one more upload tomorrow.
    (void)settings::Settings::SetLastPanicUpload(seconds);
}

// True if there is no recorded upload, if the time cannot be converted, or once the same local
// clock time on the next day has passed.
bool PanicUploader::shouldUpload() const
{
    const std::int64_t last = settings::Settings::LastPanicUpload();
    if (last == 0) return true;
    // One calendar day in local time: across a clock change that is 23 or 25 hours.
    std::time_t lastTime = static_cast<std::time_t>(last);
    std::tm local{};
    if (!localtime_r(&lastTime, &local)) return true;
    // mktime normalizes the date, so day 32 of January becomes 1 February. The -1 below makes it
    // work out again whether daylight saving time applies on the new day.
    local.tm_mday += 1;
    local.tm_isdst = -1;
    const std::time_t due = std::mktime(&local);
    if (due == static_cast<std::time_t>(-1)) return true;
    return options_.now() > Clock::from_time_t(due);
}

// The stamp runs from year to second with fixed widths, so sorting the names as text sorts them by
// time; cleanupOldPanicFiles relies on that.
std::string PanicUploader::uploadedName(Clock::time_point when) const
{
    const std::time_t seconds = Clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return joinWindows(options_.logPath, std::string("panic.log.") + stamp);
}

// Returns true once the upload has succeeded, even if the rename then fails, so that the caller
// records it and the daily limit applies.
bool PanicUploader::uploadPanicAndLogs(const ContextPtr& ctx)
{
    const std::string panicFile = joinWindows(options_.logPath, "panic.log");
    if (auto exists = file::Files::Exists(panicFile); exists.err || !exists.value) {
        logger::info("CrashUploader: No crashes to upload");
        return false;
    }

    auto archive = createZipFromPaths({panicFile});
    if (archive.err) {
        logger::error("CrashUploader: Error creating temp zip file", {{"err", archive.err}});
        return false;
    }
    auto udid = settings::Settings::UDID();
    if (udid.err) {
        logger::error("CrashUploader: Failed getting the UDID", {{"err", udid.err}});
        removeQuietly(archive.value);
        return false;
    }
    const Error uploaded = http->UploadFile(ctx, udid.value, kUploadPath, archive.value, kUploadTimeout);
    // Comes before the result is looked at, so the temporary archive goes away on success and on
    // failure alike.
    removeQuietly(archive.value);
    if (uploaded) {
        // The log stays where it is and nothing is recorded, so the next
        // hourly check sends it again (a crash restart often comes before
        // the network is up).
        logger::error("CrashUploader: File upload failed", {{"err", uploaded}});
        return false;
    }

    const std::string renamed = uploadedName(options_.now());
    std::error_code ec;
    std::filesystem::rename(platform::WinPath::toHost(panicFile), platform::WinPath::toHost(renamed), ec);
    if (ec) {
        logger::warn("CrashUploader: Failed to rename panic file",
                     {{"err", ec.message()}, {"original", panicFile}, {"renamed", renamed}});
    } else {
        logger::info("CrashUploader: Renamed panic file", {{"original", panicFile}, {"renamed", renamed}});
        // Called only after a rename, the one step that adds a file to the kept ones.
        cleanupOldPanicFiles();
    }
    return true;
}

// On success the archive file belongs to the caller, who must delete it; on each failure it is
// removed here.
Result<std::string> PanicUploader::createZipFromPaths(const std::vector<std::string>& paths) const
{
    auto created = file::PrivateTemp::Create(options_.tempFolder, "panic", ".zip");
    if (created.err) return created;
    const std::string archivePath = created.value;

    int code = 0;
    // The temporary file already exists, so ZIP_TRUNCATE makes libzip ignore its content and start
    // an empty archive.
    zip_t* archive = zip_open(platform::WinPath::toHost(archivePath).c_str(), ZIP_TRUNCATE, &code);
    if (!archive) {
        // Without an archive to ask, the numeric code is turned into text through a temporary
        // error object, which has to be released after the text is copied.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        Error err = Error::make("createZipFromPaths: " + std::string(zip_error_strerror(&error)));
        zip_error_fini(&error);
        removeQuietly(archivePath);
        return {{}, err};
    }
    // Discards the archive without writing it, then deletes the file. The archive must not be used
    // afterwards, so each use returns at once.
    auto fail = [&](Error err) -> Result<std::string> {
        zip_discard(archive);
        removeQuietly(archivePath);
        return {{}, std::move(err)};
    };

    // Each content lives until the archive is written.
    std::vector<std::string> contents;
    // Needed for correctness, not just speed: libzip keeps pointers into these strings. If the
    // vector grew, it would move them, and a short string stores its bytes inside the object, so
    // its data would change address.
    contents.reserve(paths.size());
    for (const auto& path : paths) {
        auto content = readWhole(path);
        if (content.err) return fail(content.err);
        contents.push_back(std::move(content.value));
        const std::string& bytes = contents.back();
        // The final 0 tells libzip not to free the buffer, which stays owned by contents.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        if (!source) return fail(Error::make("createZipFromPaths: " + zipError(archive)));
        // Only the file name goes into the archive, without its folders. Two paths with the same
        // file name would therefore make the second add fail.
        const std::string name = platform::WinPath::toHost(path).filename().string();
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive takes over the source only when the add succeeds; after a failure it
            // must be freed here.
            zip_source_free(source);
            return fail(Error::make("createZipFromPaths: " + zipError(archive)));
        }
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
            return fail(Error::make("createZipFromPaths: " + zipError(archive)));
    }
    // libzip reads the buffers and writes the file only now. If that fails the archive stays open,
    // so it still has to be discarded.
    if (zip_close(archive) != 0) return fail(Error::make("createZipFromPaths: " + zipError(archive)));
    return {archivePath, {}};
}

void PanicUploader::cleanupOldPanicFiles() const
{
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(platform::WinPath::toHost(options_.logPath), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The final dot in the prefix leaves out panic.log itself, which may hold a crash not yet
        // sent.
        if (name.rfind("panic.log.", 0) == 0) names.push_back(name);
    }
    if (ec) {
        logger::warn("cleanupOldPanicFiles: failed to find panic files for cleanup", {{"err", ec.message()}});
        return;
    }
    if (names.size() <= static_cast<std::size_t>(keptPanicFiles)) return;
    std::sort(names.begin(), names.end());
    // Deletes from the oldest name on. With 7 files and 5 to keep, i takes the values 0 and 1. A
    // file that cannot be removed is logged and the loop goes on to the next.
    for (std::size_t i = 0; i + keptPanicFiles < names.size(); ++i) {
        const std::string path = joinWindows(options_.logPath, names[i]);
        std::error_code removeError;
        std::filesystem::remove(platform::WinPath::toHost(path), removeError);
        if (removeError)
            logger::warn("cleanupOldPanicFiles: failed to remove old panic file",
                         {{"err", removeError.message()}, {"file", path}});
        else
            logger::info("cleanupOldPanicFiles: removed old panic file", {{"file", path}});
    }
}

} // namespace kyv::agent::panicuploader
