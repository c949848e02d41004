#pragma once

#include "common/SecureString.h"

#include <mutex>
#include <string>

// The values of the last register command, written by the command socket's
// thread and read by the enrolment worker once per pass.
class RegistrationRequest {
public:
    struct Values {
        std::string deviceName;
        SecureString pin;
        SecureString deployKey;
    };

    void store(Values values)
    {
        std::lock_guard lock(m_mutex);
        m_values = std::move(values);
    }
    Values get() const
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }

private:
    mutable std::mutex m_mutex;
    Values m_values;
};
