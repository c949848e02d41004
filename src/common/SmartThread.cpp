/*
 * Waits for the thread to end; a second call returns at once.
 */
#include "common/SmartThread.h"

void SmartThread::join()
{
    if (m_thread.joinable())
        m_thread.join();
}
