/*
 * Reads and writes the simulated registry from the command line, using one text notation for both
 * directions. The handler first separates options from positional words, then picks get, set, del
 * or list by the first word and the number of words left. Text becomes a typed value in parse, and
 * show turns stored bytes back into text. Registry calls return a Win32 error code, with 0 for
 * success, which failed prints and reduces to an exit code.
 */
#include "KyvsimVerb.h"

#include "platform/host/Win32Error.h"
#include "platform/registry/Registry.h"

#include <cstdio>
#include <iostream>
#include <map>

namespace {
using kyv::platform::Registry;
using kyv::platform::Win32Error;

const std::map<std::string, uint32_t> kTypes = {
    {"REG_SZ", Registry::REG_SZ_TYPE},         {"REG_EXPAND_SZ", Registry::REG_EXPAND_SZ_TYPE},
    {"REG_BINARY", Registry::REG_BINARY_TYPE}, {"REG_DWORD", Registry::REG_DWORD_TYPE},
    {"REG_MULTI_SZ", Registry::REG_MULTI_SZ_TYPE},
};

const char* kUsage = "get|set|del|list [--32] [--type REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|REG_DWORD|REG_BINARY] [--nul]"
                     " KEY [NAME [VALUE]]";

std::string typeName(uint32_t type)
{
    for (const auto& [name, value] : kTypes)
        if (value == type)
            return name;
    // Types outside the table, not just a real REG_NONE, are shown under this name.
    return "REG_NONE";
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> strings;
    size_t start = 0;
    // The separator is the two characters backslash and zero, not a NUL byte, hence the step of 2.
    // For one\0two the first match is at 3, which yields "one", and the search goes on from 5. The
    // text after the last separator is added below, so a text without separators gives one string.
    for (size_t at; (at = text.find("\\0", start)) != std::string::npos; start = at + 2)
        strings.push_back(text.substr(start, at - start));
    strings.push_back(text.substr(start));
    return strings;
}

Registry::Value parse(uint32_t type, const std::string& text, bool withNul)
{
    switch (type) {
    case Registry::REG_DWORD_TYPE:
        // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, and a leading zero
        // means octal.
        return Registry::Value::dword(static_cast<uint32_t>(std::stoul(text, nullptr, 0)));
    case Registry::REG_MULTI_SZ_TYPE:
        // Empty text has to be caught here, because splitList would turn it into a list holding
        // one empty string instead of an empty list.
        return Registry::Value::multiText(text.empty() ? std::vector<std::string>() : splitList(text));
    case Registry::REG_BINARY_TYPE: {
        Registry::Value value{type, {}};
        // Two hex digits make one byte, so "0aff" becomes the bytes 0x0a and 0xff.
        for (size_t i = 0; i + 1 < text.size(); i += 2)
            value.data.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        return value;
    }
    default:
        return Registry::Value::text(text, type, withNul);
    }
}

// The same notation set accepts: strings without their closing NULs, lists
// joined with "\0", numbers in decimal, binary in hex.
std::string show(const Registry::Value& value)
{
    std::string data = value.data;
    switch (value.type) {
    case Registry::REG_DWORD_TYPE: {
        uint32_t number = 0;
        // The number is put together from the lowest byte up, whatever the host's byte order: the
        // bytes 10 27 00 00 (hex) give 0x2710, printed as 10000. Data shorter than four bytes
        // counts as having zero high bytes. The unsigned char cast keeps bytes of 0x80 and above
        // from being sign-extended into the upper bits.
        for (size_t i = 0; i < 4 && i < data.size(); ++i)
            number |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
        return std::to_string(number);
    }
    case Registry::REG_MULTI_SZ_TYPE: {
        std::string out;
        size_t start = 0;
        // An empty string marks the end of the list, so the walk stops at the second of two NULs
        // in a row, or at the end of the data if the closing NUL is absent. The bytes of "one",
        // NUL, "two", NUL, NUL print as one\0two.
        while (start < data.size() && data[start] != '\0') {
            size_t end = data.find('\0', start);
            if (end == std::string::npos)
                end = data.size();
            out += (out.empty() && start == 0 ? "" : "\\0") + data.substr(start, end - start);
            start = end + 1;
        }
        return out;
    }
    case Registry::REG_SZ_TYPE:
    case Registry::REG_EXPAND_SZ_TYPE:
        // Removes all NULs at the end, so a value stored with or without its terminator prints the
        // same. NULs inside the text stay.
        while (!data.empty() && data.back() == '\0')
            data.pop_back();
        return data;
    default: {
        std::string out;
        char hex[3];
        // Reading as unsigned char matters: a negative char would be widened to an int and print
        // as eight digits, more than the buffer of two digits and a NUL can hold.
        for (unsigned char c : data) {
            std::snprintf(hex, sizeof hex, "%02x", c);
            out += hex;
        }
        return out;
    }
    }
}

int failed(const std::string& what, uint32_t code)
{
    // The exit code is the Win32 error, as kyvsim svc gives it.
    std::cerr << "kyvsim reg " << what << ": error " << code;
    const auto text = Win32Error::message(code);
    if (!text.empty())
        std::cerr << ": " << text;
    std::cerr << "\n";
    // Only the low byte of an exit code reaches the calling process on the host, so 1060 (0x424)
    // arrives as 36. An error whose low byte is 0, such as 256, would look like success and is
    // turned into 1.
    return (code & 0xFF) == 0 ? 1 : static_cast<int>(code & 0xFF);
}

KyvsimVerb regVerb("reg", kUsage, [](const std::vector<std::string>& args) {
    Registry::View view = Registry::View::Native64;
    uint32_t type = Registry::REG_SZ_TYPE;
    bool withNul = false;
    std::vector<std::string> rest;
    // Options may stand anywhere among the words. The type name after --type is consumed by the
    // ++i, so it does not count as a positional word.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--32")
            view = Registry::View::Wow32;
        else if (args[i] == "--nul")
            withNul = true;
        else if (args[i] == "--type" && i + 1 < args.size() && kTypes.count(args[i + 1]))
            type = kTypes.at(args[++i]);
        else
            rest.push_back(args[i]);
    }
    if (rest.size() < 2) {
        std::cerr << "usage: kyvsim reg " << kUsage << "\n";
        return 2;
    }
    const std::string& verb = rest[0];
    const std::string& key = rest[1];
    if (verb == "get" && rest.size() == 3) {
        Registry::Value value;
        if (uint32_t rc = Registry::getValue(key, rest[2], view, value))
            return failed(verb, rc);
        std::cout << show(value) << "\n";
        return 0;
    }
    // set with a key alone creates the key, while set with a name and a value writes that value. A
    // name without a value matches neither form and gives usage.
    if (verb == "set" && rest.size() == 2) {
        uint32_t rc = Registry::createKey(key, view);
        return rc ? failed(verb, rc) : 0;
    }
    if (verb == "set" && rest.size() == 4) {
        uint32_t rc = Registry::setValue(key, rest[2], view, parse(type, rest[3], withNul));
        return rc ? failed(verb, rc) : 0;
    }
    if (verb == "del" && (rest.size() == 2 || rest.size() == 3)) {
        uint32_t rc = rest.size() == 2 ? Registry::deleteKey(key, view) : Registry::deleteValue(key, rest[2], view);
        return rc ? failed(verb, rc) : 0;
    }
    if (verb == "list" && rest.size() == 2) {
        std::vector<std::string> subkeys, names;
        if (uint32_t rc = Registry::listSubkeys(key, view, subkeys))
            return failed(verb, rc);
        Registry::listValues(key, view, names);
        // Subkeys come first and end in a backslash, which tells them apart from the tab-separated
        // value lines.
        for (const auto& subkey : subkeys)
            std::cout << subkey << "\\\n";
        for (const auto& name : names) {
            Registry::Value value;
            Registry::getValue(key, name, view, value);
            std::cout << name << "\t" << typeName(value.type) << "\t" << show(value) << "\n";
        }
        return 0;
    }
    std::cerr << "usage: kyvsim reg " << kUsage << "\n";
    return 2;
});

} // namespace
