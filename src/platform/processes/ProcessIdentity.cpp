/*
 * Asks the kernel for the caller's ids and reads the image path from the /proc/self/exe link.
 */
#include "platform/processes/ProcessIdentity.h"

#include <unistd.h>

#include <system_error>

namespace kyv::platform {

uint32_t ProcessIdentity::processId()
{
    return static_cast<uint32_t>(::getpid());
}

uint32_t ProcessIdentity::threadId()
{
    return static_cast<uint32_t>(::gettid());
}

std::filesystem::path ProcessIdentity::imagePath()
{
    std::error_code error;
    // The error_code overload reports failure without throwing.
    std::filesystem::path image = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : image;
}

} // namespace kyv::platform
