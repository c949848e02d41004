#pragma once

#include <QString>

// The address of the identity service's login page for this device. Every
// value is percent-encoded: the user's principal name and the host come from
// outside and must not add members to the query or change where it goes.
class LoginAddress {
public:
    // "https://HOST/v1/login?r=https://HOST/v1/login/success&udid=...&auth_type=device&u=..."
    // An empty host (test mode) leaves the authority empty.
    static QString build(const QString& udid, const QString& user, const QString& host);
};
