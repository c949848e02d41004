/*
 * Makes an empty file with a random name in a private folder and returns its path; the folder is
 * prepared first, so nothing is created in one that SecureFile turns down.
 */
#include "agent/file/PrivateTemp.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "platform/files/SecureFile.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::file {

Result<std::string> PrivateTemp::Create(const std::string& folder, const std::string& prefix, const std::string& suffix)
{
    const auto hostFolder = platform::WinPath::toHost(folder);
    std::error_code ec;
    // Only the parents are made here; the folder itself is left to preparePrivateFolder, whose
    // answer decides whether to go on.
    std::filesystem::create_directories(hostFolder.parent_path(), ec);
    switch (platform::SecureFile::preparePrivateFolder(hostFolder, ec)) {
    case platform::SecureFile::Folder::Ready:
        break;
    case platform::SecureFile::Folder::NotOwn:
        return {{}, Error::make(folder + ": not a folder of the service's own")};
    case platform::SecureFile::Folder::Failed:
        return {{}, Error::make(folder + ": " + ec.message())};
    }

    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = hostFolder / (prefix + std::to_string(random()) + suffix);
        platform::FileHandle created = platform::SecureFile::createExclusive(path, ec);
        if (created.valid()) return {platform::WinPath::toWindows(path), {}};
        // Only a name already taken leads to another draw, 100 at most; other failures end the
        // search at once.
        if (ec != std::errc::file_exists) return {{}, Error::make(path.string() + ": " + ec.message())};
    }
    return {{}, Error::make(folder + ": no free temporary name")};
}

} // namespace kyv::agent::file
