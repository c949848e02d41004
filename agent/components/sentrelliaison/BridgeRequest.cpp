/*
 * Splits a request target into a decoded path and a raw query, and answers lookups of headers,
 * query parameters and the body. The query stays encoded until queryValue has cut it at its
 * separators, and the body reader is not called before the first readBody.
 */
#include "agent/components/sentrelliaison/BridgeRequest.h"

#include <algorithm>
#include <cctype>

namespace kyv::agent::sentrelliaison {

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for a negative char, which a byte
               // above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

BridgeRequest::BridgeRequest(std::string method, std::string target, Headers headers, ContextPtr ctx,
                             BodyReader body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), ctx_(std::move(ctx)),
      reader_(std::move(body))
{
    const auto mark = target_.find('?');
    // Cut before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1" gives path
    // "/a?b" and query "x=1". Without a mark, substr takes the whole target.
    path_ = unescape(std::string_view(target_).substr(0, mark), false);
    if (mark != std::string::npos) query_ = target_.substr(mark + 1);
}

std::optional<std::string> BridgeRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers_)
        if (sameName(key, name)) return trimmed(value);
    return std::nullopt;
}

std::string BridgeRequest::queryValue(std::string_view key) const
{
    std::string_view rest = query_;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        if (unescape(pair.substr(0, eq), true) != key) continue;
        // Decoding after the split keeps escaped separators in the value: "a=1%262" yields "1&2".
        // A key without '=' counts as present but empty, and ends the search.
        return eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
    }
    return {};
}

Result<std::string> BridgeRequest::readBody()
{
    // A failed read is kept too, so the reader never runs twice; without a reader the body is
    // empty.
    if (!body_) body_ = reader_ ? reader_() : Result<std::string>{};
    return *body_;
}

std::string BridgeRequest::unescape(std::string_view text, bool plusAsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An incomplete or non-hex escape is copied as it stands. "%2B" becomes 2 * 16 + 11 = 43,
        // a '+', and skipping its digits keeps that '+' from turning into a blank.
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace kyv::agent::sentrelliaison
