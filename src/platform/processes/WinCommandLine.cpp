/*
 * Turns a Windows command line into arguments, quotes single arguments, and finds the host program
 * a line names. Splitting and quoting must follow the same backslash rules, or an argument would
 * not survive the round trip. Resolving takes candidate names from the front of the line and tests
 * them against the path map, the system folder and PATH. No state is kept between calls.
 */
#include "platform/processes/WinCommandLine.h"

#include "platform/sim/SimInstall.h"
#include "platform/host/WinPath.h"

#include <cstdlib>
#include <unistd.h>

namespace kyv::platform {
namespace fs = std::filesystem;

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A directory can carry the execute bit too, so the file type is tested first; the error code
// makes a missing path give false instead of throwing.
bool runnable(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool hasFolder(std::string_view name)
{
    return name.find_first_of("\\/:") != std::string_view::npos;
}

std::optional<fs::path> onHostPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // Only an unset PATH gets the default folders; one that is set but empty finds nothing.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        if (!folder.empty() && runnable(fs::path(folder) / name))
            return fs::path(folder) / name;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

std::optional<WinCommandLine::Program> resolveName(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    bool hasExtension = fs::path(name).has_extension();
    if (hasFolder(name)) {
        std::string windows = name;
        fs::path host = WinPath::toHost(windows);
        if (!runnable(host) && !hasExtension) {
            windows += ".exe";
            host = WinPath::toHost(windows);
        }
        if (runnable(host))
            return WinCommandLine::Program{windows, host};
        // A host program named by its own path (a build's program run by a tool or test).
        if (name.front() == '/' && runnable(name))
            return WinCommandLine::Program{WinPath::toWindows(name), fs::path(name)};
        return std::nullopt;
    }
    std::string withExe = hasExtension ? name : name + ".exe";
    std::string system = std::string(SimInstall::kSystemFolder) + "\\" + withExe;
    if (fs::path host = WinPath::toHost(system); runnable(host))
        return WinCommandLine::Program{WinPath::toWindows(host), host};
    // The real Linux tools (sh, openvpn, ...) stand for themselves.
    std::string plain = name;
    // Makes sh.exe findable as sh, though the full name is tried first.
    if (plain.size() > 4 && fs::path(plain).extension() == ".exe")
        plain.resize(plain.size() - 4);
    for (const std::string& candidate : {name, plain}) {
        if (auto host = onHostPath(candidate))
            return WinCommandLine::Program{WinPath::toWindows(*host) + (host->has_extension() ? "" : ".exe"), *host};
    }
    return std::nullopt;
}

} // namespace

// The result has at least one element, as an empty line yields an empty program name; resolve
// relies on that when it takes the front.
std::vector<std::string> WinCommandLine::split(std::string_view line)
{
    std::vector<std::string> args;
    size_t i = 0;
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"')
            program.push_back(line[i++]);
        if (i < line.size())
            ++i;
    } else {
        while (i < line.size() && !isBlank(line[i]))
            program.push_back(line[i++]);
    }
    args.push_back(std::move(program));
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i >= line.size())
        return args;

    std::string current;
    bool inQuotes = false;
    // Tells an empty quoted argument from none: in x "" y the quotes set it, so an empty string is
    // stored, while a second blank in a row stores nothing.
    bool pending = true;
    while (i < line.size()) {
        char c = line[i];
        if (isBlank(c) && !inQuotes) {
            if (pending)
                args.push_back(std::move(current));
            current.clear();
            pending = false;
            ++i;
            continue;
        }
        pending = true;
        if (c == '\\') {
            size_t count = 0;
            while (i < line.size() && line[i] == '\\') {
                ++count;
                ++i;
            }
            // Backslashes are escapes only before a quote. Three and a quote give one backslash
            // and a literal quote; two give one backslash and leave the quote to the next round,
            // where it opens or closes.
            if (i < line.size() && line[i] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current.push_back('"');
                    ++i;
                }
            } else {
                current.append(count, '\\');
            }
            continue;
        }
        if (c == '"') {
            // Inside quotes a doubled quote is one literal quote.
            if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
                current.push_back('"');
                i += 2;
                continue;
            }
            inQuotes = !inQuotes;
            ++i;
            continue;
        }
        current.push_back(c);
        ++i;
    }
    if (pending)
        args.push_back(std::move(current));
    return args;
}

std::string WinCommandLine::quote(std::string_view argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(argument);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known: one before a quote becomes
        // 2*1+1 = 3, one before a letter stays one.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote comes next and would be escaped by an undoubled backslash.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::optional<WinCommandLine::Program> WinCommandLine::resolve(std::string_view line)
{
    if (line.empty())
        return std::nullopt;
    if (line.front() == '"')
        return resolveName(split(line).front());
    size_t end = 0;
    // For C:\My Tools\run.exe -v the candidates are C:\My, then C:\My Tools\run.exe; the shortest
    // runnable one wins.
    for (;;) {
        end = line.find_first_of(" \t", end);
        std::string candidate(line.substr(0, end));
        if (auto program = resolveName(candidate))
            return program;
        if (end == std::string_view::npos)
            return std::nullopt;
        ++end;
    }
}

} // namespace kyv::platform
