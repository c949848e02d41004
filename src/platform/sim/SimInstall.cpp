#include "platform/sim/SimInstall.h"

#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/Registry.h"
#include "platform/sim/StandinCommands.h"
#include "platform/host/SimRoot.h"
#include "platform/host/WinPath.h"

#include <utility>

namespace kyv::platform {

void SimInstall::init()
{
    // Like the machine it stands for, the root is the administrators' own.
    std::filesystem::create_directories(SimRoot::path());
    std::filesystem::permissions(SimRoot::path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    for (const char* folder : {kProgramFolder, kDataFolder, kLogFolder, kOpenVpnLogFolder, kSystemFolder, kTempFolder,
                               "C:\\Users\\Public"})
        std::filesystem::create_directories(WinPath::toHost(folder));

    Registry::createKey(kProductKey, Registry::View::Native64);
    StandinCommands::install();
    // Windows' sign-in caches (empty until an account signs in).
    for (const char* cache : {"HKLM\\SOFTWARE\\Microsoft\\IdentityStore\\LogonCache", "HKLM\\SOFTWARE\\Microsoft\\IdentityStore\\Cache"})
        Registry::createKey(cache, Registry::View::Native64);

    // The log stream's AES-256 key and IV (hex), the same on every install so
    // that collected logs stay readable by the back end.
    if (!ProtectedSettings::get("LogCipherKey"))
        ProtectedSettings::set("LogCipherKey", "691b05c4c7dca42c9095fd5cdde1938d24c557774a9dfddf4c2c074b377effb0");
    if (!ProtectedSettings::get("LogCipherIV"))
        ProtectedSettings::set("LogCipherIV", "8980ee060cb4f3d51776828945988b22");
    // The agent log's AES-256 key and initial IV (hex), as every reader of agent logs has them.
    if (!ProtectedSettings::get("AgentLogKey"))
        ProtectedSettings::set("AgentLogKey", "8d9c5e1f38f8fdf8bb139e5fb726615fe956a779ac1488c3b5e54dc8447c9390");
    if (!ProtectedSettings::get("AgentLogIV")) ProtectedSettings::set("AgentLogIV", "2fa7593f5c3ea15015d0eeed295d97c7");
    // The protocol constants shared with the back end and the agent: the 32-character bridge constant, the request
    // signature's key id and salt.
    for (const auto& [name, value] : {
             std::pair{"sharedConstant", "C;!cFdgK=T]jABQ:wAD@[(bIuJDATt%:"},
             std::pair{"signatureKeyId", "ysR3hpH5MjSSek46"},
             std::pair{"signatureSalt", "1RpfwXsyoYLZn1l00qeNFCFdiGw1mYMGqCqWiIcFLokIWFgMadansm5jUpobyRba"},
             std::pair{"agentCacheKey", "a5409411b798d6c36639881816fc5b27"}, // the agent's configuration cache key (hex)
         })
        if (!ProtectedSettings::get(name))
            ProtectedSettings::set(name, value);
}

} // namespace kyv::platform
