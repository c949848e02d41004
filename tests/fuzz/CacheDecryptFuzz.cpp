// The agent's cache: a stored value read back (decryption and padding), a
// value written and read again, and the identity document's validation
// with its dates.
#include "agent/components/configurationHandler/ApiCacheDb.h"
#include "platform/sim/SimInstall.h"
#include "platform/host/SimRoot.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using kyv::agent::configurationHandler::ApiCacheDb;

namespace {

// The simulated host lives in the run's own folder (ctest's working folder),
// made fresh at each start, so that a run cut short leaves nothing elsewhere.
ApiCacheDb& cache()
{
    static std::unique_ptr<ApiCacheDb> instance = [] {
        const std::filesystem::path root = std::filesystem::current_path() / "cache_decrypt-root";
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        std::filesystem::create_directories(root);
        ::setenv(kyv::platform::SimRoot::kEnvName, root.c_str(), 1);
        kyv::platform::SimInstall::init();
        auto made = std::make_unique<ApiCacheDb>();
        if (made->Setup("C:\\ProgramData\\KYV Connect\\kyvagentv2.db"))
            std::abort();
        return made;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)cache().decryptValue(bytes);
    auto encrypted = cache().encryptValue(bytes);
    if (encrypted.err)
        std::abort();
    auto plain = cache().decryptValue(encrypted.value);
    if (plain.err || plain.value != bytes)
        std::abort();
    (void)kyv::agent::configurationHandler::oaIdentityValidate(bytes, std::chrono::system_clock::now());
    return 0;
}
