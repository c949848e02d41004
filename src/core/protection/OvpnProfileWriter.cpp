#include "core/protection/OvpnProfileWriter.h"

#include "common/KYVLogger.h"
#include "core/protection/OvpnLineReader.h"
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

// What a gateway's client profile is made of. Anything else is left out:
// openvpn runs as the service, and many of its options run programs, load
// code, or write or read files anywhere (up, plugin, setenv opt, log,
// status, writepid, cd, management, config, a key file's path ...).
constexpr std::string_view kKeptDirectives[] = {
    "client", "pull", "tls-client", "dev", "dev-type", "proto", "remote", "port", "rport", "lport", "nobind", "float",
    "remote-random", "remote-random-hostname", "resolv-retry", "connect-retry", "connect-retry-max", "connect-timeout",
    "server-poll-timeout", "explicit-exit-notify", "persist-key", "persist-tun", "persist-local-ip",
    "persist-remote-ip", "cipher", "ncp-ciphers", "data-ciphers", "data-ciphers-fallback", "auth", "auth-nocache",
    "auth-retry", "tls-cipher", "tls-ciphersuites", "tls-groups", "tls-version-min", "tls-version-max",
    "tls-cert-profile", "tls-timeout", "tls-exit", "hand-window", "key-direction", "verify-x509-name",
    "remote-cert-tls", "remote-cert-ku", "remote-cert-eku", "comp-lzo", "compress", "allow-compression", "reneg-sec",
    "reneg-bytes", "reneg-pkts", "keepalive", "ping", "ping-restart", "ping-exit", "ping-timer-rem", "verb", "mute",
    "mute-replay-warnings", "replay-window", "route", "route-ipv6", "route-gateway", "route-metric", "route-delay",
    "route-nopull", "redirect-gateway", "redirect-private", "dhcp-option", "block-outside-dns", "block-ipv6",
    "pull-filter", "tun-mtu", "mssfix", "fragment", "sndbuf", "rcvbuf", "topology", "windows-driver", "disable-dco",
    "push-peer-info", "allow-pull-fqdn", "ifconfig-nowarn"};

// Key material only as an inline block: as a line these name a file, which
// openvpn would read as the service.
constexpr std::string_view kKeptBlocks[] = {"ca", "cert", "key", "extra-certs", "tls-auth", "tls-crypt",
                                            "tls-crypt-v2", "pkcs12", "crl-verify"};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

template <size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name)
{
    for (std::string_view known : names) {
        if (name == known)
            return true;
    }
    return false;
}

// A name from the back end as a log line may show it.
std::string printable(std::string_view name)
{
    std::string out;
    for (char c : name.substr(0, 64))
        out += c >= ' ' && c <= '~' ? c : '?';
    return out;
}

constexpr const char* kNotNeeded = "a gateway's client profile has no use for it";
constexpr const char* kReadOtherwise = "openvpn could read it otherwise";

void leftOut(const std::string& what, const char* why)
{
    KYV_LOG(LOG_WARN, "Skipping ovpn " + what + ": " + why);
}

bool readableLine(const std::string& line)
{
    return line.size() <= OvpnLineReader::kLongestLine && line.find('\0') == std::string::npos;
}

// The index of the line that closes the inline block opened at
// lines[first]; none when no line does.
std::optional<size_t> blockEnd(const std::vector<std::string>& lines, size_t first, const std::string& tag)
{
    for (size_t at = first + 1; at < lines.size(); ++at) {
        if (OvpnLineReader::closesBlock(lines[at], tag))
            return at;
    }
    return std::nullopt;
}

// Why the block from lines[first] to lines[last] is left out; none when it
// stays.
const char* blockRefusal(const std::vector<std::string>& lines, size_t first, std::optional<size_t> last,
                         const std::string& tag)
{
    if (!last)
        return "openvpn would read the rest of the profile into it";
    for (size_t at = first; at <= *last; ++at) {
        if (!readableLine(lines[at]))
            return kReadOtherwise;
    }
    return listed(kKeptBlocks, tag) ? nullptr : kNotNeeded;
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
    const std::vector<std::string> lines = VTString::split(input.profile, "\n");
    for (size_t at = 0; at < lines.size(); ++at) {
        const std::string& line = lines[at];
        std::optional<std::vector<std::string>> words;
        if (readableLine(line)) {
            std::string_view text = line;
            // openvpn skips the mark at the start of the file only.
            if (at == 0 && text.starts_with(kByteOrderMark))
                text.remove_prefix(kByteOrderMark.size());
            words = OvpnLineReader::words(text);
        }
        if (!words) {
            leftOut("line " + std::to_string(at + 1), kReadOtherwise);
            out.text += '\n';
            continue;
        }
        if (words->empty()) {
            out.text += line + '\n';
            continue;
        }
        if (const std::optional<std::string> tag = OvpnLineReader::blockTag(*words)) {
            // A block left out goes whole, to where this reading ends it:
            // only empty lines remain of it for openvpn to read.
            const std::optional<size_t> end = blockEnd(lines, at, *tag);
            const char* refusal = blockRefusal(lines, at, end, *tag);
            const bool kept = refusal == nullptr;
            if (!kept)
                leftOut("inline block <" + printable(*tag) + ">", refusal);
            const size_t last = end ? *end : lines.size() - 1;
            for (; at <= last; ++at) {
                if (kept)
                    out.text += lines[at];
                out.text += '\n';
            }
            --at;
            continue;
        }
        const std::string_view word = OvpnLineReader::optionName(words->front());
        if (!listed(kKeptDirectives, word)) {
            leftOut("directive " + printable(word), kNotNeeded);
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
