#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The simulated machine's hosts file, C:\Windows\System32\drivers\etc\hosts
// under the root, in Windows' format: an address, blanks, one or more names,
// "#" to the end of a line a comment. The simulated host asks no DNS server,
// so a name it resolves is one this file holds (and localhost).
class HostsFile {
public:
    static constexpr const char* kWindowsPath = "C:\\Windows\\System32\\drivers\\etc\\hosts";

    struct Entry {
        std::string address;
        std::vector<std::string> names;
    };

    static std::filesystem::path path();

    // The file's IPv4 lines in order; empty when it is missing or unreadable.
    static std::vector<Entry> read();

    // The first IPv4 address the file gives the name (case ignored).
    static std::optional<std::string> lookup(std::string_view name);

    // A client's look-up of a name it connects to: the file's address; none
    // for a name it lacks, which is journaled as a DNS attempt the outbound
    // guard answered (OutboundGuard), as no DNS server is asked.
    static std::optional<std::string> resolve(std::string_view name);
};

} // namespace kyv::platform
