// The processor times come from the real machine: a simulated host runs on
// this one, and its load is what a caller measuring CPU use sees.
#include "platform/system/SystemInfo.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kyv::platform {

std::optional<SystemInfo::ProcessorTimes> SystemInfo::processorTimes()
{
    std::ifstream stat("/proc/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind("cpu ", 0) != 0)
        return std::nullopt;
    std::istringstream fields(line.substr(4));
    int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    if (!(fields >> user >> nice >> system >> idle))
        return std::nullopt;
    fields >> iowait >> irq >> softirq;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0)
        return std::nullopt;
    const int64_t unitsPerTick = 10'000'000 / ticksPerSecond;
    ProcessorTimes times;
    times.idle = (idle + iowait) * unitsPerTick;
    times.kernel = (system + irq + softirq) * unitsPerTick;
    times.user = (user + nice) * unitsPerTick;
    return times;
}

} // namespace kyv::platform
