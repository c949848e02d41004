/*
 * Collects in memory the lines the logger passes to its installed sink, so that a test can count,
 * copy, clear or await them. The sink appends under the mutex and wakes waiters, and readers take
 * the same mutex, so lines may arrive from other threads.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/logger/Logger.h"

// Collects the agent's log lines for one test.
class AgentLogCapture {
public:
    AgentLogCapture()
    {
        // The sink captures this, so the object must outlive its installation.
        kyv::agent::logger::Logger::install(
            [this](std::string_view line) {
                std::lock_guard lock(mu_);
                lines_.emplace_back(line);
                changed_.notify_all();
            },
            kyv::agent::logger::Level::Debug);
    }
    ~AgentLogCapture()
    {
        // A sink without captures takes over; otherwise later lines would be written to destroyed
        // members.
        kyv::agent::logger::Logger::install([](std::string_view) {}, kyv::agent::logger::Level::Error);
    }

    int count(const std::string& text) const
    {
        std::lock_guard lock(mu_);
        int n = 0;
        // Counts lines, not occurrences: a line holding the text twice adds one.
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

    // Until `count` lines hold the text; false when the guard limit passed first.
    bool waitFor(const std::string& text, int count, std::chrono::milliseconds limit) const
    {
        std::unique_lock lock(mu_);
        // The count starts afresh on each wake-up, so lines logged before the call count too.
        return changed_.wait_for(lock, limit, [&] {
            int n = 0;
            for (const auto& line : lines_)
                if (line.find(text) != std::string::npos) ++n;
            return n >= count;
        });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};
