/*
 * Reads the system's DNS servers from a PowerShell listing, splits the text into address-like
 * words and compares them with the prescribed server until one matches. Everything outside is
 * reached through hooks; the phase decides between comparing, nudging zero trust and the OpenVPN
 * check.
 */
#include "core/protection/DnsVerification.h"

#include "common/KYVLogger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace {

constexpr int kConnecting = 1;
constexpr int kConnected = 2;
constexpr int kPaused = 3;

std::optional<std::array<int, 4>> ipv4(const std::string& text)
{
    std::array<int, 4> parts{};
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t start = at;
        int value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 3)
            value = value * 10 + (text[at++] - '0');
        if (at == start || value > 255)
            return std::nullopt;
        parts[i] = value;
        if (i + 1 < parts.size()) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
    }
    if (at != text.size())
        return std::nullopt;
    return parts;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool addressCharacter(char c)
{
    // '%' belongs to the word, so fe80::1%12 stays whole and does not match fe80::1.
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '%';
}

} // namespace

bool DnsVerification::listsServer(const std::string& output, const std::string& server)
{
    const auto wanted4 = ipv4(server);
    const std::string wanted6 = lower(server);
    size_t i = 0;
    while (i < output.size()) {
        if (!addressCharacter(output[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < output.size() && addressCharacter(output[end]))
            ++end;
        const std::string word = output.substr(i, end - i);
        i = end;
        if (wanted4) {
            if (ipv4(word) == wanted4)
                return true;
        } else if (!wanted6.empty() && lower(word) == wanted6) {
            return true;
        }
    }
    return false;
}

void DnsVerification::verify()
{
    const std::string output = m_hooks.run(kSystemDnsCommand);
    const std::string expected = m_hooks.expectedDns();
    // Taken once, so that the tests below and the log line all speak of the same phase.
    const int phase = m_hooks.phase();
    if (!expected.empty() && phase == kConnected) {
        // Empty output is not counted as a mismatch: the command may have failed.
        if (!output.empty() && !listsServer(output, expected)) {
            KYV_LOG(LOG_INFO, "verifyDNSSettings: Expected DNS server is " + expected);
            KYV_LOG(LOG_INFO, "verifyDNSSettings: current DNS info does not contain expected value: " + output);
        }
    } else {
        // Reached when Connected too, if no server is prescribed; the phase test then leaves zero
        // trust as it is.
        if (m_hooks.zeroTrust() && (phase == kConnecting || phase == kPaused)) {
            // Resuming would undo a pause the user asked for.
            if (m_hooks.lztPausedByUser()) {
                KYV_LOG(LOG_INFO, "verifyDNSSettings: lzt is paused by user, leaving it paused");
            } else {
                m_hooks.setLztPaused(true);
                m_hooks.setLztPaused(false);
            }
        }
        KYV_LOG(LOG_INFO, std::string("verifyDNSSettings: Not making any changes.") + " Phase: " + std::to_string(phase) + " expected DNS: " + expected + " system DNS: " + output);
    }
    if (phase != kConnected && m_hooks.ensureOpenVpnNotRunning)
        m_hooks.ensureOpenVpnNotRunning();
}
