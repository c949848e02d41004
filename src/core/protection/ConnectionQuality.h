#pragma once

#include <string>

// The quality the device works out itself between two statistics reports:
// the mean opinion score of the simplified E-model over one cycle's ping
// figures, and the class the front end shows for it.
struct ConnectionQuality {
    double score = 0;
    std::string text;
    std::string color;

    // latency and jitter in milliseconds, loss in percent.
    static ConnectionQuality rate(int latency, double jitter, int loss);
};
