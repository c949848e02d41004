#pragma once

#include "common/Conditional.h"
#include "common/ExitWake.h"
#include "corelib/KYVHTTP.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Fires each periodic API's trigger once its data is older than its poll
// time. A pass that failed does not make the API due at the next pass: the
// scheduler keeps the time of its last attempt beside the last success and
// waits a back-off that doubles with each failure, up to the poll time.
// Between passes it rests until the next API falls due or one of the
// triggers changes (a job ended, a stamp was reset), not in fixed steps.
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
    // The longest rest: the stamps are calendar time, whose changes nobody
    // announces, so a rest never outlasts this.
    static constexpr std::chrono::seconds kLongestRest{60};

    struct Hooks {
        std::function<Conditional&(ApiId)> trigger;
        std::function<std::string()> udid;
        std::function<bool()> initialized;
        std::function<int32_t(const std::string& name)> pollTime;
        // How long one pass waits for each fired job to finish.
        int32_t finishWaitMs = 5000;
    };

    explicit RefreshScheduler(Hooks hooks);
    ~RefreshScheduler();
    RefreshScheduler(const RefreshScheduler&) = delete;
    RefreshScheduler& operator=(const RefreshScheduler&) = delete;

    // The thread body.
    void run();
    // One pass: false when the preconditions failed.
    bool pass();
    // After a pass: rests until the next API is due by that pass's poll
    // times and extra (at most kLongestRest), until a trigger changed since
    // the pass began, or until the process exits. True when a change ended
    // it. Under a test's sleeper it is one sleep of the rest's length.
    bool rest();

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

    struct Changes {
        ExitWake wake;
        uint64_t count = 0;
    };

    Hooks m_hooks;
    std::array<State, kTable.size()> m_states;
    int64_t m_preconditionFailures = 0;
    std::shared_ptr<Changes> m_changes = std::make_shared<Changes>();
    Conditional::Observer m_observer;
    uint64_t m_changesSeen = 0;
    // The calendar second the next API falls due; kNever when every one
    // waits for a trigger to change.
    static constexpr int64_t kNever = INT64_MAX;
    int64_t m_nextDue = kNever;
};
