#pragma once

#include <mutex>
#include <string>

// A text that one thread writes and others read, each access under its own lock.
class GuardedText {
public:
    std::string get() const
    {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    void set(std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_text = std::move(text);
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};
