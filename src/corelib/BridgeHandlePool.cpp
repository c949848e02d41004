#include "corelib/BridgeHandlePool.h"

#include "platform/sockets/CurlGuard.h"

#include <mutex>
#include <vector>

namespace {

// More handles than requests run at once would only hold connections the
// agent keeps a thread for.
constexpr size_t kMaxIdle = 4;

struct Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    bool closed = false;
};

Pool& pool()
{
    // Left to the process's end, as the library itself is.
    static Pool* shared = new Pool;
    return *shared;
}

} // namespace

void BridgeHandlePool::Giver::operator()(CURL* handle) const
{
    // Cleared now: the options point into the finished request's headers
    // and buffers.
    if (kyv::platform::CurlGuard::reset(handle)) {
        Pool& shared = pool();
        std::lock_guard lock(shared.mutex);
        if (!shared.closed && shared.idle.size() < kMaxIdle) {
            shared.idle.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

BridgeHandlePool::Lease BridgeHandlePool::take()
{
    {
        Pool& shared = pool();
        std::lock_guard lock(shared.mutex);
        if (!shared.idle.empty()) {
            CURL* handle = shared.idle.back();
            shared.idle.pop_back();
            return Lease(handle);
        }
    }
    return Lease(kyv::platform::CurlGuard::newHandle());
}

void BridgeHandlePool::closeAll()
{
    std::vector<CURL*> idle;
    {
        Pool& shared = pool();
        std::lock_guard lock(shared.mutex);
        shared.closed = true;
        idle.swap(shared.idle);
    }
    for (CURL* handle : idle)
        curl_easy_cleanup(handle);
}
