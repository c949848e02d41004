#pragma once

#include <atomic>

// The process-wide web-interface switch: on at start, cleared by the entry
// when the safe mode is on or OpenGL is missing, never set again.
extern std::atomic<bool> webGuiEnabled;
