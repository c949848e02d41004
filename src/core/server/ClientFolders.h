#pragma once

#include <string>
#include <vector>

// Folder paths that a front end sends (the zip-logs command's desktop, log
// and temporary folders). The service runs with every right on the machine,
// so it only works in a folder of a user's own profile that really is a
// folder: no link or junction on the way, no "..", nothing but a plain path.
class ClientFolders {
public:
    // The profile folders of the machine's user accounts (Windows texts).
    static std::vector<std::string> userProfiles();

    // True for an existing folder inside (or equal to) one of the profiles.
    static bool isUserFolder(const std::string& windowsPath);
};
