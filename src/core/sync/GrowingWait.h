#pragma once

// The back-off of a job whose back end keeps answering with something it
// cannot take: each sleep lasts twice the one before, from 1 s up to 64 s,
// until the job resets it.
class GrowingWait {
public:
    void sleep();
    void reset() { m_tenths = kFirstTenths; }

private:
    static constexpr int kFirstTenths = 10;
    static constexpr int kLastTenths = 640;
    int m_tenths = kFirstTenths;
};
