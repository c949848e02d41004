#pragma once

#include <functional>
#include <string>

// A program or library the updater left in a staging folder of the product
// folder, installed over the live copy at start. Each file goes to a
// temporary name beside its target first and replaces the target only once
// its bytes are verified, so a failed copy neither truncates the live file
// nor loses the staged one (it stays for the next start).
class StagedBinary {
public:
    using Digest = std::function<std::string(const std::string& windowsPath)>;

    // stagingFolder and productFolder end in a backslash; watchedName is the
    // file whose presence and digest decide. True when every staged file was
    // installed or already current (the staging folder is then empty).
    static bool install(const std::string& stagingFolder, const std::string& watchedName,
                        const std::string& productFolder, const Digest& digest);

private:
    static bool installFile(const std::string& from, const std::string& to);
};
