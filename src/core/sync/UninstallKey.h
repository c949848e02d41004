#pragma once

#include <string>

// The uninstall key of the home policy as the settings database keeps it:
// a salted PBKDF2 digest, never the key itself, since the database is
// readable by the machine's users.
class UninstallKey {
public:
    // The stored form of a key; "" stays "" (no key).
    static std::string hash(const std::string& key);
    // True when key is the one whose stored form this is. A value that is
    // not in the digest form is one an earlier version stored in the clear.
    static bool matches(const std::string& stored, const std::string& key);
};
