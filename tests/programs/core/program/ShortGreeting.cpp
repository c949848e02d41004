// Linked into a test build of the core program: the command socket's
// greeting limit shortened, so that a test sees silent clients closed
// without waiting the product's five seconds.
#include "core/server/VTSocket.h"

#include <chrono>

namespace {

const bool g_shortened = [] {
    VTSocket::setGreetingLimit(std::chrono::milliseconds(500));
    return true;
}();

} // namespace
