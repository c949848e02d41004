/*
 * Moves files over HTTP with blocking libcurl calls: a multipart POST sends one, a GET fetches
 * one. Both directions take an easy handle from startTransfer, give up with false when it is
 * empty, set their options, perform, and then demand a 2xx status on top of a clean transfer. A
 * download is written to a ".part" neighbour of the target and renamed onto it once transfer,
 * status and close have all succeeded; otherwise that partial file is removed. The crash upload is
 * the general upload with a fixed part name and a file name built from the product version.
 */
#include "corelib/VTCurl.h"

#include "common/KYVLogger.h"
#include "corelib/CurlHandles.h"
#include "platform/host/WinPath.h"
#include "version/ProductVersion.h"

#include <cstdio>
#include <filesystem>
#include <vector>

using namespace CurlHandles;
using kyv::platform::WinPath;

namespace {

bool isSuccessStatus(long code)
{
    // Both ends count: 200 and 299 pass, while 304 or a redirect that was not followed fails. So
    // does the 0 that downloadFile uses for a transfer without a result.
    return code >= 200 && code <= 299;
}

struct FileCloser {
    // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
    void operator()(FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<FILE, FileCloser>;

// Downloads land here first, so that the target only ever holds a whole file.
std::filesystem::path partialName(const std::string& path)
{
    return WinPath::toHost(path + ".part");
}

void removeQuietly(const std::filesystem::path& path)
{
    // The overload with an error code does not throw, and a file that is already gone is no error
    // to it.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace

std::string VTCurl::crashFileName(const std::string& path)
{
    // The extension as Windows path rules define it: from the last dot of the
    // final component, none for a leading dot, "." or "..", and a stream
    // suffix after a colon is not part of it.
    const size_t separator = path.find_last_of("\\/");
    std::string finalName = separator == std::string::npos ? path : path.substr(separator + 1);
    finalName = finalName.substr(0, finalName.find(':'));
    const size_t dot = finalName.rfind('.');
    // Each test covers one case: "crash" has no dot, ".dmp" has it at 0, and ".." has it at 1, so
    // that name needs its own comparison. These get ".zip". For "C:\d\app.dmp:s" the final name
    // shrinks to "app.dmp", the dot is at 3, and the result ends in ".dmp".
    const bool hasExtension = dot != std::string::npos && dot != 0 && finalName != "..";
    return std::string("sentrelVersion") + kyv::productVersion() + (hasExtension ? finalName.substr(dot) : std::string(".zip"));
}

bool VTCurl::uploadCrashFile(const std::string& path, int32_t timeoutMs, const std::string& url)
{
    return uploadFile(url, timeoutMs, path, "crash_file", crashFileName(path));
}

bool VTCurl::uploadFile(const std::string& url, int32_t timeoutMs, const std::string& path, const std::string& partName,
                        const std::string& fileName)
{
    EasyHandle handle = startTransfer("CURL: uploadFile called before curl was ready: ",
                                      "CURL: uploadFile failed creating CURL object");
    if (!handle)
        return false;
    CURL* easy = handle.get();
    // An upload can follow minutes of quiet: a stale Date and Signature would
    // be refused.
    updateSignature();
    // The easy handle keeps bare pointers to this list and to the form below, so both have to live
    // until curl_easy_perform has returned.
    HeaderList headers(addStandardHeaders(nullptr));
    if (!headers) {
        KYV_LOG(LOG_ERROR, "Unable to add standard headers");
        return false;
    }
    MimeForm form(curl_mime_init(easy));
    curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
    if (!part) {
        KYV_LOG(LOG_ERROR, "CURL: uploadFile could not build its form");
        return false;
    }
    curl_mime_name(part, partName.c_str());
    // This stores the path and leaves the content to be read during the transfer, so the file must
    // stay in place until the upload ends.
    const CURLcode attached = curl_mime_filedata(part, WinPath::toHost(path).string().c_str());
    if (attached != CURLE_OK) {
        KYV_LOG(LOG_ERROR, "Unable to set file data from " + path + ":" + curl_easy_strerror(attached));
        return false;
    }
    // Has to follow curl_mime_filedata, which sets the part's file name to the local base name; in
    // the other order the server would see that name instead of fileName.
    curl_mime_filename(part, fileName.c_str());

    std::vector<char> reply;
    setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
    setStandardOptions(easy, true);
    setTimeouts(easy, wholeSeconds(timeoutMs));
    setOption(easy, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &VTCurl::writeToBuffer);
    setOption(easy, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&reply));
    setOption(easy, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers.get());
    setOption(easy, CURLOPT_MIMEPOST, "CURLOPT_MIMEPOST", form.get());

    // CURLE_OK says that the exchange went through, not that the server accepted the file; a 500
    // can arrive here as a success, hence the second check on the status.
    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
        KYV_LOG(LOG_ERROR, std::string("CURL: Failed to send, returned ") + curl_easy_strerror(result));
        return false;
    }
    // Callers count true as uploaded and only retry on false.
    const long code = responseCode(easy);
    if (!isSuccessStatus(code)) {
        KYV_LOG(LOG_ERROR, "CURL: upload of " + path + " was answered with status " + std::to_string(code));
        return false;
    }
    return true;
}

// path is also an output. If "C:\t\a.msi.part" cannot be opened, path becomes "C:\t\a.msi1" and
// the partial file "C:\t\a.msi1.part", and it stays changed even when false is returned. Callers
// must read path again afterwards.
bool VTCurl::downloadFile(const std::string& url, std::string& path, int32_t timeoutMs)
{
    EasyHandle handle = startTransfer("CURL: downloadFile called before curl was ready: ",
                                      "CURL: Could not initialize curl instance to download logo.");
    if (!handle)
        return false;
    CURL* easy = handle.get();
    setOption(easy, CURLOPT_URL, "CURLOPT_URL", url.c_str());
    setStandardOptions(easy, true);
    // The URL comes from a policy document: no local files, no plain HTTP,
    // also not by way of a redirect.
    setOption(easy, CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https");
    setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https");
    setOption(easy, CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 1L);
    setOption(easy, CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &VTCurl::writeToFile);
    setTimeouts(easy, wholeSeconds(timeoutMs));

    std::filesystem::path partial = partialName(path);
    // Mode "wb" empties a partial file left by an earlier run, so a download starts from nothing
    // and is not resumed.
    OpenFile file(std::fopen(partial.c_str(), "wb"));
    if (!file) {
        KYV_LOG(LOG_WARN, "Unable to open temp file for writing to save new installer: " + path);
        path += "1";
        KYV_LOG(LOG_INFO, "New temp filename to try writing to is " + path);
        partial = partialName(path);
        file.reset(std::fopen(partial.c_str(), "wb"));
        if (!file) {
            KYV_LOG(LOG_ERROR, "Unable to open second temp file for writing to save new installer: " + path);
            return false;
        }
    }
    // Set after the fallback, because the second attempt replaces the FILE that the callback
    // writes to.
    setOption(easy, CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(file.get()));
    const CURLcode result = curl_easy_perform(easy);
    // Closing flushes the last buffered bytes and can itself fail, for example on a full disk, so
    // its result counts as part of the download. release() hands the FILE over first; otherwise
    // the owner would close it a second time.
    const bool closed = std::fclose(file.release()) == 0;
    const long code = result == CURLE_OK ? responseCode(easy) : 0;

    if (result != CURLE_OK) {
        KYV_LOG(LOG_ERROR, std::string("CURL: Could not perform curl operation to download installer (")
                               + curl_easy_strerror(result) + "() url: " + url);
    } else if (!isSuccessStatus(code)) {
        // An error page is not the file that was asked for.
        KYV_LOG(LOG_ERROR, "CURL: download of " + url + " was answered with status " + std::to_string(code));
    } else if (!closed) {
        KYV_LOG(LOG_ERROR, "CURL: could not finish writing " + path + ".part");
    } else {
        std::error_code renameError;
        // The partial file lies in the target's own folder, so this is a plain rename and not a
        // copy.
        std::filesystem::rename(partial, WinPath::toHost(path), renameError);
        if (!renameError) {
            KYV_LOG(LOG_INFO, "CURL: Successfully downloaded'" + url + " to file " + path);
            return true;
        }
        KYV_LOG(LOG_ERROR, "CURL: could not move the download into place at " + path + ": " + renameError.message());
    }
    // The failed branches above, a failed rename included, fall through to here.
    removeQuietly(partial);
    return false;
}
