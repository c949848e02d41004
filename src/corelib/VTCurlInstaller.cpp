/*
 * Downloads an installer over HTTPS into a freshly created file and returns its path, or empty
 * text on failure. One easy handle is driven through a multi handle, so that the loop can look for
 * shutdown or the caller's cancel between waits. Received bytes go through writeToHandle into the
 * open file. The file is kept if the transfer ended without error, its status is below 300 and
 * closing worked; otherwise it is deleted. The status output is set when a finished transfer was
 * reported, retryAfter when that status is 429.
 */
#include "corelib/VTCurl.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/CurlHandles.h"
#include "corelib/InstallerFile.h"
#include "platform/files/FileHandle.h"
#include "platform/host/WinPath.h"

#include <filesystem>
#include <memory>

using namespace CurlHandles;
using kyv::platform::FileHandle;
using kyv::platform::WinPath;

namespace {

// Upper bound for one wait, and so roughly for how long a shutdown or cancel can go unnoticed in
// the loop.
constexpr long kMaxWaitMs = 1000;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// The handle stays in the multi handle until both are released.
struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
};

size_t writeToHandle(void* data, size_t size, size_t count, void* file)
{
    // A count that differs from what was offered makes libcurl end the transfer with a write
    // error. That is how a shutdown of curl, a failed write or a short write stops the download.
    if (!VTCurl::isCurlReady())
        return static_cast<size_t>(-1);
    std::error_code error;
    size_t written = 0;
    if (!static_cast<FileHandle*>(file)->writeAll(data, size * count, written, error))
        return static_cast<size_t>(-1);
    return written;
}

void removeFile(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove(WinPath::toHost(path), ignored);
}

} // namespace

