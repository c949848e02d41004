/*
 * Formats failed system calls as plain errors; the code survives only as message text, with no
 * payload or cause.
 */
#include "agent/typedefs/SystemError.h"

#include <cstring>
#include <string>

namespace kyv::agent {

Error systemError(std::string_view op, std::string_view path, int errnum)
{
    return systemError(op, path, std::error_code(errnum, std::generic_category()));
}

Error systemError(std::string_view op, std::string_view path, const std::error_code& ec)
{
    std::string text(op);
    // An empty path adds no extra space: "read: reason".
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += ec.message();
    return Error::make(std::move(text));
}

} // namespace kyv::agent
