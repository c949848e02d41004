/*
 * Turns a block of text from a client into commands and runs them in the order they came.
 * processBlock parses lines up to the first bad one, then checks the sender's rights and hands
 * each allowed command to runCommand, which acknowledges it and calls its handler. A bad line is
 * answered only after the commands ahead of it have run. A refused command ends the block at once,
 * so neither later commands nor a bad line get an answer of their own.
 */
#include "core/server/SocketCommandReader.h"

#include "common/KYVLogger.h"
#include "common/NameTables.h"
#include "core/server/CommandLogMask.h"

#include <vector>

namespace {

std::string prefixOf(const std::string& text, size_t size)
{
    return text.size() <= size ? text : text.substr(0, size) + "...";
}

} // namespace

SocketCommandReader::SocketCommandReader(Notify notify, VersionSink versionSink)
    : m_notify(std::move(notify)), m_versionSink(std::move(versionSink))
{
}

void SocketCommandReader::setHandler(int cmd, Handler handler)
{
    // A second call for the same number replaces the handler; an empty one counts as unknown in
    // runCommand.
    m_handlers[cmd] = std::move(handler);
}

// These commands need a privileged sender; for the others a trusted one is enough.
bool SocketCommandReader::needsPrivilege(int cmd)
{
    return cmd == cmdSetUDID || cmd == cmdUnlock || cmd == cmdUninstallElastic;
}

void SocketCommandReader::logRepeatable(LogLevel level, const std::string& line, const CommandSender& sender)
{
    uint64_t skipped = 0;
    // Refusals and bad lines share the sender's throttle, so the count in brackets can cover both.
    // Without a throttle every line is written.
    if (sender.throttle && !sender.throttle->admit(LogThrottle::Clock::now(), skipped))
        return;
    KYV_LOG(level, line + (skipped ? " (" + std::to_string(skipped) + " more since the last such line)" : ""));
}

void SocketCommandReader::processBlock(const std::string& block, const CommandSender& sender)
{
    // Every line is read before any runs, so that the block's log line shows
    // only what was read as commands, each masked by its parsed member names.
    std::vector<SocketCommand> commands;
    std::string failedLine;
    SocketCommand::ParseError failure = SocketCommand::ParseError::None;
    bool failed = false;
    size_t start = 0;
    // A block of two lines that ends in a line break stops here with start equal to the size, so
    // no empty third line is parsed. An empty line in the middle is parsed, fails and drops the
    // rest.
    while (start < block.size()) {
        const size_t end = block.find('\n', start);
        const std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
        SocketCommand::ParseError error = SocketCommand::ParseError::None;
        std::optional<SocketCommand> command = SocketCommand::parse(line, error);
        if (!command) {
            failed = true;
            failure = error;
            failedLine = line;
            break;
        }
        commands.push_back(std::move(*command));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    if (!commands.empty()) {
        std::string shown;
        for (const SocketCommand& command : commands) {
            shown += maskCommandSecrets(command.object.get());
            // Masking stops once there is more text than the log shows; being over the limit is
            // what makes prefixOf add its dots.
            if (shown.size() > kLoggedBlock)
                break;
        }
        KYV_LOG(LOG_DEBUG, "SOCKET: Processing block of socket commands: " + prefixOf(shown, kLoggedBlock));
    }

    // Looked up only for a block with commands: junk costs no process scan.
    const CommandSender::Rights rights =
        commands.empty() || !sender.rights ? CommandSender::Rights{} : sender.rights();
    for (const SocketCommand& command : commands) {
        const bool allowed = rights.trusted && (rights.privileged || !needsPrivilege(command.cmd));
        if (!allowed) {
            logRepeatable(LOG_WARN,
                          "SOCKET: Refused command " + std::to_string(command.cmd) + " from " + (rights.who.empty() ? std::string("an unknown process") : rights.who) + ": " + (rights.trusted ? "only LocalSystem or an administrator may send it" : "neither a product program nor an administrator"),
                          sender);
            m_notify(notifyCommandError, 0, nullptr);
            return;
        }
        runCommand(command);
    }

    // An empty line is answered with the error but leaves nothing worth logging.
    if (!failed || failedLine.empty()) {
        if (failed)
            m_notify(notifyCommandError, 0, nullptr);
        return;
    }
    // Junk is logged once, by its size and first bytes, never whole; masked
    // before the cut, which would leave an object no JSON to read.
    const std::string head = prefixOf(maskCommandSecrets(failedLine), kLoggedPrefix);
    const std::string size = " (" + std::to_string(failedLine.size()) + " bytes)";
    logRepeatable(LOG_ERROR,
                  (failure == SocketCommand::ParseError::NotJson ? "SOCKET: Unknown command JSON buffer "
                                                                 : "SOCKET: Could not get command from JSON buffer ") +
                      head + size,
                  sender);
    m_notify(notifyCommandError, 0, nullptr);
}

void SocketCommandReader::runCommand(const SocketCommand& command)
{
    KYV_LOG(LOG_TRACE, "SOCKET: Received command " + commandToString(command.cmd) + " from socket");
    // Sent before the handler runs and also for a number without a handler, so it says the command
    // was read, not that it worked.
    m_notify(notifyCommandAck, command.cmd, nullptr);
    if (command.version) {
        KYV_LOG(LOG_DEBUG, "SOCKET: Version from gui is " + *command.version);
        if (m_versionSink)
            m_versionSink(*command.version);
    } else {
        KYV_LOG(LOG_TRACE, "SOCKET: No version sent in status command");
    }

    const auto handler = m_handlers.find(command.cmd);
    if (handler == m_handlers.end() || !handler->second)
        KYV_LOG(LOG_WARN, "SOCKET: Unknown command code " + std::to_string(command.cmd));
    else
        handler->second(command);
}
