#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/typedefs/Error.h"

namespace kyv::agent::logger {

class Writer;

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr;
using Group = std::vector<Attr>;

// One key=value attribute of a log record.
struct Attr {
    using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds,
                               std::chrono::system_clock::time_point, kyv::agent::Error, Group>;

    std::string key;
    Value value;

    Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    Attr(std::string k, T v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Attr(std::string k, T v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
    Attr(std::string k, double v) : key(std::move(k)), value(v) {}
    template <class Rep, class Period>
    Attr(std::string k, std::chrono::duration<Rep, Period> v)
        : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
    Attr(std::string k, std::chrono::system_clock::time_point v) : key(std::move(k)), value(v) {}
    Attr(std::string k, kyv::agent::Error v) : key(std::move(k)), value(std::move(v)) {}
    Attr(std::string k, Group v) : key(std::move(k)), value(std::move(v)) {}
};

// The attribute hook applied to every attribute that is not a group:
// source locations keep only the file name, errors become a group of their
// message and, when one was recorded, their call stack.
Attr replaceAttr(const std::vector<std::string>& groups, Attr attr);

// The process-wide structured text logger: one line of key=value pairs per
// record, "time", "level", "source", "msg", then the attributes.
class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Records at or above the minimum go to the writer.
    static void install(std::shared_ptr<Writer> writer, Level minimum);
    static void install(Sink sink, Level minimum);

    static void log(Level level, std::string_view msg, std::vector<Attr> attrs, const std::source_location& where);

    // The record's line, closing line feed included.
    static std::string format(std::chrono::system_clock::time_point time, Level level, const std::source_location& where,
                              std::string_view msg, const std::vector<Attr>& attrs);
};

void debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
           const std::source_location& where = std::source_location::current());
void info(std::string_view msg, std::initializer_list<Attr> attrs = {},
          const std::source_location& where = std::source_location::current());
void warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
          const std::source_location& where = std::source_location::current());
void error(std::string_view msg, std::initializer_list<Attr> attrs = {},
           const std::source_location& where = std::source_location::current());

} // namespace kyv::agent::logger