std::string VTCurl::downloadInstaller(const std::string& udid, const std::string& url, const std::string& fileName,
                                      int32_t& status, int64_t& retryAfter, int32_t timeoutMs,
                                      const std::function<bool()>& cancelled)
{
    if (!isCurlReady()) {
        KYV_LOG(LOG_ERROR, "CURL: downloadInstaller called before curl was ready: ");
        return {};
    }
    if (!InstallerFile::isBareFileName(fileName)) {
        KYV_LOG(LOG_ERROR, "CURL: installer file name is not a bare file name, not downloading: " + fileName);
        return {};
    }
    EasyHandle handle(kyv::platform::CurlGuard::newHandle());
    if (!handle) {
        KYV_LOG(LOG_ERROR, "CURL: Could not initialize curl instance to download new version.");
        return {};
    }
    CURL* easy = handle.get();
    setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
    setOption(easy, CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 1L);
    setStandardOptions(easy, true);
    // The bearer token and the UDID travel with it: never in clear, also not
    // by way of a redirect.
    setOption(easy, CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https");
    setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https");
    setOption(easy, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &writeToHandle);
    setTimeouts(easy, wholeSeconds(timeoutMs));

    HeaderList headers(curl_slist_append(nullptr, kFormContentType));
    if (!headers) {
        KYV_LOG(LOG_ERROR, "CURL: Could not add header for url:" + url);
        return {};
    }
    // The whole line is held to 127 characters: "UDID: " takes 6, which leaves room for 121 of the
    // id, and the rest is cut.
    const std::string udidLine = ("UDID: " + udid).substr(0, 127);
    // Appending to a list keeps its head, so the owner stays right.
    if (!curl_slist_append(headers.get(), udidLine.c_str())) {
        KYV_LOG(LOG_ERROR, "CURL: Unable to add UDID header for fetching installer");
        return {};
    }
    if (!curl_slist_append(headers.get(), getAuthorizationHeader().c_str())) {
        KYV_LOG(LOG_ERROR, "CURL: Unable to add authorization header for fetching installer");
        return {};
    }
    setOption(easy, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers.get());

    std::string path;
    // Created after the handle and headers are complete, so the returns above leave nothing on
    // disk. From here on a failure has to close the file and then remove it.
    FileHandle file = InstallerFile::create(fileName, path);
    if (!file.valid())
        return {};
    // The callback gets the address of this local, so file must stay where it is, unmoved, until
    // the transfer is over.
    setOption(easy, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&file));

    MultiHandle multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
        KYV_LOG(LOG_ERROR, "CURL: Could not start the installer download: " + url);
        file.close();
        removeFile(path);
        return {};
    }
    // Made once adding the handle has succeeded, and declared after multi and handle so that it is
    // destroyed before them: the easy handle is detached, then the multi handle is cleaned up, and
    // the easy handle is freed last.
    Attached attached{multi.get(), easy};
    const auto stopping = [&] { return isExiting() || (cancelled && cancelled()); };
    KYV_LOG(LOG_INFO, "performing download");
    int running = 0;
    // The first call starts the transfer and sets running to 1; it drops to 0 when the transfer
    // ends, whether well or badly.
    curl_multi_perform(multi.get(), &running);
    while (running > 0 && !stopping()) {
        long waitMs = -1;
        curl_multi_timeout(multi.get(), &waitMs);
        // libcurl answers -1 when it has no timer pending. So -1 and 5000 both become 1000, 200
        // stays 200, and 0 means that work is due at once.
        if (waitMs < 0 || waitMs > kMaxWaitMs)
            waitMs = kMaxWaitMs;
        // Waits on the transfer's sockets, or the whole time when it has none.
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
        curl_multi_perform(multi.get(), &running);
    }

    bool keep = false;
    int queued = 0;
    // Asks for a stop once more, so a cancel that arrives just as the transfer ends still discards
    // the file. A stop therefore takes the same path as an empty message queue, and status keeps
    // the caller's value.
    CURLMsg* message = stopping() ? nullptr : curl_multi_info_read(multi.get(), &queued);
    if (message == nullptr) {
        KYV_LOG(LOG_ERROR, "curl returned no messages");
    } else if (message->msg != CURLMSG_DONE) {
        KYV_LOG(LOG_ERROR, "CURL: Could not perform curl operation to download installer url: " + url + " error is " + std::to_string(static_cast<int>(message->msg)));
    } else if (message->easy_handle != easy) {
        KYV_LOG(LOG_ERROR, "curl did not finish");
    } else {
        const CURLcode result = message->data.result;
        // Stays 0 when no reply came, as after a failed connection. That passes both status tests
        // below and is caught by the check on result.
        status = static_cast<int32_t>(responseCode(easy));
        if (status == 429) {
            curl_off_t after = 0;
            // libcurl reports 0 seconds when the reply had no Retry-After header; the 5 applies
            // when the query itself fails.
            retryAfter = curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &after) == CURLE_OK ? after : 5;
            KYV_LOG(LOG_ERROR, "Got 429, retry after is " + std::to_string(retryAfter));
        } else if (status >= 300) {
            KYV_LOG(LOG_WARN, "Installer download didn't give < 300, it gave " + std::to_string(status) + " will try again later");
        } else if (result != CURLE_OK) {
            // A transfer cut short is no installer, whatever its status.
            KYV_LOG(LOG_ERROR, std::string("CURL: installer download from ") + url + " failed: " + curl_easy_strerror(result));
        } else {
            KYV_LOG(LOG_INFO, "CURL: transfer result " + std::to_string(static_cast<int>(result)));
            KYV_LOG(LOG_INFO, "CURL: Successfully downloaded'" + url + " to file " + path);
            keep = true;
        }
    }
    // Looks again because shutdown may have begun while the result was being judged; a complete
    // file is then dropped too.
    if (isExiting()) {
        KYV_LOG(LOG_ERROR, "download cancelled due to shutdown message");
        keep = false;
    }
    // close() answers with an error, so the negation means success. It runs before both exits: the
    // caller receives a path whose file is no longer open here, and removal does not hit an open
    // file.
    const bool closed = !file.close();
    if (keep && closed)
        return path;
    removeFile(path);
    return {};
}
