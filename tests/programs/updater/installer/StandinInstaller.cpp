// The release installer, as far as the updater relies on it: started as
// KYVConnect_v<version>.exe (or under the updater's second choice of name,
// tempKYVConnect_v<version>.exe), it lays the built programs and the crash handler
// into C:\Program Files\KYV Connect\<version>\ and exits 0.
//   KYVConnect_v<version>.exe [--incomplete] [--exit=N] [--hang] /backgroundUpgrade
// --incomplete leaves kyv_agent.exe out, --exit=N ends with N after the copy,
// --hang waits until it is ended. Anything else fails loudly.
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kyv::platform::ProcessLauncher;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "stand-in: %s\n", why.c_str());
    ProcessLauncher::exitProcess(2);
}

} // namespace

int main(int argc, char** argv)
{
    bool incomplete = false;
    bool hang = false;
    bool background = false;
    uint32_t exitCode = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--incomplete")
            incomplete = true;
        else if (argument == "--hang")
            hang = true;
        else if (argument.rfind("--exit=", 0) == 0)
            exitCode = static_cast<uint32_t>(std::strtoul(argument.c_str() + 7, nullptr, 10));
        else if (argument == "/backgroundUpgrade")
            background = true;
        else
            fail("unrecognised command " + argument);
    }
    if (!background)
        fail("unrecognised command: no /backgroundUpgrade");
    const std::string name = kyv::platform::ProcessIdentity::imagePath().filename().string();
    std::smatch match;
    static const std::regex pattern(R"((?:temp)?KYVConnect_v(\d+\.\d+\.\d+)\.exe)", std::regex::icase);
    if (!std::regex_match(name, match, pattern))
        fail("unrecognised installer name " + name);
    const fs::path folder = kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\" + match[1].str());
    fs::create_directories(folder);
    for (const char* program : {"kyvcore", "kyvwatchdog", "kyvconnect", "kyvupdater", "kyv_agent", "crashpad_handler"}) {
        if (incomplete && std::string(program) == "kyv_agent")
            continue;
        fs::copy_file(fs::path(KYV_BUILD_BIN_DIR) / program, folder / (std::string(program) + ".exe"),
                      fs::copy_options::overwrite_existing);
    }
    while (hang)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    ProcessLauncher::exitProcess(exitCode);
}
