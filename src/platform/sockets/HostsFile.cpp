/*
 * Answers host names from a hosts file under the simulated root, which is opened and parsed anew
 * for each look-up, so an edit takes effect at the next call.
 */
#include "platform/sockets/HostsFile.h"

#include "platform/host/WinPath.h"
#include "platform/sockets/OutboundGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <fstream>
#include <sstream>

namespace kyv::platform {

std::filesystem::path HostsFile::path()
{
    return WinPath::toHost(kWindowsPath);
}

std::vector<HostsFile::Entry> HostsFile::read()
{
    std::vector<Entry> entries;
    std::ifstream file(path());
    for (std::string line; std::getline(file, line);) {
        // Without a # find gives npos, and substr then keeps the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        Entry entry;
        in_addr parsed{};
        // inet_pton takes dotted IPv4 only, so blank lines and IPv6 ones such as ::1 are passed
        // over.
        if (!(words >> entry.address) || ::inet_pton(AF_INET, entry.address.c_str(), &parsed) != 1)
            continue;
        for (std::string name; words >> name;)
            entry.names.push_back(name);
        if (!entry.names.empty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> HostsFile::lookup(std::string_view name)
{
    // strcasecmp needs a terminated string, which a string_view does not promise.
    const std::string wanted(name);
    for (const Entry& entry : read())
        for (const std::string& candidate : entry.names)
            if (::strcasecmp(candidate.c_str(), wanted.c_str()) == 0)
                return entry.address;
    return std::nullopt;
}

std::optional<std::string> HostsFile::resolve(std::string_view name)
{
    if (auto address = lookup(name))
        return address;
    // Reached only on a miss; the verdict is not used, as the name stays unresolved either way.
    OutboundGuard::check("dns", name.empty() ? std::string_view("(no host)") : name, 53);
    return std::nullopt;
}

} // namespace kyv::platform
