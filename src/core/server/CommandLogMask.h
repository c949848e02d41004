#pragma once

#include <string>

// Command text as it may appear in a log line. Members that carry secrets
// are "pin", "deployKey" and every name holding "key", "token", "secret" or
// "password", their names taken as the JSON reader decodes them ("\u0070in"
// is "pin"). A JSON object is shown as it was read, each secret member's
// value (all of it, at any depth) replaced by asterisks. Any other text ends
// where a secret's name could begin, in any quoting, escaped or not, any
// case: what follows a name in text the reader did not take is no value one
// can point at, so none of it is shown.
std::string maskCommandSecrets(const std::string& text);

struct json_object;
// A parsed command as it may appear in a log line, secret members masked at
// any depth by their decoded names.
std::string maskCommandSecrets(json_object* parsed);
