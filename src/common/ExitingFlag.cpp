#include "common/ExitingFlag.h"

ExitingFlag& getExitingFlag()
{
    static std::once_flag once;
    static ExitingFlag* flag = nullptr;
    // Never destroyed, so threads still running at exit can poll it.
    std::call_once(once, [] { flag = new ExitingFlag(); });
    return *flag;
}

bool isExiting()
{
    ExitingFlag& exiting = getExitingFlag();
    std::lock_guard lock(exiting.mutex);
    return exiting.flag.load(std::memory_order_acquire) != 0;
}

void setExiting()
{
    ExitingFlag& exiting = getExitingFlag();
    std::lock_guard lock(exiting.mutex);
    exiting.flag.store(1, std::memory_order_release);
}
