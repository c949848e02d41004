#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/logger/Logger.h"

// Collects the agent's log lines for one test.
class AgentLogCapture {
public:
    AgentLogCapture()
    {
        kyv::agent::logger::Logger::install(
            [this](std::string_view line) {
                std::lock_guard lock(mu_);
                lines_.emplace_back(line);
            },
            kyv::agent::logger::Level::Debug);
    }
    ~AgentLogCapture()
    {
        kyv::agent::logger::Logger::install([](std::string_view) {}, kyv::agent::logger::Level::Error);
    }

    int count(const std::string& text) const
    {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    void clear()
    {
        std::lock_guard lock(mu_);
        lines_.clear();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};
