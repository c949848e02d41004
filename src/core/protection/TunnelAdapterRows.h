#pragma once

// The tunnel adapters a filter set goes on, by the text their description
// contains, and the label each is logged with. "KYV" also matches the other
// two, which therefore receive such a set twice.
struct TunnelAdapterRow {
    const char* description;
    const char* label;
};

inline constexpr TunnelAdapterRow kTunnelAdapterRows[] = {
    {"KYV Tunnel", "TUN"},
    {"KYV", "IPSEC"},
    {"KYVTramvex Tunnel", "WireGuard"},
};
