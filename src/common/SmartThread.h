#pragma once

#include <thread>

// A thread that runs one member function of its owner. The owner ends the
// thread's loop, logs "Waiting for " + the thread's name, calls join and
// then deletes it; deleting one that was never joined ends the process.
class SmartThread {
public:
    // Starts the thread at once; std::system_error when it cannot start.
    template <typename Owner>
    SmartThread(void (Owner::*function)(), Owner* owner) : m_thread(function, owner)
    {
    }
    virtual ~SmartThread() = default;
    SmartThread(const SmartThread&) = delete;
    SmartThread& operator=(const SmartThread&) = delete;

    // Joining from the thread itself raises the resource-deadlock error.
    void join();

private:
    std::thread m_thread;
};
