#include "core/sync/Certificates.h"

#include "common/KYVLogger.h"
#include "corelib/Base64.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/host/Win32Error.h"
#include "platform/host/WinPath.h"
#include "platform/processes/WinCommandLine.h"
#include "platform/registry/Registry.h"

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace Certificates {

namespace {

using kyv::platform::MachineCertStore;
using kyv::platform::Registry;
using kyv::platform::Win32Error;
using kyv::platform::WinCommandLine;
using kyv::platform::WinPath;

constexpr const char* kCertutil = "c:\\Program Files\\KYV Connect\\certutil\\certutil.exe";
constexpr const char* kNickname = "Velto CA";
constexpr const char* kTrust = "TC,c,";
constexpr const char* kTemporaryFile = "c:\\Program Files\\KYV Connect\\certificate.pem";
constexpr const char* kProfileList = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char* kFirefoxProfiles = "\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles";
constexpr const char* kDatabase = "cert9.db";
constexpr const char* kMarker = "Velto";
// certutil -D of a nickname the database does not hold.
constexpr const char* kNoSuchNickname = "could not find certificate named";
// CertGetNameStringA writes into a 128-byte buffer.
constexpr size_t kNameBuffer = 128;

std::atomic<int64_t> s_idleNs{5 * VTProcess::kNanosPerSecond};
std::atomic<int64_t> s_totalNs{10 * VTProcess::kNanosPerSecond};

// The lines between the first and the last non-empty line, joined with line feeds.
std::string base64Body(const std::string& certificate)
{
    std::vector<std::string> pieces;
    std::istringstream in(certificate);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            pieces.push_back(line);
    std::string body;
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        if (!body.empty())
            body += "\n";
        body += pieces[i];
    }
    return body;
}

std::string sha1Of(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    return bytesToHex(digest, length);
}

std::string displayName(const std::string& name)
{
    return name.substr(0, kNameBuffer - 1);
}

enum class Removal { Removed,
                     Missing,
                     Failed };

Removal removeFromStore(const std::string& fingerprint, const std::string& store)
{
    if (fingerprint.empty()) {
        KYV_LOG(LOG_ERROR, "No hash given to remove, skipping removal");
        return Removal::Failed;
    }
    KYV_LOG(LOG_DEBUG, "Removing certificate with fingerprint " + fingerprint);
    std::vector<MachineCertStore::Certificate> certificates;
    if (MachineCertStore::list(store, certificates) != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Unable to open certificate store " + store + " to remove certificate with hash " + fingerprint);
        return Removal::Failed;
    }
    for (const auto& certificate : certificates) {
        const std::string digest = sha1Of(certificate.der);
        if (fingerprint.find(digest) == std::string::npos)
            continue;
        if (uint32_t error = MachineCertStore::remove(store, certificate.thumbprint)) {
            KYV_LOG(LOG_ERROR, "Unable to remove certificate from machine certificate store, error is " + std::to_string(error));
            return Removal::Failed;
        }
        KYV_LOG(LOG_INFO, "Successfully removed certificate from machine certificate store");
        return Removal::Removed;
    }
    return Removal::Missing;
}

// Nicknames come from a user's own database and folders from a user's
// profile: each must reach certutil as exactly one argument.
std::string quoted(const std::string& value)
{
    return WinCommandLine::quote(value);
}

struct Run {
    int64_t code;
    std::string output;
};

Run runCertutil(const std::string& commandLine)
{
    Run run{0, {}};
    std::string errors;
    run.code = VTProcess::runProcess(commandLine, &run.output, &errors, u"", s_idleNs.load(), s_totalNs.load());
    run.output += errors;
    return run;
}

// A nickname's line of the listing: the nickname, then blanks, then the
// trust attributes (three comma-separated flag sets, in NSS's own order).
std::string nicknameOf(std::string line)
{
    auto trim = [](std::string& text) {
        const char* blanks = " \t\r";
        text.erase(0, text.find_first_not_of(blanks));
        text.erase(text.find_last_not_of(blanks) + 1);
    };
    trim(line);
    const size_t gap = line.find_last_of(" \t");
    if (gap != std::string::npos) {
        const std::string last = line.substr(gap + 1);
        size_t commas = 0;
        bool flags = true;
        for (char c : last) {
            if (c == ',')
                ++commas;
            else if (!std::isalpha(static_cast<unsigned char>(c)))
                flags = false;
        }
        if (flags && commas == 2)
            line.erase(gap);
    }
    trim(line);
    return line;
}

// No component from the user's profile folder down is a link (a reparse
// point on Windows): the folders are their users' to change.
bool isPlain(const std::filesystem::path& path, bool directory)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || std::filesystem::is_symlink(status))
        return false;
    return directory ? std::filesystem::is_directory(status) : std::filesystem::is_regular_file(status);
}

