#pragma once

// base plus a whole number drawn uniformly from 0 to the lesser of 2^power
// and cap; a fresh generator per call, seeded from the system clock.
int exponentialBackoff(int power, int base, int cap);
