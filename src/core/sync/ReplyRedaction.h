#pragma once

#include <string>

// The text with the value of every string member of this name emptied, for
// log lines of replies that carry secrets. Textual, so that a reply that is
// not JSON is covered too.
std::string withoutStringMember(const std::string& text, const std::string& name);

// An OpenVPN profile with the content of its inline key blocks (<key>,
// <secret>, <tls-auth>, <tls-crypt>, <tls-crypt-v2>, <pkcs12>) emptied, for
// log lines; certificates and the other directives stay.
std::string withoutInlineKeys(const std::string& profile);
