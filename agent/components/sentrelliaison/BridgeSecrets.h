#pragma once

#include <string>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sentrelliaison {

// The values through which the core service finds and trusts the bridge,
// all derived from the UDID and the 32-byte constant that the agent and the
// core family share (a protected setting, never part of the binary).
class BridgeSecrets {
public:
    static constexpr const char* kSharedConstantSetting = "sharedConstant";

    // SHA-256 over the UDID's bytes followed by the shared constant.
    static Result<std::string> calculateSecret(const std::string& udid);
    // The secret as 64 lower-case hex digits: the request authorization value.
    static Result<std::string> createAuthValue(const std::string& udid);
    // Base64 of a fresh random IV followed by the AES-256-CBC (PKCS#7) encryption
    // of plainData under the secret.
    static Result<std::string> encryptAndEncodeForOldAgent(const std::string& udid, const std::string& plainData);
    // IV followed by the padded ciphertext.
    static Result<std::string> encryptForOldAgent(const std::string& key, const std::string& iv,
                                                  const std::string& plainData);
    // The CA text as the core reads it back: each backslash-"n" pair becomes a line feed.
    static std::string mendLineFeeds(const std::string& text);
    // Equal length and bytes, compared in constant time.
    static bool sameSecret(const std::string& expected, const std::string& given);
};

} // namespace kyv::agent::sentrelliaison
