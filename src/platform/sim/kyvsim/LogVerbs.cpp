#include "KyvsimVerb.h"

#include "platform/host/WinPath.h"
#include "platform/registry/ProtectedSettings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

namespace {
namespace fs = std::filesystem;
using kyv::platform::ProtectedSettings;
using kyv::platform::WinPath;

constexpr const char* kUsage = "[NAME|PATH] [--follow]";

// Where the programs write their logs: the product's folders and the
// system's temporary folder, as an administrator would look for them.
const char* const kLogFolders[] = {"C:\\ProgramData\\KYV Connect", "C:\\Program Files\\KYV Connect",
                                   "C:\\Windows\\Temp"};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isLog(const fs::path& file)
{
    const std::string name = lower(file.filename().string());
    // The writers' lock files carry their log's name.
    if (name.ends_with(".lock"))
        return false;
    return name.size() > 4 && (name.ends_with(".log") || name.find(".log.") != std::string::npos || (name.find("log") != std::string::npos && name.ends_with(".txt")));
}

std::vector<fs::path> allLogs()
{
    std::vector<fs::path> logs;
    for (const char* folder : kLogFolders) {
        std::error_code ec;
        const fs::path host = WinPath::toHost(folder);
        for (auto it = fs::recursive_directory_iterator(host, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && isLog(it->path()))
                logs.push_back(it->path());
        }
    }
    std::sort(logs.begin(), logs.end());
    return logs;
}

std::optional<std::vector<unsigned char>> hexBytes(const char* name, size_t length)
{
    const auto text = ProtectedSettings::get(name);
    if (!text || text->size() != 2 * length)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < length; ++i) {
        const std::string digits = text->substr(2 * i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(digits[0])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[1])))
            return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits, nullptr, 16)));
    }
    return bytes;
}

// AES-256-CBC over whole blocks without removing any padding: a live log's
// last block is rewritten at each write, so the caller decides what to keep.
std::optional<std::string> decryptBlocks(const std::vector<unsigned char>& key, const unsigned char* iv,
                                         const unsigned char* data, size_t size)
{
    if (size % 16 != 0)
        return std::nullopt;
    std::string plain(size + 16, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0, last = 0;
    const bool ok = context && EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv) == 1 &&
        EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
        EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plain.data()), &produced, data,
                          static_cast<int>(size)) == 1 &&
        EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plain.data()) + produced, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return std::nullopt;
    plain.resize(static_cast<size_t>(produced + last));
    return plain;
}

bool looksLikeText(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 || c == '\n' || c == '\r' || c == '\t'; });
}

// A log's plain text: the agent's start with the IV they were written with
// and pad each record with blanks; the core family's are one stream from
// the installed IV, its last block carrying the padding; a log written with
// the developer switch on is plain already.
std::optional<std::string> readLog(const fs::path& file, std::string& why)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        why = "cannot be read";
        return std::nullopt;
    }
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (raw.empty())
        return raw;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    if (lower(file.filename().string()).starts_with("kyvagentv2")) {
        const auto key = hexBytes("AgentLogKey", 32);
        if (!key) {
            why = "the agent's log key is not installed";
            return std::nullopt;
        }
        auto plain = raw.size() > 16 ? decryptBlocks(*key, bytes, bytes + 16, raw.size() - 16) : std::nullopt;
        if (plain && looksLikeText(*plain))
            return plain;
    } else {
        const auto key = hexBytes("LogCipherKey", 32);
        const auto iv = hexBytes("LogCipherIV", 16);
        if (!key || !iv) {
            why = "the log cipher key is not installed";
            return std::nullopt;
        }
        auto plain = decryptBlocks(*key, iv->data(), bytes, raw.size());
        if (plain) {
            const unsigned pad = static_cast<unsigned char>(plain->back());
            if (pad >= 1 && pad <= 16 && plain->size() >= pad &&
                std::all_of(plain->end() - pad, plain->end(), [pad](char c) { return static_cast<unsigned char>(c) == pad; }))
                plain->resize(plain->size() - pad);
            if (looksLikeText(*plain))
                return plain;
        }
    }
    if (looksLikeText(raw))
        return raw;
    why = "does not decrypt with the root's log keys";
    return std::nullopt;
}

// NAME is a log's file name (case ignored) in any of the log folders, with
// the copies rotated aside (NAME.0, NAME.1, ...), oldest first; a path
// names one file.
std::vector<fs::path> logsNamed(const std::string& name)
{
    std::error_code ec;
    if (name.find_first_of("/\\") != std::string::npos) {
        const fs::path host = name.find(':') == 1 ? WinPath::toHost(name) : fs::path(name);
        return fs::is_regular_file(host, ec) ? std::vector<fs::path>{host} : std::vector<fs::path>{};
    }
    const std::string wanted = lower(name);
    std::vector<std::pair<int, fs::path>> found;
    for (const auto& log : allLogs()) {
        const std::string file = lower(log.filename().string());
        if (file == wanted) {
            found.emplace_back(-1, log);
        } else if (file.starts_with(wanted + ".")) {
            const std::string suffix = file.substr(wanted.size() + 1);
            if (!suffix.empty() && std::all_of(suffix.begin(), suffix.end(), ::isdigit))
                found.emplace_back(std::stoi(suffix), log);
        }
    }
    // A higher number is an older copy; the live log comes last.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> logs;
    for (auto& [number, log] : found)
        logs.push_back(log);
    return logs;
}

int follow(const fs::path& live, size_t printed)
{
    // A tool's own loop: the live log is read again as it grows, and from its
    // beginning once it has been rotated away and started afresh.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::string why;
        const auto text = readLog(live, why);
        if (!text)
            continue;
        if (text->size() < printed)
            printed = 0;
        if (text->size() > printed) {
            std::cout << text->substr(printed) << std::flush;
            printed = text->size();
        }
    }
}

KyvsimVerb logsVerb("logs", kUsage, [](const std::vector<std::string>& args) {
    std::optional<std::string> name;
    bool following = false;
    for (const auto& arg : args) {
        if (arg == "--follow" || arg == "-f") {
            following = true;
        } else if (!arg.starts_with("-") && !name) {
            name = arg;
        } else {
            std::cerr << "usage: kyvsim logs " << kUsage << "\n";
            return 2;
        }
    }
    if (!name) {
        if (following) {
            std::cerr << "kyvsim logs: --follow needs the log's NAME\n";
            return 2;
        }
        for (const auto& log : allLogs()) {
            std::error_code ec;
            std::cout << WinPath::toWindows(log) << "\t" << fs::file_size(log, ec) << "\n";
        }
        return 0;
    }
    const auto logs = logsNamed(*name);
    if (logs.empty()) {
        std::cerr << "kyvsim logs: no log named " << *name << " (kyvsim logs lists them)\n";
        return 1;
    }
    size_t printed = 0;
    for (const auto& log : logs) {
        std::string why;
        const auto text = readLog(log, why);
        if (!text) {
            std::cerr << "kyvsim logs: " << WinPath::toWindows(log) << " " << why << "\n";
            return 1;
        }
        std::cout << *text;
        printed = text->size();
    }
    std::cout << std::flush;
    return following ? follow(logs.back(), printed) : 0;
});

} // namespace
