#pragma once

#include "common/KYVLogger.h"
#include "core/server/CommandSender.h"
#include "core/server/SocketMessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// Reads one block a client sent over the command socket: splits it into
// lines, acknowledges every command line (code 4) before running its
// handler, and answers the first line that is no command, or a command its
// sender may not give, with code 11, dropping the rest of the block. The
// empty piece after the block's last line break is no line.
class SocketCommandReader {
public:
    using Notify = std::function<void(int code, int64_t value, const char* text)>;
    using Handler = std::function<void(const SocketCommand& command)>;
    using VersionSink = std::function<void(const std::string& version)>;

    // How much of a line that is no command reaches the log.
    static constexpr size_t kLoggedPrefix = 64;
    // How much of a block's commands the block's log line shows.
    static constexpr size_t kLoggedBlock = 1024;

    SocketCommandReader(Notify notify, VersionSink versionSink);

    // A command number without a handler is acknowledged and logged as unknown.
    void setHandler(int cmd, Handler handler);

    void processBlock(const std::string& block, const CommandSender& sender);

    // The commands that change the device's identity or lift its protection:
    // only LocalSystem and administrators may give them.
    static bool needsPrivilege(int cmd);

private:
    void runCommand(const SocketCommand& command);
    // Writes a line the sender can repeat at will through its throttle.
    static void logRepeatable(LogLevel level, const std::string& line, const CommandSender& sender);

    Notify m_notify;
    VersionSink m_versionSink;
    std::map<int, Handler> m_handlers;
};
