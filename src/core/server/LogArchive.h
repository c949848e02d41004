#pragma once

#include <functional>
#include <string>

// The core's own log collection: copies the product's logs and the
// installer's logs into a "kyvlogs" folder on the desktop folder given (the
// service's temporary folder when that cannot be written) and zips the
// folder with libzip, entries under "kyvlogs/". The folder and the archive
// are in a folder the user can write while the service has every right, so
// nothing is done through a name the collection did not make itself: a
// "kyvlogs" that is a link or a file, or a "kyvlogs.zip" that is a link,
// stops the collection; the folder is made new and reached through its
// handle; the archive is made in the service's own folder and renamed into
// place from a new file. The zip-logs command, the log uploader and the
// crash upload all use the same folder and archive names, so only one
// collection runs at a time in the process.
class LogArchive {
public:
    // Tells the front end where the logs are (code 22) or that they could
    // not be written (code 32).
    using Notify = std::function<void(int code, const std::string& text)>;

    static constexpr const char* kProductLogFolder = "c:\\ProgramData\\KYV Connect\\log\\";
    static constexpr const char* kEntryFolder = "kyvlogs/";

    // The archive's path; empty when none was made (the copied logs may
    // still be in the folder).
    static std::string collect(const std::string& temp, const std::string& desktop, const Notify& notify);
};
