#pragma once

namespace kyv::platform {

// Console interrupts (Ctrl+C, Ctrl+Break, closing the console) of a program
// run from a console, as SetConsoleCtrlHandler delivers them on Windows.
// While an instance is active the interrupts no longer end the program; each
// one wakes wait() instead. One instance at a time.
class ConsoleInterrupts {
public:
    ConsoleInterrupts();
    ~ConsoleInterrupts();
    ConsoleInterrupts(const ConsoleInterrupts&) = delete;
    ConsoleInterrupts& operator=(const ConsoleInterrupts&) = delete;

    // False when the interrupts could not be taken over.
    bool active() const { return m_active; }

    // Blocks until the next interrupt (true) or until release() (false).
    bool wait();

    // Gives the interrupts back to their previous handling and ends wait().
    void release();

private:
    bool m_active = false;
    bool m_released = false;
};

} // namespace kyv::platform
