#pragma once

#include "core/server/SocketMessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// Reads one block a client sent over the command socket: splits it into
// lines, acknowledges every command line (code 4) before running its
// handler, and answers the first line that is no command with code 11,
// dropping the rest of the block. The empty piece after the block's last
// line break is no line.
class SocketCommandReader {
public:
    using Notify = std::function<void(int code, int64_t value, const char* text)>;
    using Handler = std::function<void(const SocketCommand& command)>;
    using VersionSink = std::function<void(const std::string& version)>;

    SocketCommandReader(Notify notify, VersionSink versionSink);

    // A command number without a handler is acknowledged and logged as unknown.
    void setHandler(int cmd, Handler handler);

    void processBlock(const std::string& block);

private:
    // False when the line is no command (code 11 has gone out).
    bool processLine(const std::string& line);

    Notify m_notify;
    VersionSink m_versionSink;
    std::map<int, Handler> m_handlers;
};
