#pragma once

#include <sys/types.h>

#include <string>

// The current root as ./run's first steps leave it: the back end, the
// gateway where the machine allows one, the product's services, the device
// enrolled and the core paused; all of it stopped again when the object goes
// (the root's folder is the caller's).
class FlowSetup {
public:
    // Runs ./run with this build's programs to the end of step untilStep.
    explicit FlowSetup(int untilStep);
    ~FlowSetup();
    FlowSetup(const FlowSetup&) = delete;
    FlowSetup& operator=(const FlowSetup&) = delete;

    bool ok() const { return m_status == 0; }
    // What ./run printed.
    const std::string& output() const { return m_output; }
    // Why the root has no gateway (./run's "no gateway: " reason), empty when it has one.
    const std::string& noGateway() const { return m_noGateway; }

    // The start command until Connected and the connected phase; false with why.
    static bool connect(std::string& why);
    // The stop command until paused and the tunnel adapter gone; false with why.
    static bool disconnect(std::string& why);
    // The process of a running service, or 0.
    static pid_t servicePid(const std::string& service);

private:
    std::string m_output;
    int m_status = -1;
    std::string m_noGateway;
};
