#include "core/sync/JobTiming.h"

#include "common/ExitingFlag.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTUtil.h"

#include <mutex>
#include <random>

namespace {

std::mutex s_mutex;
JobTiming::Hooks s_hooks;

JobTiming::Hooks current()
{
    std::lock_guard lock(s_mutex);
    return s_hooks;
}

} // namespace

void JobTiming::set(Hooks hooks)
{
    KYVAPIs::RetryTiming retry;
    retry.sleep = hooks.sleep;
    retry.jitter = hooks.jitter;
    KYVAPIs::setRetryTiming(std::move(retry));
    std::lock_guard lock(s_mutex);
    s_hooks = std::move(hooks);
}

void JobTiming::sleep(std::chrono::milliseconds length)
{
    if (auto hook = current().sleep)
        hook(length);
    else
        waitForExit(length);
}

int JobTiming::jitter()
{
    if (auto hook = current().jitter)
        return hook();
    return VTUtil::getRandomJitter();
}

uint32_t JobTiming::random()
{
    if (auto hook = current().random)
        return hook();
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator() & 0x7fffffffu;
}
