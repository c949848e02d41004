#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Keeps the newest capture files of one prefix in a folder.
class PktCapFileMgr {
public:
    PktCapFileMgr(size_t keep, std::string folder, std::string prefix)
        : m_keep(keep), m_folder(std::move(folder)), m_prefix(std::move(prefix))
    {
    }

    // Deletes the oldest files (by name) past the number kept; a listing
    // error is raised as std::filesystem::filesystem_error.
    void removeOldFiles();
    // The plain files directly in the folder (a Windows path) whose name
    // begins with the prefix and ends in ".pcap", case counting.
    static std::vector<std::string> listFiles(const std::string& folder, const std::string& prefix);
    static void deleteFile(const std::string& path);

private:
    size_t m_keep;
    std::string m_folder;
    std::string m_prefix;
};
