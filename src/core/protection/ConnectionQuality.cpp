/*
 * Turns one cycle's latency, jitter and loss into an effective delay, a rating r and a score, then
 * into the text and colour shown for it.
 */
#include "core/protection/ConnectionQuality.h"

#include <cmath>

ConnectionQuality ConnectionQuality::rate(int latency, double jitter, int loss)
{
    // Jitter counts twice, in whole milliseconds; 10 ms stand for the codec.
    const double effective = latency + 2 * std::trunc(jitter) + 10;
    // Both branches give 89.2 at 160, so r has no jump there. For 40 ms, jitter 5.7 and no loss:
    // effective 60, r 91.7, score about 4.38, Excellent.
    double r = effective < 160 ? 93.2 - effective / 40 : 93.2 - (effective - 120) / 10;
    r -= 2.5 * loss;
    ConnectionQuality quality;
    if (r < 0)
        quality.score = 1;
    else if (r >= 100)
        quality.score = 4.5;
    else
        quality.score = 1 + 0.035 * r + 0.000007 * r * (r - 60) * (100 - r);
    if (quality.score > 4) {
        quality.text = "Excellent";
        quality.color = "#2bbb5a";
    } else if (quality.score > 3) {
        quality.text = "Good";
        quality.color = "#7bcd67";
    } else if (quality.score > 2) {
        quality.text = "Fair";
        quality.color = "#feba12";
    } else {
        quality.text = "Poor";
        quality.color = "#faa11e";
    }
    return quality;
}
