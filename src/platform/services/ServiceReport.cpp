/*
 * Formats service status, configuration, failure actions and errors as text blocks laid out in
 * fixed columns. Small helpers pad the labels and turn numeric codes into words, and the public
 * functions append their lines in the order they are to appear. Nothing is stored between calls
 * and no service is looked up: the caller passes in all the values shown.
 */
#include "platform/services/ServiceReport.h"

#include <cstdio>

namespace kyv::platform {

namespace {

using SCM = ServiceControlManager;

// Lower-case digits without leading zeros: 1060 gives "0x424". The longest result has ten
// characters, which fits the buffer with its terminator.
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Pads the label to 19 characters, so "TYPE" gets 15 blanks; a longer label would be cut. With the
// indent of 8 and the ": " the value starts after 29 characters, which other lines of the block
// rely on to align.
std::string line(const char* label, const std::string& value)
{
    std::string padded = label;
    padded.resize(19, ' ');
    return "        " + padded + ": " + value + "\r\n";
}

// A type other than the two named ones is printed as its plain decimal number without a word.
std::string typeText(uint32_t type)
{
    return std::to_string(type == SCM::kOwnProcess ? 10 : type == SCM::kShareProcess ? 20 : type) +
           (type == SCM::kOwnProcess ? "  WIN32_OWN_PROCESS  " : type == SCM::kShareProcess ? "  WIN32_SHARE_PROCESS  " : "  ");
}

// The start type is the index into the names, so their order must follow the numeric values. A
// value above kDisabled prints its number alone instead of reading past the array.
std::string startTypeText(uint32_t startType)
{
    static const char* names[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START", "DISABLED"};
    return std::to_string(startType) + "   " + (startType <= SCM::kDisabled ? names[startType] : "");
}

} // namespace

// The empty first name makes the state its own index: 4 gives "RUNNING". Both 0 and anything above
// 7 give "UNKNOWN".
std::string ServiceReport::stateName(uint32_t state)
{
    static const char* names[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                                  "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state >= 1 && state <= 7 ? names[state] : "UNKNOWN";
}

std::string ServiceReport::status(std::string_view name, const SCM::Status& s, bool extended)
{
    std::string out = "\r\nSERVICE_NAME: " + std::string(name) + " \r\n";
    // sc prints the type as hex digits read as decimal (0x10 -> "10").
    out += line("TYPE", typeText(s.serviceType));
    out += line("STATE", std::to_string(s.currentState) + "  " + stateName(s.currentState) + " ");
    // The 32 blanks set the flags under the state's name: the value starts after 29 characters,
    // and a one-digit state with two blanks takes 3 more.
    out += std::string(32, ' ') + "(" + ((s.controlsAccepted & SCM::kAcceptStop) ? "STOPPABLE" : "NOT_STOPPABLE") +
           ", " + ((s.controlsAccepted & SCM::kAcceptPauseContinue) ? "PAUSABLE" : "NOT_PAUSABLE") + ", " +
           ((s.controlsAccepted & SCM::kAcceptShutdown) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN") + ")\r\n";
    out += line("WIN32_EXIT_CODE", std::to_string(s.win32ExitCode) + "  (" + hex(s.win32ExitCode) + ")");
    out += line("SERVICE_EXIT_CODE", std::to_string(s.serviceSpecificExitCode) + "  (" +
                                         hex(s.serviceSpecificExitCode) + ")");
    out += line("CHECKPOINT", hex(s.checkPoint));
    out += line("WAIT_HINT", hex(s.waitHint));
    if (extended) {
        out += line("PID", std::to_string(s.processId));
        out += line("FLAGS", "");
    }
    return out;
}

std::string ServiceReport::config(std::string_view name, const SCM::Config& c)
{
    std::string out = "\r\nSERVICE_NAME: " + std::string(name) + "\r\n";
    out += line("TYPE", typeText(c.serviceType));
    out += line("START_TYPE", startTypeText(c.startType));
    out += line("ERROR_CONTROL", std::to_string(c.errorControl) + "   " +
                                     (c.errorControl == SCM::kErrorIgnore ? "IGNORE" : "NORMAL"));
    out += line("BINARY_PATH_NAME", c.binaryPathName);
    out += line("LOAD_ORDER_GROUP", c.loadOrderGroup);
    out += line("TAG", "0");
    out += line("DISPLAY_NAME", c.displayName);
    // The list is joined with blanks on a single line; without dependencies the label is still
    // printed, with nothing after it.
    std::string dependencies;
    for (const auto& dependency : c.dependencies)
        dependencies += (dependencies.empty() ? "" : " ") + dependency;
    out += line("DEPENDENCIES", dependencies);
    out += line("SERVICE_START_NAME", c.serviceStartName);
    return out;
}

std::string ServiceReport::failureActions(std::string_view name, const SCM::FailureActions& actions)
{
    std::string out = "\r\nSERVICE_NAME: " + std::string(name) + "\r\n";
    // Has its own padding of 29 because "RESET_PERIOD (in seconds)" has 25 characters and would be
    // cut by the 19 of line().
    auto item = [](const char* label, const std::string& value) {
        std::string padded = label;
        padded.resize(29, ' ');
        return "        " + padded + ": " + value + "\r\n";
    };
    out += item("RESET_PERIOD (in seconds)", std::to_string(actions.resetPeriodSeconds));
    out += item("REBOOT_MESSAGE", actions.rebootMessage);
    out += item("COMMAND_LINE", actions.command);
    static const char* kinds[] = {"NONE", "RESTART", "REBOOT", "RUN PROCESS"};
    bool first = true;
    for (const auto& [action, delay] : actions.actions) {
        // The mask keeps the index within the four names, whatever number the stored action had.
        std::string text = std::string(kinds[static_cast<uint32_t>(action) & 3]) + " -- Delay = " +
                           std::to_string(delay) + " milliseconds.";
        // Only the first action carries the label. The others are indented by 39, which is the 8
        // of the indent, the 29 of the label and the 2 of ": ", so they line up below it. Without
        // actions the label does not appear.
        out += first ? item("FAILURE_ACTIONS", text) : std::string(39, ' ') + text + "\r\n";
        first = false;
    }
    return out;
}

// A code for which the table has no text still yields a sentence, so failed() does not print an
// empty message.
std::string ServiceReport::errorMessage(uint32_t error)
{
    auto text = Win32Error::message(error);
    return text.empty() ? "Unknown error." : std::string(text);
}

std::string ServiceReport::failed(std::string_view call, uint32_t error)
{
    return "[SC] " + std::string(call) + " FAILED " + std::to_string(error) + ":\r\n\r\n" + errorMessage(error) +
           "\r\n\r\n";
}

} // namespace kyv::platform
