/*
 * Writes a text to a newly made file and removes that file when the holder is destroyed. An empty
 * path is the sign that there is nothing to remove.
 */
#include "core/vpn/ScopedFile.h"

#include "common/KYVLogger.h"
#include "platform/files/FileHandle.h"
#include "platform/host/WinPath.h"

#include <filesystem>
#include <system_error>

using kyv::platform::FileHandle;
using kyv::platform::WinPath;

ScopedFile::~ScopedFile()
{
    if (m_path.empty())
        return;
    // The error code overload keeps the destructor from throwing when the file is already gone.
    std::error_code ignored;
    std::filesystem::remove(WinPath::toHost(m_path), ignored);
}

void ScopedFile::write(const std::string& text)
{
    const auto host = WinPath::toHost(m_path);
    std::error_code error;
    // A file left by a crash or planted beforehand is not reused.
    std::filesystem::remove(host, error);
    FileHandle::Options options;
    options.access = FileHandle::Access::Write;
    // Creation fails if something appears at the path after the removal above.
    options.disposition = FileHandle::Disposition::CreateNew;
    options.refuseLink = true;
    options.permissions = FileHandle::kOwnerOnly;
    FileHandle file = FileHandle::open(host, options, error);
    std::string onDisk;
    for (char c : text) {
        if (c == '\n')
            onDisk += '\r';
        onDisk += c;
    }
    if (!file.valid() || !file.writeAll(onDisk, error)) {
        KYV_LOG(LOG_ERROR, "Could not open file '" + m_path + "' for writting");
        // A partly written file is deleted here because clearing the path stops the destructor
        // from doing it. If the open failed, whatever is at the path is left alone.
        if (file.valid()) {
            file.close();
            std::filesystem::remove(host, error);
        }
        m_path.clear();
        return;
    }
    file.flush();
    file.close();
}
