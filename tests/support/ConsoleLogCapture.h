#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Collects what the logger prints while no log file is set up (errors on
// standard error, the rest on standard output).
class ConsoleLogCapture {
public:
    ConsoleLogCapture()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~ConsoleLogCapture() { text(); }

    const std::string& text()
    {
        if (!m_done) {
            std::fflush(nullptr);
            m_text = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
            m_done = true;
        }
        return m_text;
    }

    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    bool m_done = false;
    std::string m_text;
};
