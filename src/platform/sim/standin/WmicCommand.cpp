#include "StandinCommand.h"

#include "platform/sim/MachineFacts.h"

#include <algorithm>
#include <cctype>

namespace {
using namespace kyv::platform;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "wmic bios get serialnumber": the firmware's serial from the machine facts,
// laid out as wmic prints a one-column table (its lines end in "\r\r\n").
StandinResult wmic(const StandinInvocation& run)
{
    if (run.args.size() != 3 || lower(run.args[0]) != "bios" || lower(run.args[1]) != "get" || lower(run.args[2]) != "serialnumber")
        return StandinCommand::unrecognised();
    std::string serial = MachineFacts::get("bios_serial");
    size_t width = std::max(serial.size(), std::string("SerialNumber").size()) + 2;
    auto cell = [&](const std::string& text) { return text + std::string(width - text.size(), ' ') + "\r\r\n"; };
    return StandinResult{0, cell("SerialNumber") + cell(serial) + "\r\r\n", ""};
}

StandinCommand command("wmic", wmic);

} // namespace
