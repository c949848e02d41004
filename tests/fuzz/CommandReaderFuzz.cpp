// One client's bytes, read as the core reads them: cut into receives where
// the input holds a 0x01 byte, each receive ending at its first zero byte,
// joined into lines and handed to the command reader as from an ordinary
// product program, so that the refusal path runs too.
//
// Every line the reader logs is checked: no value after a secret member's
// name may reach it. The values looked for are the canaries in the input
// ("CANARY" and its digits; the seed corpus holds them in every quoting).
// Where a line parses as a JSON object, a canary is secret when it lies in
// a secret member's value at any depth; in any other line, when it comes
// after a secret's name in any case, escaped or not. A canary found also
// where it is no secret, or the start of one found there, proves nothing
// and is left out.
#include "common/KYVLogger.h"
#include "core/server/CommandLines.h"
#include "core/server/SocketCommandReader.h"

#include <json-c/json.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

bool isSecretName(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "pin" || name.find("key") != std::string::npos || name.find("token") != std::string::npos || name.find("secret") != std::string::npos || name.find("password") != std::string::npos;
}

// The canaries in text, each with where it starts.
std::vector<std::pair<std::string, size_t>> canaries(const std::string& text)
{
    std::vector<std::pair<std::string, size_t>> found;
    for (size_t at = text.find("CANARY"); at != std::string::npos; at = text.find("CANARY", at + 1)) {
        size_t end = at + 6;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        found.emplace_back(text.substr(at, end - at), at);
    }
    return found;
}

struct Canaries {
    std::set<std::string> secret;
    std::set<std::string> open;

    void add(const std::string& text, bool isSecret)
    {
        for (const auto& [canary, at] : canaries(text))
            (isSecret ? secret : open).insert(canary);
    }

    void walk(json_object* value, bool isSecret)
    {
        if (json_object_is_type(value, json_type_object)) {
            json_object_object_foreach(value, name, member)
            {
                add(name, isSecret);
                walk(member, isSecret || isSecretName(name));
            }
        } else if (json_object_is_type(value, json_type_array)) {
            for (size_t i = 0; i < json_object_array_length(value); ++i)
                walk(json_object_array_get_idx(value, i), isSecret);
        } else if (value) {
            add(json_object_get_string(value), isSecret);
        }
    }

    // Text the JSON reader did not take: the first place where, its escapes
    // decoded and its letters in lower case, a secret's name begins.
    void addText(const std::string& line)
    {
        std::string plain;
        std::vector<size_t> from;
        for (size_t i = 0; i < line.size(); ++i) {
            from.push_back(i);
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
                if (line[i] == 'u' && i + 4 < line.size()) {
                    const std::string hex = line.substr(i + 1, 4);
                    if (std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); })) {
                        const unsigned long code = std::strtoul(hex.c_str(), nullptr, 16);
                        plain += code < 0x80 ? char(std::tolower(int(code))) : '?';
                        i += 4;
                        continue;
                    }
                }
            }
            plain += char(std::tolower(static_cast<unsigned char>(line[i])));
        }
        size_t mark = line.size();
        for (const char* name : {"pin", "key", "token", "secret", "password"}) {
            const size_t at = plain.find(name);
            if (at != std::string::npos)
                mark = std::min(mark, from[at]);
        }
        for (const auto& [canary, at] : canaries(line))
            (at >= mark ? secret : open).insert(canary);
    }

    void addLine(const std::string& line)
    {
        json_object* parsed = json_tokener_parse(line.c_str());
        if (parsed && json_object_is_type(parsed, json_type_object))
            walk(parsed, false);
        else
            addText(line);
        json_object_put(parsed);
    }
};

// Keeps the lines the reader logs, and writes none.
class Capture : public KYVLogger::LineGate {
public:
    bool admit(LogLevel, const std::string& text) override
    {
        lines.push_back(text);
        return false;
    }
    std::vector<std::string> lines;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Each input gets its own throttle, so that every line it can log is logged.
    LogThrottle throttle;
    SocketCommandReader reader([](int, int64_t, const char*) {}, [](const std::string&) {});
    for (int cmd = 0; cmd <= 20; ++cmd)
        reader.setHandler(cmd, [](const SocketCommand& command) { (void)command.object.get(); });
    CommandSender sender;
    sender.rights = [] { return CommandSender::Rights{true, false, "process 1 (fuzz) running as User"}; };
    sender.throttle = &throttle;

    Capture capture;
    KYVLogger::LineGate* before = KYVLogger::setThreadGate(&capture);
    CommandLines lines;
    std::string received;
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\x01', start);
        if (end == std::string::npos)
            end = input.size();
        // The socket hands on a receive up to its first zero byte.
        std::string piece = input.substr(start, end - start);
        piece = piece.substr(0, piece.find('\0'));
        received += piece;
        CommandLines::Taken taken = lines.add(piece.data(), piece.size());
        if (taken.dropped)
            taken.lines += '\n';
        if (!taken.lines.empty())
            reader.processBlock(taken.lines, sender);
        start = end + 1;
    }
    KYVLogger::setThreadGate(before);

    Canaries found;
    for (size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos; start = end + 1)
        found.addLine(received.substr(start, end - start));
    for (const std::string& canary : found.secret) {
        // The log cuts long lines: an open canary cut may read as this one.
        if (std::any_of(found.open.begin(), found.open.end(),
                        [&](const std::string& open) { return open.compare(0, canary.size(), canary) == 0; }))
            continue;
        for (const std::string& line : capture.lines) {
            for (const auto& [seen, at] : canaries(line)) {
                if (seen != canary)
                    continue;
                std::fprintf(stderr, "secret %s reached the log: %s\n", canary.c_str(), line.c_str());
                std::abort();
            }
        }
    }
    return 0;
}
