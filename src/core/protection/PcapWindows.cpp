/*
 * Records a short packet capture on a thread of its own and afterwards trims the old capture files
 * of the same prefix. The two adapter functions each fix a file prefix and a filter list, pass the
 * setting check and end in startCapture, which claims an unused file name, runs a PktCap on it and
 * then hands the prefix to PktCapFileMgr. Both of these steps catch everything, since an exception
 * that left the body of a detached thread would terminate the process.
 */
#include "core/protection/PcapWindows.h"

#include "common/KYVLogger.h"
#include "core/protection/PktCap.h"
#include "core/protection/PktCapFileMgr.h"
#include "corelib/VTSettings.h"
#include "platform/files/FileHandle.h"
#include "platform/host/WinPath.h"

#include <exception>
#include <stdexcept>
#include <thread>

namespace {

// Counted for each prefix by itself, the file just written included.
constexpr size_t kFilesKept = 8;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // Blank text must return here: substr from npos would throw std::out_of_range.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A path of the log folder for this capture that no other capture has: two
// captures of one prefix in one second share the name, so the later one
// takes "_2", "_3", ... (sorting after the first). Made exclusively, so
// that neither another thread nor another process can take it meanwhile.
std::string ownCapturePath(const std::string& prefix)
{
    using kyv::platform::FileHandle;
    const std::string name = makeCaptureFileName(prefix);
    // Cuts the five characters of ".pcap" that makeCaptureFileName appends, so that the number
    // goes in before the extension, by which the clean-up finds the file.
    const std::string stem = name.substr(0, name.size() - 5);
    FileHandle::Options options;
    options.access = FileHandle::Access::Write;
    options.disposition = FileHandle::Disposition::CreateNew;
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string path =
            std::string(kCaptureFolder) + (attempt == 1 ? name : stem + "_" + std::to_string(attempt) + ".pcap");
        std::error_code error;
        // Only a name already taken leads to the next attempt. On any other error the path is
        // returned as it is, and PktCapFile::create then tries it again and logs its own failure.
        // On success the empty file holds the name until create truncates it.
        if (FileHandle::open(kyv::platform::WinPath::toHost(path), options, error).valid() ||
            error != std::errc::file_exists)
            return path;
    }
    throw std::runtime_error("no free capture file name for " + name);
}

} // namespace

std::string makeCaptureFileName(const std::string& prefix)
{
    const time_t now = time(nullptr);
    tm parts{};
    if (!gmtime_r(&now, &parts))
        throw std::runtime_error("gmtime failed");
    char text[64];
    // Fixed-width fields from year down to second make the text order of the names their time
    // order, on which PktCapFileMgr relies. Dots separate the time because Windows allows no colon
    // in a file name.
    if (strftime(text, sizeof text, "%Y-%m-%dT%H.%M.%S", &parts) == 0)
        throw std::runtime_error("strftime failed");
    return prefix + text + ".pcap";
}

void startCapture(const std::string& addressText, const std::string& prefix, const std::vector<CaptureFilter>& filters,
                  const CaptureLimits& limits)
{
    const std::string address = trimmed(addressText);
    try {
        const std::string path = ownCapturePath(prefix);
        PktCap capture(path, address, limits);
        capture.setFilters(filters);
        KYV_LOG(LOG_DEBUG, "startCapture: starting packet capture: " + path + ": " + address);
        if (!capture.run())
            KYV_LOG(LOG_WARN, "startCapture: ERROR: failed to capture all packets");
    } catch (const std::exception& error) {
        KYV_LOG(LOG_WARN, std::string("startCapture: ERROR: execption capturing packets: ") + error.what());
    } catch (...) {
        KYV_LOG(LOG_WARN, "startCapture: ERROR: unknown execption capturing packets");
    }
    // A try of its own, so that the clean-up also runs after a failed capture, which can leave its
    // file behind too.
    try {
        PktCapFileMgr(kFilesKept, kCaptureFolder, prefix).removeOldFiles();
    } catch (const std::exception& error) {
        KYV_LOG(LOG_WARN, std::string("startCapture: ERROR: execption removing old pcaps: ") + error.what());
    } catch (...) {
        KYV_LOG(LOG_WARN, "startCapture: ERROR: unknown execption removing old pcaps");
    }
}

void startCaptureIfEnabled(const std::string& address, const std::string& prefix,
                           const std::vector<CaptureFilter>& filters)
{
    if (VTSettings::getSetting("enablePacketCap") != "1")
        return;
    // The lambda holds copies, because the caller's strings and list may be gone before the
    // detached thread reads them.
    std::thread([address, prefix, filters] { startCapture(address, prefix, filters); }).detach();
}

void startPrimaryAdapterCapture(const std::string& address)
{
    // Each entry is address, port, protocol. The ICMP entry needs port 0, since ICMP packets are
    // parsed without ports; {0, 53, kUdp} keeps UDP from or to port 53 at any address.
    startCaptureIfEnabled(address, kPrimaryCapturePrefix,
                          {{0, 0, kIcmp}, {0, 51819, kUdp}, {0, 80, kUdp}, {0, 53, kUdp}});
}

void startTunnelAdapterCapture(const std::string& address)
{
    startCaptureIfEnabled(address, kTunnelCapturePrefix, {{0, 0, kIcmp}, {0, 80, kTcp}, {0, 53, kUdp}});
}
