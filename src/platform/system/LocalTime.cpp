/*
 * Fills a local-time tm from Unix seconds, without localtime's shared buffer.
 */
#include "platform/system/LocalTime.h"

namespace kyv::platform {

std::tm LocalTime::of(std::time_t moment)
{
    std::tm local{};
    localtime_r(&moment, &local);
    return local;
}

} // namespace kyv::platform
