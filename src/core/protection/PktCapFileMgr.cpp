/*
 * Deletes the files of one prefix that exceed the number to keep, by listing them, sorting the
 * names and removing from the front. This takes text order for age, which holds for names that
 * carry a UTC stamp after the prefix.
 */
#include "core/protection/PktCapFileMgr.h"

#include "common/KYVLogger.h"
#include "platform/host/WinPath.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

void PktCapFileMgr::removeOldFiles()
{
    std::vector<std::string> names = listFiles(m_folder, m_prefix);
    // Also guards the unsigned subtraction below, which would wrap with fewer files than are kept.
    // With 10 files and 8 kept, indexes 0 and 1 are deleted.
    if (names.size() <= m_keep)
        return;
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size() - m_keep; ++i)
        deleteFile(m_folder + names[i]);
}

std::vector<std::string> PktCapFileMgr::listFiles(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(kyv::platform::WinPath::toHost(folder))) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && entry.path().extension() == ".pcap" && name.starts_with(prefix))
            names.push_back(name);
    }
    return names;
}

void PktCapFileMgr::deleteFile(const std::string& path)
{
    KYV_LOG(LOG_DEBUG, "PktCapFileMgr: Deleting file: " + path);
    std::error_code error;
    // remove() also returns false, with no error set, when the file is already gone; the fixed
    // text then stands in for the message. A failure is only logged, so the remaining files still
    // get their turn.
    if (!fs::remove(kyv::platform::WinPath::toHost(path), error))
        KYV_LOG(LOG_WARN, "PktCapFileMgr: ERROR: failed to remove file: " + path + ": " + (error ? error.message() : std::string("The system cannot find the file specified.")));
}
