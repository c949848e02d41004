/*
 * Moves the files of a staging folder into the product folder, one at a time. install uses the
 * watched file to decide whether there is anything to do, and installFile replaces one target
 * through a verified temporary copy. A staged file is removed only after its copy is in place or
 * when the watched file is already current.
 */
#include "core/server/StagedBinary.h"

#include "common/KYVLogger.h"
#include "corelib/VTFile.h"
#include "platform/host/WinPath.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using kyv::platform::WinPath;

namespace {

bool readable(const std::string& windowsPath)
{
    std::ifstream in(WinPath::toHost(windowsPath), std::ios::binary);
    return in.good();
}

void removeFile(const std::string& windowsPath)
{
    std::error_code ec;
    fs::remove(WinPath::toHost(windowsPath), ec);
}

} // namespace

bool StagedBinary::install(const std::string& stagingFolder, const std::string& watchedName,
                           const std::string& productFolder, const Digest& digest)
{
    // The watched file stands for the whole set: while it cannot be read, nothing is installed or
    // removed.
    if (!readable(stagingFolder + watchedName))
        return true;
    const std::string staged = digest(stagingFolder + watchedName);
    const std::string current = readable(productFolder + watchedName) ? digest(productFolder + watchedName) : "";

    std::vector<std::string> names;
    for (const std::string& name : VTFile::listFiles(stagingFolder)) {
        std::error_code ec;
        if (fs::is_regular_file(WinPath::toHost(stagingFolder + name), ec))
            names.push_back(name);
    }
    // Two failed digests are both empty and would compare equal, so an empty one must not count as
    // current.
    if (!staged.empty() && staged == current) {
        for (const std::string& name : names)
            removeFile(stagingFolder + name);
        return true;
    }
    bool all = true;
    for (const std::string& name : names) {
        if (installFile(stagingFolder + name, productFolder + name)) {
            removeFile(stagingFolder + name);
        } else {
            KYV_LOG(LOG_ERROR, "StagedBinary: could not install " + stagingFolder + name + ", kept for the next start");
            all = false;
        }
    }
    return all;
}

bool StagedBinary::installFile(const std::string& from, const std::string& to)
{
    const fs::path source = WinPath::toHost(from);
    const fs::path target = WinPath::toHost(to);
    // Beside the target, so that the rename stays within one folder and need not copy the bytes
    // again.
    const fs::path temporary = target.string() + ".staged";
    std::error_code ec;
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
    // The copy must hold exactly the staged bytes before it replaces anything.
    const std::string expected = VTFile::sha512Hex(from);
    // The hash of the staged file must not be empty, or two unreadable files would pass as equal.
    if (ec || expected.empty() || VTFile::sha512Hex(WinPath::toWindows(temporary)) != expected) {
        fs::remove(temporary, ec);
        return false;
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}
