// "c:\Program Files\KYV Connect\kyvvpn.exe" on the simulated host: maps the
// Windows command line the core gives it and becomes /usr/sbin/openvpn (the
// same process, so its id, its end and taskkill reach openvpn).
#include "platform/host/WinPath.h"
#include "platform/processes/WinCommandLine.h"
#include "platform/wintun/WintunStore.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using kyv::platform::WinCommandLine;
using kyv::platform::WinPath;
using kyv::platform::WintunStore;

namespace {

constexpr const char* kOpenVpn = "/usr/sbin/openvpn";
constexpr const char* kCredentialFile = "c:\\ProgramData\\KYV Connect\\kyvconnect-auth.conf";

// The profile names the product's credential file on its auth-user-pass line.
bool namesCredentialFile(const std::string& profile)
{
    std::ifstream file(WinPath::toHost(profile));
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("auth-user-pass", 0) == 0 && line.find("kyvconnect-auth.conf") != std::string::npos)
            return true;
    }
    return false;
}

int fail(const std::string& why)
{
    std::fprintf(stderr, "stand-in: kyvvpn: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char* line = std::getenv("KYV_COMMAND_LINE");
    std::vector<std::string> args;
    if (line) {
        args = WinCommandLine::split(line);
        if (!args.empty())
            args.erase(args.begin());
    } else {
        args.assign(argv + 1, argv + argc);
    }
    // Linux openvpn stops at this Windows-only line of the profile.
    std::vector<std::string> out = {kOpenVpn, "--ignore-unknown-option", "block-outside-dns"};
    bool credentials = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (arg == "--config") {
            const std::string profile = next();
            credentials = namesCredentialFile(profile);
            out.insert(out.end(), {arg, WinPath::toHost(profile).string()});
        } else if (arg == "--log") {
            out.insert(out.end(), {arg, WinPath::toHost(next()).string()});
        } else if (arg == "--management") {
            const std::string address = next();
            const std::string port = next();
            out.insert(out.end(), {arg, address, port});
            if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0)
                out.push_back(WinPath::toHost(next()).string());
        } else if (arg == "--dev-node") {
            // Linux names hold no blanks: the adapter's own Linux name.
            const std::string name = next();
            const auto adapter = WintunStore::findByName("KYV", name);
            if (!adapter)
                return fail("no Wintun adapter named " + name);
            out.insert(out.end(), {"--dev", adapter->linuxName, "--dev-type", "tun"});
        } else {
            out.push_back(arg);
        }
    }
    // openvpn refuses the escaped Windows path at its option check; the
    // later option wins.
    if (credentials)
        out.insert(out.end(), {"--auth-user-pass", WinPath::toHost(kCredentialFile).string()});
    std::vector<char*> exec;
    for (auto& arg : out)
        exec.push_back(arg.data());
    exec.push_back(nullptr);
    ::execv(kOpenVpn, exec.data());
    return fail(std::string("cannot run ") + kOpenVpn);
}
