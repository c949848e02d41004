#pragma once

#include <string>

// Command text as it may appear in a log line: the values of members that
// carry secrets ("pin", "deployKey" and every name holding "key", "token",
// "secret" or "password") replaced by asterisks. Works on broken JSON too,
// since a line that does not parse is logged as well.
// Member names count as the JSON reader decodes them ("\u0070in" is "pin").
std::string maskCommandSecrets(const std::string& text);

struct json_object;
// A parsed command as it may appear in a log line, secret members masked at
// any depth by their decoded names.
std::string maskCommandSecrets(json_object* parsed);
