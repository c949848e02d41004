#include "StandinCommand.h"

#include "platform/processes/ProcessLauncher.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fnmatch.h>
#include <fstream>
#include <set>
#include <unistd.h>

namespace {
using namespace kyv::platform;

bool isSwitch(const std::string& arg, const char* name)
{
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
        return false;
    std::string rest = arg.substr(1);
    for (auto& c : rest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return rest == name;
}

std::string imageName(const std::string& image)
{
    return image.substr(image.find_last_of("\\/") + 1);
}

uint32_t parentOf(uint32_t pid)
{
    // A process that ends while its line is read fails the read (ESRCH).
    std::string text;
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return 0;
    }
    // The name in parentheses may hold blanks: the fields after it are fixed.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    unsigned parent = 0;
    return std::sscanf(text.c_str() + close + 1, " %c %u", &state, &parent) == 2 ? parent : 0;
}

// The processes started by pid, their children and so on, leaves first.
std::vector<uint32_t> descendants(uint32_t pid)
{
    std::vector<std::pair<uint32_t, uint32_t>> links;
    for (const auto& entry : ProcessLauncher::list())
        links.emplace_back(entry.pid, parentOf(entry.pid));
    std::vector<uint32_t> out;
    std::set<uint32_t> seen{pid};
    std::vector<uint32_t> parents{pid};
    while (!parents.empty()) {
        uint32_t parent = parents.back();
        parents.pop_back();
        for (const auto& [child, itsParent] : links) {
            if (itsParent == parent && seen.insert(child).second) {
                out.push_back(child);
                parents.push_back(child);
            }
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// taskkill ends processes by id (/PID) or image name (/IM, wildcards allowed),
// with /T their child processes too; the ended process exits with 1, as a
// forced end by taskkill does. Windows ends a console program without a
// window only when forced, so every end here is forced and /F changes nothing.
StandinResult taskkill(const StandinInvocation& run)
{
    std::vector<std::string> pids;
    std::vector<std::string> images;
    bool tree = false;
    for (size_t i = 0; i < run.args.size(); ++i) {
        bool hasValue = i + 1 < run.args.size();
        if (isSwitch(run.args[i], "PID") && hasValue)
            pids.push_back(run.args[++i]);
        else if (isSwitch(run.args[i], "IM") && hasValue)
            images.push_back(run.args[++i]);
        else if (isSwitch(run.args[i], "T"))
            tree = true;
        else if (!isSwitch(run.args[i], "F"))
            return StandinCommand::unrecognised();
    }
    StandinResult result;
    if (pids.empty() && images.empty()) {
        result.exitCode = 1;
        result.stderrText = "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\r\n";
        return result;
    }
    auto endOne = [&](uint32_t pid, const std::string& label) {
        Process process = Process::open(pid);
        if (process.valid() && pid != static_cast<uint32_t>(::getpid()) && process.terminate(1)) {
            result.stdoutText += "SUCCESS: The process " + label + " has been terminated.\r\n";
            return;
        }
        result.stderrText += "ERROR: The process " + label + " could not be terminated.\r\n";
        result.exitCode = 1;
    };
    auto end = [&](uint32_t pid, const std::string& label) {
        // The tree is taken before its root ends: orphans would leave it.
        std::vector<uint32_t> children = tree ? descendants(pid) : std::vector<uint32_t>();
        endOne(pid, label);
        for (uint32_t child : children) {
            Process process = Process::open(child);
            if (process.valid() && child != static_cast<uint32_t>(::getpid()) && process.terminate(1))
                result.stdoutText += "SUCCESS: The process with PID " + std::to_string(child) + " (child process of PID " + std::to_string(pid) + ") has been terminated.\r\n";
        }
    };
    for (const auto& text : pids) {
        uint32_t pid = 0;
        try {
            pid = static_cast<uint32_t>(std::stoul(text));
        } catch (const std::exception&) {
        }
        if (!pid || !Process::open(pid).valid()) {
            result.stderrText += "ERROR: The process \"" + text + "\" not found.\r\n";
            result.exitCode = 128;
            continue;
        }
        end(pid, "with PID " + text);
    }
    for (const auto& pattern : images) {
        bool found = false;
        for (const auto& entry : ProcessLauncher::list()) {
            std::string name = imageName(entry.image);
            if (entry.pid == static_cast<uint32_t>(::getpid()) || ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) != 0)
                continue;
            found = true;
            end(entry.pid, "\"" + name + "\" with PID " + std::to_string(entry.pid));
        }
        if (!found) {
            result.stderrText += "ERROR: The process \"" + pattern + "\" not found.\r\n";
            result.exitCode = 128;
        }
    }
    return result;
}

StandinCommand command("taskkill", taskkill);

} // namespace
