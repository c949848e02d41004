#pragma once

// Product-wide names that the user-facing programs share with the core
// family: the product key's organisation and application, the device
// identifier's value name and the tray and window icons.
namespace KYVProductNames {

inline constexpr const char* kOrganizationName = "KYV";
inline constexpr const char* kApplicationName = "KYV Connect";
inline constexpr const char* kLegacyOrganizationName = "Velto";
inline constexpr const char* kLegacyApplicationName = "Velto Sentrel";
inline constexpr const char* kUdidKey = "UDID";
inline constexpr const char* kBlueTrayImage = ":/images/whitelabel/blue-tray.png";
inline constexpr const char* kConnectingTrayImage = ":/images/whitelabel/connecting-tray.png";
inline constexpr const char* kDisconnectedTrayImage = ":/images/whitelabel/disconnected-tray.png";
// The support address is a build setting (KYV_SUPPORT_EMAIL).
inline constexpr const char* kRegistrationErrorText =
    "Registration Error\nPlease try again later or email " KYV_SUPPORT_EMAIL;

} // namespace KYVProductNames
