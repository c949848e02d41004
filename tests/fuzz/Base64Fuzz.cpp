// The core's Base64: any text decodes without harm, and what it encodes
// decodes back to the same bytes.
#include "corelib/Base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)decodeBase64(bytes);
    if (decodeBase64(encodeBase64(bytes)) != bytes)
        std::abort();
    return 0;
}