bool plainProfilesFolder(const std::string& profileImage)
{
    std::string walked = profileImage;
    if (!isPlain(WinPath::toHost(walked), true))
        return false;
    std::istringstream parts(std::string(kFirefoxProfiles).substr(1));
    for (std::string part; std::getline(parts, part, '\\');) {
        walked += "\\" + part;
        if (!isPlain(WinPath::toHost(walked), true))
            return false;
    }
    return true;
}

struct Walk {
    bool foundDatabase = false;
    bool succeeded = false;
};

void handleProfile(const std::string& folder, bool add, Walk& walk)
{
    std::vector<std::string> extraNicknames;
    if (!add) {
        const std::string list = quoted(kCertutil) + " -L -d " + quoted(folder);
        KYV_LOG(LOG_DEBUG, "addRemoveCA: Running list command: " + list);
        const Run listing = runCertutil(list);
        std::istringstream lines(listing.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line.find(kMarker) == std::string::npos)
                continue;
            const std::string nickname = nicknameOf(line);
            KYV_LOG(LOG_DEBUG, "Found nickname \"" + nickname + "\"");
            if (nickname != kNickname && !nickname.empty())
                extraNicknames.push_back(nickname);
        }
    }
    const std::string command = add ? quoted(kCertutil) + " -A -n " + quoted(kNickname) + " -t " + quoted(kTrust) + " -d " + quoted(folder) + " -i " + quoted(kTemporaryFile)
                                    : quoted(kCertutil) + " -D -n " + quoted(kNickname) + " -d " + quoted(folder);
    KYV_LOG(LOG_DEBUG, "addRemoveCA Running certutil command: " + command);
    const Run run = runCertutil(command);
    if (run.code == 0) {
        walk.succeeded = true;
        KYV_LOG(LOG_DEBUG, add ? "Injected ca into firefox profile" : "Removed ca from firefox profile");
    } else if (!add && run.output.find(kNoSuchNickname) != std::string::npos) {
        // Already gone from this profile, which is what removing asks for.
        walk.succeeded = true;
        KYV_LOG(LOG_DEBUG, "ca not present in firefox profile, nothing to remove");
    } else {
        KYV_LOG(LOG_WARN, "Failure running certutil, output is " + run.output);
    }
    for (const std::string& nickname : extraNicknames) {
        KYV_LOG(LOG_DEBUG, "addRemoveCA: Running nickname command: " + nickname);
        const Run extra = runCertutil(quoted(kCertutil) + " -D -n " + quoted(nickname) + " -d " + quoted(folder));
        if (extra.code != 0) {
            KYV_LOG(LOG_WARN, "Failure running certutil, output is " + extra.output);
            continue;
        }
        walk.succeeded = true;
        KYV_LOG(LOG_DEBUG, "Removed intermediate ca from firefox profile with nickname " + nickname);
    }
}

} // namespace

void setCommandLimits(CommandLimits limits)
{
    s_idleNs = limits.idleNs;
    s_totalNs = limits.totalNs;
}

CommandLimits defaultCommandLimits()
{
    return {5 * VTProcess::kNanosPerSecond, 10 * VTProcess::kNanosPerSecond};
}

std::string bytesToHex(const unsigned char* bytes, size_t count)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string sha1Fingerprint(std::string certificate)
{
    return sha1Of(decodeBase64(base64Body(certificate)));
}

