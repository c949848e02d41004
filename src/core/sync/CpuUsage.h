#pragma once

#include <cstdint>

// The system's CPU use between two samples of the processor times, in
// percent. The first sample measures from the machine's start.
class CpuUsage {
public:
    // Takes the next sample (100 ns units) and returns the use since the
    // last one; 0 when no time passed between them.
    double update(int64_t idle, int64_t kernel, int64_t user);
    double last() const { return m_usage; }

private:
    int64_t m_idle = 0;
    int64_t m_kernel = 0;
    int64_t m_user = 0;
    double m_usage = 0;
};
