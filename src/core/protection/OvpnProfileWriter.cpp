#include "core/protection/OvpnProfileWriter.h"

#include "common/KYVLogger.h"
#include "corelib/VTString.h"
#include "platform/files/FileHandle.h"
#include "platform/host/WinPath.h"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

using kyv::platform::FileHandle;
using kyv::platform::WinPath;

namespace {

constexpr const char* kRetryLine = "connect-retry-max 3\n";
// The path inside double quotes as OpenVPN reads it: backslashes doubled,
// the blank escaped.
constexpr const char* kAuthLine = "auth-user-pass \"c:\\\\ProgramData\\\\KYV\\ Connect\\\\kyvconnect-auth.conf\"\n";
constexpr const char* kDefaultPort = "1194";

// Directives that make OpenVPN run programs or load code.
constexpr std::string_view kScriptDirectives[] = {"plugin", "script-security", "up", "down", "route-up",
                                                  "route-pre-down", "ipchange", "tls-verify", "learn-address"};

// The directive's name: the line up to its first blank, tab or carriage return.
std::string_view firstWord(const std::string& line)
{
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return {};
    const size_t end = line.find_first_of(" \t\r", start);
    return std::string_view(line).substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool isScriptDirective(std::string_view word)
{
    for (std::string_view directive : kScriptDirectives) {
        if (word == directive)
            return true;
    }
    return false;
}

bool dropsForLocalDns(const std::string& line)
{
    return line.find("dhcp-option DNS") != std::string::npos || line.find("block-outside-dns") != std::string::npos;
}

// A decimal number at the start of the text (a carriage return after it is
// fine); empty when there is none or it leaves the signed 32-bit range.
std::optional<int32_t> portNumber(const std::string& text)
{
    int32_t value = 0;
    const char* first = text.data();
    const auto [next, problem] = std::from_chars(first, first + text.size(), value);
    if (problem != std::errc() || next == first)
        return std::nullopt;
    return value;
}

void skipping(const std::string& line)
{
    KYV_LOG(LOG_INFO, "Skipping line " + line);
}

} // namespace

OvpnProfileWriter::Profile OvpnProfileWriter::compose(const Input& input)
{
    Profile out;
    bool forcedWritten = false;
    for (const std::string& line : VTString::split(input.profile, "\n")) {
        const std::string_view word = firstWord(line);
        if (isScriptDirective(word)) {
            skipping(line);
        } else if (word == "remote" && !input.forceNodeIP.empty()) {
            if (!forcedWritten) {
                const std::string port = input.forceNodePort.empty() ? kDefaultPort : input.forceNodePort;
                out.text += "remote " + input.forceNodeIP + " " + port;
                forcedWritten = true;
                if (const auto number = portNumber(port))
                    out.gateway = Gateway{input.forceNodeIP, *number, false};
            }
        } else if (input.useLocalDns && dropsForLocalDns(line)) {
            skipping(line);
        } else {
            out.text += line;
            if (word == "remote") {
                const std::vector<std::string> pieces = VTString::split(line, " ");
                if (pieces.size() == 3) {
                    if (const auto number = portNumber(pieces[2]))
                        out.gateway = Gateway{pieces[1], *number, true};
                }
            }
        }
        out.text += '\n';
    }
    out.text += kRetryLine;
    if (input.hasCredentials)
        out.text += kAuthLine;
    return out;
}

bool OvpnProfileWriter::write(const std::string& windowsPath, const std::string& text)
{
    const std::filesystem::path target = WinPath::toHost(windowsPath);
    std::filesystem::path temporary = target;
    temporary += ".new";
    std::error_code ignored;
    // A file left by an earlier failure would keep its own permissions.
    std::filesystem::remove(temporary, ignored);

    FileHandle::Options options;
    options.access = FileHandle::Access::Write;
    options.disposition = FileHandle::Disposition::CreateOrTruncate;
    options.refuseLink = true;
    options.permissions = FileHandle::kOwnerOnly;
    std::error_code error;
    FileHandle file = FileHandle::open(temporary, options, error);
    if (!file.valid()) {
        KYV_LOG(LOG_ERROR, "Could not open ovpn file '" + windowsPath + "' for writing");
        return false;
    }
    std::string onDisk;
    onDisk.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            onDisk += '\r';
        onDisk += c;
    }
    const bool written = file.writeAll(onDisk, error);
    if (written) {
        file.flush();
        error = file.close();
    }
    if (!written || error) {
        KYV_LOG(LOG_WARN, "exception from flush/close of configFile:" + std::to_string(error.value()) + " meaning: " + error.message() + " path to configFile: " + windowsPath);
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    std::filesystem::rename(temporary, target, error);
    if (error) {
        KYV_LOG(LOG_ERROR, "Could not replace ovpn file '" + windowsPath + "': " + error.message());
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}
