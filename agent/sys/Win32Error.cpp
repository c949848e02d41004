/*
 * Turns a Win32 error code into text or an Error; a code without a message is shown by its number.
 */
#include "agent/sys/Win32Error.h"

#include "platform/host/Win32Error.h"

namespace kyv::agent::sys {

std::string win32Text(std::uint32_t code)
{
    auto text = platform::Win32Error::message(code);
    return text.empty() ? "Winapi error #" + std::to_string(code) : std::string(text);
}

Error win32Error(std::uint32_t code)
{
    return Error::make(win32Text(code));
}

} // namespace kyv::agent::sys
