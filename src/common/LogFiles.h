#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

// File handling shared by the logger and its writer. Paths are Windows texts.

// "%FT%T%z" in local time, e.g. 2026-05-04T09:08:07+0200.
std::string formatLocalTime(int64_t secondsSinceEpoch);

// This process's exception log: the log folder, the process id, ".except".
const std::string& exceptionLogPath();

// Appends one timestamped error to the exception log and echoes it to
// standard error.
void writeExceptionLog(const std::string& path, std::string_view error);

// Open a stream, shared with other processes; a failed open is retried once,
// a second later.
bool openForWriteWithRetry(std::fstream& stream, const std::string& path, std::ios::openmode mode);
bool openForReadWithRetry(std::ifstream& stream, const std::string& path, std::ios::openmode mode);

// Copies source over target, then truncates source.
bool copyAndTruncate(const std::string& source, const std::string& target);

// " because it is opened by:" and one line per holding process, or nothing.
std::string holderList(const std::string& path);

// The process's temporary folder, with a trailing backslash.
std::string processTempFolder();

uint32_t currentProcessId();
uint32_t currentThreadId();
