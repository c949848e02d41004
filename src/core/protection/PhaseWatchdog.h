#pragma once

#include "common/CommandSocketProtocol.h"

#include <functional>
#include <string>

// Guards the phase machine: sends the VPN state to the front end when the
// phase moves, re-sends it about every ten seconds when nothing else sent
// one, and shuts the service down when the machine stays too long in the
// Connecting phase or stops running its watch steps in the Connected or
// Paused phase. Body of the thread
// "watchdogThread"; one tick is 100 ms unless a test shortens it. The
// limits are counted in ticks but waited as deadlines: it wakes at a
// period's end, at a limit or at a move of the phase, not at each tick.
class PhaseWatchdog {
public:
    struct Hooks {
        std::function<bool()> exiting;
        std::function<void()> tick; // waits one tick, less when the phase is set meanwhile
        // Waits up to this many ticks, less when the phase is set meanwhile;
        // returns the ticks waited. Unset, the watchdog ticks one by one.
        std::function<int(int ticks)> rest;
        std::function<::phase()> currentPhase;
        std::function<std::string()> phaseName;
        // The connection manager exists and its VPN state is Connected.
        std::function<bool()> vpnConnected;
        // Each reads its flag and clears it.
        std::function<bool()> takeVpnStateSent;
        std::function<bool()> takeConnectedAlive;
        std::function<bool()> takePausedAlive;
        std::function<void()> sendVpnState;
        // Tells the front ends the VPN state because the phase moved.
        std::function<void()> phaseMoved;
        // Starts the orderly shutdown; must not run it on the calling thread,
        // which the shutdown joins.
        std::function<void()> startShutdown;
    };

    static constexpr int kPeriodTicks = 102;
    static constexpr int kPhaseLogPeriods = 32;
    static constexpr int kConnectingLimit = 6000;
    static constexpr int kConnectedLimit = 18000;

    explicit PhaseWatchdog(Hooks hooks);

    // Until exiting() turns true or the watchdog started the shutdown.
    void run();

private:
    Hooks m_hooks;
};
