#include "core/server/SocketCommandReader.h"

#include "common/KYVLogger.h"
#include "common/NameTables.h"
#include "core/server/CommandLogMask.h"

SocketCommandReader::SocketCommandReader(Notify notify, VersionSink versionSink)
    : m_notify(std::move(notify)), m_versionSink(std::move(versionSink))
{
}

void SocketCommandReader::setHandler(int cmd, Handler handler)
{
    m_handlers[cmd] = std::move(handler);
}

void SocketCommandReader::processBlock(const std::string& block)
{
    std::string flat;
    for (char c : block)
        if (c != '\n')
            flat += c;
    KYV_LOG(LOG_DEBUG, "SOCKET: Processing block of socket commands: " + maskCommandSecrets(flat));

    size_t start = 0;
    while (start < block.size()) {
        const size_t end = block.find('\n', start);
        const std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!processLine(line))
            return;
        if (end == std::string::npos)
            return;
        start = end + 1;
    }
}

bool SocketCommandReader::processLine(const std::string& line)
{
    SocketCommand::ParseError error = SocketCommand::ParseError::None;
    const std::optional<SocketCommand> command = SocketCommand::parse(line, error);
    if (!command) {
        if (!line.empty()) {
            if (error == SocketCommand::ParseError::NotJson)
                KYV_LOG(LOG_ERROR, "SOCKET: Unknown command JSON buffer " + maskCommandSecrets(line));
            else
                KYV_LOG(LOG_ERROR, "SOCKET: Could not get command from JSON buffer " + maskCommandSecrets(line));
        }
        m_notify(notifyCommandError, 0, nullptr);
        return false;
    }

    KYV_LOG(LOG_TRACE, "SOCKET: Received command " + commandToString(command->cmd) + " from socket");
    m_notify(notifyCommandAck, command->cmd, nullptr);
    if (command->version) {
        KYV_LOG(LOG_DEBUG, "SOCKET: Version from gui is " + *command->version);
        if (m_versionSink)
            m_versionSink(*command->version);
    } else {
        KYV_LOG(LOG_TRACE, "SOCKET: No version sent in status command");
    }

    const auto handler = m_handlers.find(command->cmd);
    if (handler == m_handlers.end() || !handler->second)
        KYV_LOG(LOG_WARN, "SOCKET: Unknown command code " + std::to_string(command->cmd));
    else
        handler->second(*command);
    return true;
}
