#pragma once

#include <string>

// The text with the value of every string member of this name emptied, for
// log lines of replies that carry secrets. Textual, so that a reply that is
// not JSON is covered too.
std::string withoutStringMember(const std::string& text, const std::string& name);
