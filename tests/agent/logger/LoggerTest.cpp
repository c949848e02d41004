/*
 * Checks the exact text the agent's logger writes and how its panic path ends the process. Fixed
 * values go through the text helpers and the record formatter, and whole strings are compared;
 * other tests install a sink and read the lines it collects. The sink, the minimum level and TZ
 * are process-wide state, so tests that change them put a default back. The panic tests let the
 * throwing code run in a death-test child, then read the panic log it left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "support/AgentTestUtil.h"
#include "agent/logger/LogText.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "platform/dll/DiagnosticsVerbosity.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

using namespace kyv::agent;
using namespace kyv::agent::logger;
using namespace std::chrono_literals;

TEST(AgentLogText, DurationTexts)
{
    // Below one second a single unit with a fraction is used, so 1500ns reads 1.5µs; from a minute
    // up the smaller units stay even when zero, so 2h reads 2h0m0s.
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    } cases[] = {
        {0ns, "0s"},
        {800us, "800µs"},
        {1h + 2min + 3500ms, "1h2m3.5s"},
        {1500ns, "1.5µs"},
        {12ms, "12ms"},
        {90s, "1m30s"},
        {-2s, "-2s"},
        {999ns, "999ns"},
        {2h, "2h0m0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text);
}

TEST(AgentLogText, QuotesOnlyWhenNeeded)
{
    EXPECT_EQ(quoteIfNeeded("plain"), "plain");
    // An empty value still prints as a pair of quotes, so a key is never followed by nothing.
    EXPECT_EQ(quoteIfNeeded(""), "\"\"");
    EXPECT_EQ(quoteIfNeeded("a b"), "\"a b\"");
    EXPECT_EQ(quoteIfNeeded("k=v"), "\"k=v\"");
    // The newline comes out as a backslash and n, which keeps a record on one line.
    EXPECT_EQ(quoteIfNeeded("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
    EXPECT_EQ(quoteIfNeeded(std::string("\x01", 1)), "\"\\x01\"");
}

TEST(AgentLogText, RfcTimeHasMillisAndZone)
{
    setenv("TZ", "UTC", 1);
    tzset();
    auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1748773230123));
    EXPECT_EQ(rfc3339Millis(t), "2025-06-01T10:20:30.123Z");
    // A POSIX rule string spells out the zone itself: one hour east of UTC, with summer time from
    // the last Sunday of March to the last Sunday of October. The instant falls in June, so 10:20
    // UTC becomes 12:20 with +02:00. tzset must follow for the new TZ to take effect.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(rfc3339Millis(t), "2025-06-01T12:20:30.123+02:00");
    unsetenv("TZ");
    tzset();
}

TEST(AgentLogger, LineFormatWithGroupsAndErrors)
{
    setenv("TZ", "UTC", 1);
    tzset();
    auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1748773230123));
    // Captured once, so the expected text can take the line number from it and survives edits that
    // move the test.
    auto where = std::source_location::current();
    std::string line = Logger::format(t, Level::Warn, where, "port hunt",
                                      {Attr("sharedPort", "abc"), Attr("n", 3), Attr("ok", true), Attr("wait", 1500ms),
                                       Attr("req", Group{Attr("url", "https://x/y?a=1"), Attr("status", 503u)}),
                                       Attr("err", Error::wrap("outer", Error::make("inner")))});
    std::string expected = "time=2025-06-01T10:20:30.123Z level=WARN source=LoggerTest.cpp:" + std::to_string(where.line()) +
                           " msg=\"port hunt\" sharedPort=abc n=3 ok=true wait=1.5s req.url=\"https://x/y?a=1\" req.status=503"
                           " err.msg=\"outer: inner\"\n";
    EXPECT_EQ(line, expected);

    // An annotated error gains a second attribute for its stack. That text is quoted, so the one
    // backslash between directory and file appears doubled in the line.
    std::string annotated = Logger::format(t, Level::Error, where, "m", {Attr("err", Error::annotated("boom"))});
    EXPECT_NE(annotated.find(" err.msg=boom err.stack_trace=\"[{Func:"), std::string::npos) << annotated;
    EXPECT_NE(annotated.find("Source:logger\\\\LoggerTest.cpp Line:"), std::string::npos) << annotated;
    unsetenv("TZ");
    tzset();
}

TEST(AgentLogger, LevelsBelowMinimumAreDropped)
{
    std::vector<std::string> lines;
    // The sink holds a reference to the local vector, so it is replaced before the ASSERT below,
    // which could leave the test early.
    Logger::install([&](std::string_view l) { lines.emplace_back(l); }, Level::Info);
    debug("hidden");
    info("shown", {Attr("k", "v")});
    error("bad");
    Logger::install(Logger::Sink{}, Level::Info);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" level=INFO source=LoggerTest.cpp:"), std::string::npos);
    EXPECT_NE(lines[0].find(" msg=shown k=v\n"), std::string::npos);
    EXPECT_NE(lines[1].find(" level=ERROR "), std::string::npos);
}

// The libraries the agent loads are verbose exactly while its log takes
// debug records.
TEST(AgentLogger, TheLibrariesVerbosityFollowsTheMinimum)
{
    using kyv::platform::DiagnosticsVerbosity;
    // Debug comes up twice, the second time after Info, so the switch must turn back on as well as
    // off.
    for (const auto& [minimum, verbose] : {std::pair{Level::Debug, true}, std::pair{Level::Info, false},
                                           std::pair{Level::Debug, true}, std::pair{Level::Error, false}}) {
        Logger::install(Logger::Sink{}, minimum);
        EXPECT_EQ(DiagnosticsVerbosity::verbose(), verbose) << "minimum " << static_cast<int>(minimum);
    }
    Logger::install(Logger::Sink{}, Level::Info);
}

// Members initialise in declaration order, so the path is mapped to the host after the root guard
// has been set up.
class PanicGuardTest : public ::testing::Test {
protected:
    SimRootGuard root;
    std::filesystem::path panicLog = kyv::platform::WinPath::toHost(kPanicLog);
};

TEST_F(PanicGuardTest, ThrowingThreadWritesPanicLogAndExitsOne)
{
    // The statement runs in a child process, so its exit does not end the test run. The join keeps
    // the child's main thread waiting while the worker fails.
    EXPECT_EXIT(
        {
            auto t = go("worker", [] { throw std::runtime_error("kaboom"); });
            t.join();
        },
        ::testing::ExitedWithCode(1), "");
    std::string entry = agenttest::readFile(panicLog);
    EXPECT_NE(entry.find(" - PANIC in worker: kaboom\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find(" m=+"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(panicLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PanicGuardTest, NormalReturnPassesThrough)
{
    // The join orders the worker's write before the read, so a plain int is enough.
    int ran = 0;
    auto t = go("quiet", [&] { ++ran; });
    t.join();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(std::filesystem::exists(panicLog));
}

TEST_F(PanicGuardTest, FullPanicLogIsTruncatedFirst)
{
    // The limit itself already triggers truncation, leaving little more than the new entry; one
    // byte less and the entry is appended, so the file grows past its old size.
    for (long long size : {kPanicLogLimit, kPanicLogLimit - 1}) {
        agenttest::writeFile(panicLog, std::string(static_cast<std::size_t>(size), 'x'));
        EXPECT_EXIT(runGuarded("main", [] { throw std::logic_error("again"); }), ::testing::ExitedWithCode(1), "");
        auto after = std::filesystem::file_size(panicLog);
        if (size == kPanicLogLimit) EXPECT_LT(after, 100000u);
        else EXPECT_GT(after, static_cast<std::uintmax_t>(size));
    }
}

TEST(PanicEntry, TimeThreadFailureAndStack)
{
    // The stack passed in ends with a newline and the entry adds another, so a blank line closes
    // each entry.
    std::string entry = panicEntry("bridge", "nil map", "frame()\n\tx\\y.cpp:3\n");
    // "2025-06-01 10:20:30.123456789 +0200 CEST m=+0.5 - PANIC in ..."
    EXPECT_EQ(entry[4], '-');
    EXPECT_EQ(entry[10], ' ');
    EXPECT_NE(entry.find(" - PANIC in bridge: nil map\nframe()\n\tx\\y.cpp:3\n\n"), std::string::npos) << entry;
}
