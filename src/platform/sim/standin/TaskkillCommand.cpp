#include "StandinCommand.h"

#include "platform/processes/ProcessLauncher.h"

#include <cctype>
#include <fnmatch.h>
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

// taskkill ends processes by id (/PID) or image name (/IM, wildcards allowed);
// the ended process exits with 1, as a forced end by taskkill does.
StandinResult taskkill(const StandinInvocation& run)
{
    std::vector<std::string> pids;
    std::vector<std::string> images;
    for (size_t i = 0; i < run.args.size(); ++i) {
        bool hasValue = i + 1 < run.args.size();
        if (isSwitch(run.args[i], "PID") && hasValue)
            pids.push_back(run.args[++i]);
        else if (isSwitch(run.args[i], "IM") && hasValue)
            images.push_back(run.args[++i]);
    }
    StandinResult result;
    if (pids.empty() && images.empty()) {
        result.exitCode = 1;
        result.stderrText = "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\r\n";
        return result;
    }
    auto end = [&](uint32_t pid, const std::string& label) {
        Process process = Process::open(pid);
        if (process.valid() && pid != static_cast<uint32_t>(::getpid()) && process.terminate(1)) {
            result.stdoutText += "SUCCESS: The process " + label + " has been terminated.\r\n";
            return;
        }
        result.stderrText += "ERROR: The process " + label + " could not be terminated.\r\n";
        result.exitCode = 1;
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
            if (entry.pid == static_cast<uint32_t>(::getpid())
                || ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) != 0)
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
