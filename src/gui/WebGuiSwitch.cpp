/*
 * Defines the flag with constant initialization, so static initializers elsewhere already read
 * true.
 */
#include "gui/WebGuiSwitch.h"

std::atomic<bool> webGuiEnabled{true};
