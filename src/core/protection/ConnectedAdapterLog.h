#pragma once

// Writes the adapters that are up to the log, one line each: name, IP, and
// the gateway and DNS servers where the adapter has them.
void logConnectedAdapters();