bool addCertificateToStore(std::string certificate, std::string store)
{
    if (certificate.empty()) {
        KYV_LOG(LOG_ERROR, "Certificate to add to store is empty");
        return false;
    }
    const std::string body = base64Body(certificate);
    KYV_LOG(LOG_DEBUG, "Adding certificate with data " + body);
    if (!MachineCertStore::storeExists(store)) {
        KYV_LOG(LOG_ERROR, "Unable to open system store");
        return false;
    }
    if (uint32_t error = MachineCertStore::add(store, decodeBase64(body))) {
        KYV_LOG(LOG_ERROR, "Certificate failed to be added to system store" + store + " error is " + std::to_string(error));
        return false;
    }
    KYV_LOG(LOG_INFO, "Certificate successfully added to system store: " + store);
    return true;
}

bool removeCertificateByFingerprint(std::string fingerprint, std::string store)
{
    return removeFromStore(fingerprint, store) == Removal::Removed;
}

void removeOldCertificates(std::string store)
{
    KYV_LOG(LOG_DEBUG, "Removing any old certificates from store: " + store);
    std::vector<MachineCertStore::Certificate> certificates;
    if (MachineCertStore::list(store, certificates) != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Unable to open certificate store " + store + " to remove old certificates");
        return;
    }
    for (const auto& certificate : certificates) {
        const std::string issuer = displayName(certificate.issuer);
        if (issuer.find(KYV_GATEWAY_ISSUER_NAME) == std::string::npos) {
            KYV_LOG(LOG_TRACE, "Found certificate with name " + issuer + " not removing.");
            continue;
        }
        if (uint32_t error = MachineCertStore::remove(store, certificate.thumbprint))
            KYV_LOG(LOG_ERROR, "Unable to remove certificate from machine certificate store, error is " + std::to_string(error));
        else
            KYV_LOG(LOG_INFO, "Successfully removed certificate from machine certificate store with name " + issuer);
    }
}

bool addRemoveCA(std::string certificate, std::string fingerprint, bool add)
{
    if (add) {
        if (!addCertificateToStore(certificate, "ROOT"))
            return false;
    } else {
        const Removal removal = removeFromStore(fingerprint, "ROOT");
        if (removal == Removal::Failed)
            return false;
        // A root that is already gone must not keep the Firefox copies (or an
        // uninstall) waiting for ever.
        if (removal == Removal::Missing)
            KYV_LOG(LOG_INFO, "No certificate with fingerprint " + fingerprint + " in the machine store, removing it from firefox profiles");
    }
    const std::filesystem::path temporary = WinPath::toHost(kTemporaryFile);
    if (add) {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << certificate;
    }
    std::vector<std::string> accounts;
    if (Registry::listSubkeys(kProfileList, Registry::View::Native64, accounts) != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Unable to read registry key for profile list");
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        return false;
    }
    Walk walk;
    for (const std::string& account : accounts) {
        Registry::Value value;
        std::string image;
        if (Registry::getValue(std::string(kProfileList) + "\\" + account, "ProfileImagePath",
                               Registry::View::Native64, value) == Win32Error::kSuccess)
            image = value.data.substr(0, value.data.find('\0'));
        if (image.empty()) {
            KYV_LOG(LOG_DEBUG, "No ProfileImagePath for that profile, continuing");
            continue;
        }
        const std::string profiles = image + kFirefoxProfiles;
        KYV_LOG(LOG_TRACE, "Checking for profiles at " + profiles);
        if (!plainProfilesFolder(image))
            continue;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(WinPath::toHost(profiles), ec)) {
            const std::string name = entry.path().filename().string();
            // A folder name that cannot be one quoted argument is not a Firefox profile.
            if (name.find('"') != std::string::npos || !isPlain(entry.path(), true) || !isPlain(entry.path() / kDatabase, false))
                continue;
            const std::string folder = profiles + "\\" + name;
            walk.foundDatabase = true;
            KYV_LOG(LOG_DEBUG, "Found mozilla firefox certificate store at " + folder + "\\" + kDatabase);
            handleProfile(folder, add, walk);
        }
    }
    if (add) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
    }
    return !walk.foundDatabase || walk.succeeded;
}

bool uninstallCA()
{
    const std::string fingerprint = VTSettings::getSetting("injf");
    if (fingerprint.empty())
        return true;
    if (!addRemoveCA("", fingerprint, false)) {
        KYV_LOG(LOG_ERROR, "Failure removing CA from system and firefox stores");
        return false;
    }
    KYV_LOG(LOG_INFO, "Successfully removed ca from system and firefox stores");
    VTSettings::deleteSetting("injf");
    return true;
}

} // namespace Certificates
