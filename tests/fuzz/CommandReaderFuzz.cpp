// One block from a command socket client, read as the core reads it: by an
// ordinary product program, so that the refusal path runs too.
#include "core/server/SocketCommandReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LogThrottle throttle;
    SocketCommandReader reader([](int, int64_t, const char*) {}, [](const std::string&) {});
    for (int cmd = 0; cmd <= 20; ++cmd)
        reader.setHandler(cmd, [](const SocketCommand& command) { (void)command.object.get(); });
    CommandSender sender;
    sender.rights = [] { return CommandSender::Rights{true, false, "process 1 (fuzz) running as User"}; };
    sender.throttle = &throttle;
    // The socket hands on a block up to its first zero byte.
    const std::string block(reinterpret_cast<const char*>(data), size);
    reader.processBlock(block.substr(0, block.find('\0')), sender);
    return 0;
}
