#pragma once

#include <string>
#include <vector>

#include "agent/typedefs/Error.h"

namespace kyv::agent::file {

// Zip archives of the agent: the Elastic installer it unpacks and the log
// folder it packs for diagnostics. Paths are full Windows path texts.
class Zip {
public:
    // Every entry is created under the destination with its content, mode and
    // modification time. An entry that would land outside the destination
    // (absolute, with a drive letter, climbing out with "..", or reached
    // through a link) stops the extraction before anything of it is written.
    // With `written`, the full path of every file it wrote is added there.
    static Error ExtractZip(const std::string& archivePath, const std::string& destination,
                            std::vector<std::string>* written = nullptr);

    // The folder, its subfolders and files, stored uncompressed, each entry
    // named relative to the folder's parent ("log/", "log/core.log").
    static Error ArchiveDir(const std::string& folder, const std::string& archivePath);
};

} // namespace kyv::agent::file
