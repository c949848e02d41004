#include "agent/logger/Logger.h"

#include <charconv>
#include <cstdio>
#include <mutex>

#include "agent/logger/LogText.h"
#include "agent/logger/Writer.h"
#include "platform/dll/DiagnosticsVerbosity.h"

namespace kyv::agent::logger {

namespace {
struct Output {
    std::mutex mu;
    Logger::Sink sink;
    Level minimum = Level::Info;
};

Output& output()
{
    // Never destroyed: threads may log while static objects go away.
    static Output* out = new Output();
    return *out;
}

const char* levelText(Level level)
{
    switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string frameList(const CallStack& stack)
{
    std::string out = "[";
    bool first = true;
    for (const auto& frame : stack.frames()) {
        if (!first) out += ' ';
        first = false;
        out += "{Func:" + frame.func + " Source:" + frame.source + " Line:" + std::to_string(frame.line) + "}";
    }
    return out + "]";
}

std::string valueText(const Attr::Value& value)
{
    struct Visitor {
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const
        {
            char buf[64];
            auto res = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, res.ptr);
        }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(std::chrono::nanoseconds v) const { return durationText(v); }
        std::string operator()(std::chrono::system_clock::time_point v) const { return rfc3339Millis(v); }
        std::string operator()(const Error& v) const { return v ? v.text() : "<nil>"; }
        std::string operator()(const Group&) const { return {}; }
    };
    return std::visit(Visitor{}, value);
}

void appendAttr(std::string& line, std::vector<std::string>& groups, const std::string& prefix, Attr attr)
{
    if (!std::holds_alternative<Group>(attr.value)) attr = replaceAttr(groups, std::move(attr));
    if (const Group* group = std::get_if<Group>(&attr.value)) {
        if (group->empty()) return;
        groups.push_back(attr.key);
        std::string inner = attr.key.empty() ? prefix : prefix + attr.key + ".";
        for (const Attr& a : *group) appendAttr(line, groups, inner, a);
        groups.pop_back();
        return;
    }
    line += ' ';
    line += quoteIfNeeded(prefix + attr.key);
    line += '=';
    line += quoteIfNeeded(valueText(attr.value));
}
} // namespace

Attr replaceAttr(const std::vector<std::string>& groups, Attr attr)
{
    if (groups.empty() && attr.key == "source") {
        if (auto* text = std::get_if<std::string>(&attr.value)) {
            auto slash = text->find_last_of("/\\");
            if (slash != std::string::npos) *text = text->substr(slash + 1);
        }
        return attr;
    }
    if (auto* err = std::get_if<Error>(&attr.value)) {
        Group group{Attr("msg", err->text())};
        if (auto stack = err->stack(); stack && !stack->empty()) group.emplace_back("stack_trace", frameList(*stack));
        return Attr(attr.key, std::move(group));
    }
    return attr;
}

std::string Logger::format(std::chrono::system_clock::time_point time, Level level, const std::source_location& where,
                           std::string_view msg, const std::vector<Attr>& attrs)
{
    std::string line = "time=" + quoteIfNeeded(rfc3339Millis(time));
    line += " level=";
    line += levelText(level);
    std::vector<std::string> groups;
    appendAttr(line, groups, "", Attr("source", std::string(where.file_name()) + ":" + std::to_string(where.line())));
    line += " msg=" + quoteIfNeeded(msg);
    for (const Attr& attr : attrs) appendAttr(line, groups, "", attr);
    line += '\n';
    return line;
}

void Logger::install(std::shared_ptr<Writer> writer, Level minimum)
{
    install([writer](std::string_view line) { writer->Write(line); }, minimum);
}

void Logger::install(Sink sink, Level minimum)
{
    Output& out = output();
    std::lock_guard lock(out.mu);
    out.sink = std::move(sink);
    out.minimum = minimum;
    // The libraries the agent loads (the tunnel's device) say as much as its own log takes.
    kyv::platform::DiagnosticsVerbosity::set(minimum <= Level::Debug);
}

void Logger::log(Level level, std::string_view msg, std::vector<Attr> attrs, const std::source_location& where)
{
    Output& out = output();
    std::lock_guard lock(out.mu);
    if (static_cast<int>(level) < static_cast<int>(out.minimum)) return;
    std::string line = format(std::chrono::system_clock::now(), level, where, msg, attrs);
    if (out.sink) out.sink(line);
    else std::fwrite(line.data(), 1, line.size(), stderr);
}

void debug(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& where)
{
    Logger::log(Level::Debug, msg, attrs, where);
}

void info(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& where)
{
    Logger::log(Level::Info, msg, attrs, where);
}

void warn(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& where)
{
    Logger::log(Level::Warn, msg, attrs, where);
}

void error(std::string_view msg, std::initializer_list<Attr> attrs, const std::source_location& where)
{
    Logger::log(Level::Error, msg, attrs, where);
}

} // namespace kyv::agent::logger
