/*
 * Reads three protected settings anew on each call, giving an empty string and a logged error for
 * a missing one, and owns the clean-up mutex.
 */
#include "corelib/KYVConstants.h"

#include "common/KYVLogger.h"
#include "platform/registry/ProtectedSettings.h"

namespace KYVConstants {

namespace {

std::string protectedValue(const char* name)
{
    if (auto value = kyv::platform::ProtectedSettings::get(name))
        return *value;
    // The name is safe to log; the value never is.
    KYV_LOG(LOG_ERROR, std::string("protected setting ") + name + " is missing");
    return {};
}

} // namespace

std::string sharedConstant()
{
    return protectedValue(kSharedConstantName);
}

std::string signatureKeyId()
{
    return protectedValue(kSignatureKeyIdName);
}

std::string signatureSalt()
{
    return protectedValue(kSignatureSaltName);
}

std::mutex& cleanupLock()
{
    // Built once, on first use, even when several threads arrive together.
    static std::mutex lock;
    return lock;
}

} // namespace KYVConstants
