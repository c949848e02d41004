#pragma once

#include <string>

// Command text as it may appear in a log line: the values of members that
// carry secrets ("pin", "deployKey" and every name holding "key", "token",
// "secret" or "password") replaced by asterisks. Works on broken JSON too,
// since a line that does not parse is logged as well.
std::string maskCommandSecrets(const std::string& text);
