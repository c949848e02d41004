#pragma once

namespace kyv::platform {

// The C runtime's requests to end the program, SIGINT (Ctrl+C) and SIGTERM,
// as signal() delivers them on Windows. Once watched, a request no longer
// ends the program: the callback runs on a thread of its own for each one,
// never inside the signal, so it may lock and log, with the signal's number.
class StopRequests {
public:
    // Starts watching (once per process; later calls only replace the
    // callback); false when the requests could not be taken over.
    static bool watch(void (*onRequest)(int signalNumber));
};

} // namespace kyv::platform
