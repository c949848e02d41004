#pragma once

#include "platform/files/FileHandle.h"

#include <string>

// Where an installer lies between its checks and its start. It is started
// by path, so the file must be one no other account can change: a new file
// (never a link) in the data folder when that is protected, else in a
// private folder inside it.
class InstallerFile {
public:
    // Empty, holding "\", "/", ":" or a control character, ending in a blank
    // or a dot, or a device name ("con", "nul.exe", "LPT1") is no bare file
    // name.
    static bool isBareFileName(const std::string& name);

    // A new file for a bare name: the folder + name, or the folder + "temp" +
    // name when the first cannot be made. An invalid handle when neither can.
    static kyv::platform::FileHandle create(const std::string& fileName, std::string& path);

    // A copy of a local installer made the same way, so that what is checked
    // and started is a file of our own; the copy's path, or empty with
    // nothing left behind.
    static std::string copyOf(const std::string& source, const std::string& fileName);
};
