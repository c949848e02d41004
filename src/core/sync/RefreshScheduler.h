#pragma once

#include "common/Conditional.h"
#include "corelib/KYVHTTP.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

// Fires each periodic API's trigger once its data is older than its poll
// time. A pass that failed does not make the API due at the next pass: the
// scheduler keeps the time of its last attempt beside the last success and
// waits a back-off that doubles with each failure, up to the poll time.
class RefreshScheduler {
public:
    struct Entry {
        const char* name;
        ApiId id;
    };
    // In ascending byte order of the names.
    static constexpr std::array<Entry, 11> kTable{{{"analyzers", Analyzers},
                                                   {"conCerts", ConnectionCerts},
                                                   {"home", Home},
                                                   {"identity", Identity},
                                                   {"lzt", LanZeroTrust},
                                                   {"pollTimes", ApiPollTimes},
                                                   {"serverName", ServerName},
                                                   {"subscription", Subscription},
                                                   {"tunnelWFP", TunnelWfp},
                                                   {"update", Update},
                                                   {"vitalSigns", VitalSigns}}};
    // The first back-off after a failed attempt; each further failure doubles it.
    static constexpr int64_t kFirstBackoffSeconds = 5;

    struct Hooks {
        std::function<Conditional&(ApiId)> trigger;
        std::function<std::string()> udid;
        std::function<bool()> initialized;
        std::function<int32_t(const std::string& name)> pollTime;
        // How long one pass waits for each fired job to finish.
        int32_t finishWaitMs = 5000;
    };

    explicit RefreshScheduler(Hooks hooks) : m_hooks(std::move(hooks)) { }

    // The thread body.
    void run();
    // One pass: false when the preconditions failed.
    bool pass();

    // Seconds an API waits after its latest of `failures` failed attempts.
    static int64_t backoffSeconds(uint32_t failures, int32_t pollSeconds);
    uint32_t failures(ApiId id) const;

private:
    struct State {
        Conditional attempt;
        uint32_t failures = 0;
        bool pending = false;
    };

    void settle(const Entry& entry, State& state, int32_t pollSeconds, int64_t extra);

    Hooks m_hooks;
    std::array<State, kTable.size()> m_states;
    int64_t m_preconditionFailures = 0;
};
