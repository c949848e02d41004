#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The OpenVPN profile the connection manager starts OpenVPN with, made from
// the back end's profile text: the DNS directives dropped while the device
// keeps its own DNS, every line read as OpenVPN reads it and only the
// directives and inline key blocks of a gateway's client profile kept (the
// profile runs in a SYSTEM OpenVPN, whose other options run programs and
// write files), the gateway forced or taken from the remote line, a retry
// limit and the credentials file appended. Holds no state.
class OvpnProfileWriter {
public:
    struct Input {
        std::string profile;
        bool useLocalDns = false;
        std::string forceNodeIP;
        std::string forceNodePort;
        bool hasCredentials = false;
    };

    // The gateway server the profile names; only when its port reads as a
    // signed 32-bit decimal number.
    struct Gateway {
        std::string server;
        int32_t port = 0;
        // Taken from the profile's own remote line (not the forced node):
        // it is then kept as "lastClosestServer".
        bool fromProfile = false;
    };

    struct Profile {
        // Lines ended by a line feed alone.
        std::string text;
        std::optional<Gateway> gateway;
    };

    static Profile compose(const Input& input);

    // Writes the text with every line feed as carriage return and line feed
    // to a temporary file beside the path, owner-only (the profile holds
    // the tunnel's private key), and renames it over the path, so that a
    // reader never sees half a profile. On failure the old file stays and
    // the Error or Warning is logged; false then.
    static bool write(const std::string& windowsPath, const std::string& text);
};
