/*
 * Answers questions about the host: its Windows version and architecture, its processes, its
 * domain membership and whether a certificate is currently valid. The version, distribution and
 * architecture calls each query the system afresh, and nothing is cached between calls. The user
 * agent text builds on the architecture, and ending a process builds on the PID lookup.
 * Certificate checks use OpenSSL, whose objects are all released before the result is returned.
 */
#include "agent/sys/SystemInformation.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "agent/sys/Win32Error.h"
#include "agent/interim/WindowsApiInterim.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/system/SystemInfo.h"
#include "platform/system/UtcTime.h"

namespace kyv::agent::sys {

Result<std::string> SystemInformation::OSVersion()
{
    OSVersionInfo info;
    if (Error err = WindowsApiInterim::RtlGetVersion(info)) return {{}, err};
    return {std::to_string(info.MajorVersion) + "." + std::to_string(info.MinorVersion) + "." + std::to_string(info.BuildNumber), {}};
}

Result<std::string> SystemInformation::OSDistro()
{
    OSVersionInfo info;
    if (Error err = WindowsApiInterim::RtlGetVersion(info)) return {{}, err};
    return {info.ProductType == 1 ? "Workstation" : "Server", {}};
}

Result<std::string> SystemInformation::CPUArch()
{
    OSVersionInfo info;
    if (Error err = WindowsApiInterim::RtlGetVersion(info)) return {{}, err};
    // The machine type query exists from build 22000 on, so older systems are not asked:
    // 10.0.19045 gives "x64" even on an ARM64 machine.
    if (info.MajorVersion >= 10 && info.BuildNumber >= 22000) {
        auto attributes = WindowsApiInterim::GetMachineTypeAttributes(platform::SystemInfo::kMachineArm64);
        // A failed query is not passed on; the answer falls back to "x64".
        if (!attributes.err && (attributes.value & platform::SystemInfo::kKernelEnabled)) return {"arm64", {}};
    }
    return {"x64", {}};
}

std::string SystemInformation::UserAgentPrefix()
{
    auto arch = CPUArch();
    return "Mozilla/5.0 (Windows NT 10.0; Win64; " + (arch.err ? std::string("Unknown") : arch.value) + ")";
}

Result<std::int64_t> SystemInformation::GetProcessPid(const std::string& imageName)
{
    return WindowsApiInterim::GetProcessPid(imageName);
}

Result<std::string> SystemInformation::GetProcessUser(const std::string& imageName)
{
    return WindowsApiInterim::GetProcessUser(imageName);
}

Error SystemInformation::KillProcess(const std::string& imageName)
{
    auto pid = GetProcessPid(imageName);
    if (pid.err) return Error::make("failed to find process PID for " + imageName + " with error: " + pid.err.text());
    // The process may end between the PID lookup and this call, so an invalid handle is an
    // expected outcome.
    auto process = platform::Process::open(static_cast<std::uint32_t>(pid.value));
    // OpenProcess answers a process that is gone with ERROR_INVALID_PARAMETER.
    if (!process.valid())
        return Error::make("failed to get process " + imageName + " by PID: " +
                           win32Text(platform::Win32Error::kInvalidParameter));
    std::uint32_t cause = 0;
    if (!process.terminate(1, &cause))
        return Error::make("failed to kill process " + imageName + " PID: " + std::to_string(pid.value) + ": " + win32Text(cause));
    return {};
}

Result<bool> SystemInformation::DeviceInDomain()
{
    auto status = platform::SystemInfo::joinStatus();
    // joinStatus gives no error code of its own, so a fixed one supplies the text.
    if (!status) return {false, Error::wrapText("deviceInDomain: NetGetJoinInformation failed with error", win32Error(1355))};
    return {*status == 3, {}};
}

Result<bool> SystemInformation::IsCertValid(std::chrono::system_clock::time_point now, std::string_view pem)
{
    const Error decodeError = Error::make("IsCertValid: failed to decode data");
    // The BIO reads the caller's bytes in place without copying them, so pem must stay alive until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Text ahead of the first block is skipped, but the block's type is not checked. If a private
    // key comes before the certificate, decoding fails below instead of moving on to the next
    // block.
    bool found = bio && PEM_read_bio(bio, &name, &header, &data, &length) == 1;
    BIO_free(bio);
    X509* cert = nullptr;
    if (found) {
        // d2i_X509 advances the pointer it is given. The copy keeps data at the start of the
        // allocation, which OPENSSL_free needs.
        const unsigned char* p = data;
        cert = d2i_X509(nullptr, &p, length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!cert) return {false, decodeError};
    std::tm notBefore{}, notAfter{};
    // Both times belong to the certificate, so they must be converted before X509_free.
    bool ok = ASN1_TIME_to_tm(X509_get0_notBefore(cert), &notBefore) == 1 && ASN1_TIME_to_tm(X509_get0_notAfter(cert), &notAfter) == 1;
    X509_free(cert);
    if (!ok) return {false, decodeError};
    // The broken-down times are in UTC; a local time conversion would shift the validity by the
    // zone's offset.
    auto toTime = [](std::tm& tm) { return std::chrono::system_clock::from_time_t(platform::UtcTime::toTime(tm)); };
    // The certificate's times are whole seconds but now has a fraction: with an end of 12:00:00,
    // exactly 12:00:00 is valid and 12:00:00.5 is not.
    return {!(now < toTime(notBefore)) && !(now > toTime(notAfter)), {}};
}

} // namespace kyv::agent::sys
