/*
 * Parses date text by handing it straight to strptime.
 */
#include "platform/system/TimeText.h"

namespace kyv::platform {

const char* TimeText::parse(const char* text, const char* format, std::tm& out)
{
    return strptime(text, format, &out);
}

} // namespace kyv::platform
