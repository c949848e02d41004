/*
 * Holds the version, commit and build time as text; the last two come from compile-time macros,
 * which must expand to string literals, or else read "unknown", which initAgent checks for.
 */
#pragma once

// Build settings of the agent program.
namespace kyv::agent::buildinfo {

inline constexpr const char* kAgentVersion = "0.6.19";

#ifdef KYV_AGENT_COMMIT
inline constexpr const char* kCommit = KYV_AGENT_COMMIT;
#else
inline constexpr const char* kCommit = "unknown";
#endif

#ifdef KYV_AGENT_BUILD_TIME
inline constexpr const char* kBuildTime = KYV_AGENT_BUILD_TIME;
#else
inline constexpr const char* kBuildTime = "unknown";
#endif

} // namespace kyv::agent::buildinfo
