#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kyv::agent::logger {

// The panic log's path as a Windows text.
inline constexpr const char* kPanicLog = "C:\\ProgramData\\KYV Connect\\log\\panic.log";
inline constexpr long long kPanicLogLimit = 10485760;

// Appends the failure with the time and the stack to the panic log, logs it
// and ends the process with exit code 1. Never returns.
[[noreturn]] void LogPanicAndExit(std::string_view threadName, std::string_view failure);

// The panic entry's text (time, " - PANIC in ", thread, failure, stack).
std::string panicEntry(std::string_view threadName, std::string_view failure, const std::string& stackText);

// Runs a thread body; an exception that leaves it ends the process through
// LogPanicAndExit. A body that returns normally passes through unchanged.
template <class Body>
void runGuarded(std::string_view threadName, Body&& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        LogPanicAndExit(threadName, e.what());
    } catch (...) {
        LogPanicAndExit(threadName, "unknown exception");
    }
}

// Every thread of the agent starts here.
std::thread go(std::string threadName, std::function<void()> body);

} // namespace kyv::agent::logger
