/*
 * Drives the logger's static calls from init to shutdown and compares the text left in the log
 * file, on the console or in imported copies. The log file is read after shutdown, because
 * stopping is what makes sure that queued lines are written. Since init refuses a second logger
 * while one runs, each test that starts one also stops it. Most tests ask for plain text through
 * init's second argument, and bodies removes the parts of a line that differ from run to run.
 */
#include "LogFixture.h"

#include "common/LogFiles.h"
#include "platform/dll/DiagnosticsVerbosity.h"

#include <regex>
#include <stdexcept>

namespace {

// The log without the time and process-id prefix of each line (and without
// the thread id, which differs per thread).
std::string bodies(const std::string& text)
{
    // Group 1 holds the start of the text or the line break, and "$1" puts it back, so lines are
    // not joined. A prefix ending in "+0000 12:34 " before "CORE: Info: x" leaves "CORE: Info: x".
    // A break inside a message has no time after it, so it does not match and stays.
    static const std::regex prefix(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} \d+:(\d+ )?)");
    return std::regex_replace(text, prefix, "$1");
}

} // namespace

class LoggerTest : public LogFixture {};

TEST_F(LoggerTest, LineHasTimeProcessThreadNameLevelTextAndSource)
{
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "src/core/VTServer.cpp", 42, "hello world");
    KYVLogger::shutdown();

    const std::string text = readFile(host(logPath()));
    // regex_match has to cover the whole file, so this also proves that the call wrote a single
    // line, ending in a line break, with no space before the source position.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} (\d+):(\d+) CORE: Info: hello world\(at src/core/VTServer\.cpp:42\)\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    EXPECT_EQ(match[1].str(), std::to_string(currentProcessId()));
    // The logged id must be that of the thread that called log, which is this one, not that of a
    // thread that writes the file.
    EXPECT_EQ(match[2].str(), std::to_string(currentThreadId()));
}

TEST_F(LoggerTest, LevelsFilterAndLogLevelChanges)
{
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    // The level is Debug after init: Trace is dropped, Local passes, and None passes with an empty
    // level name. The value 7 is dropped, and so are an empty text and a lone line break, even at
    // Error.
    KYVLogger::log(LOG_TRACE, "f.cpp", 1, "trace dropped");
    KYVLogger::log(LOG_LOCAL, "f.cpp", 2, "local kept");
    KYVLogger::log(LOG_NONE, "f.cpp", 3, "none kept");
    KYVLogger::log(static_cast<LogLevel>(7), "f.cpp", 4, "seven dropped");
    KYVLogger::log(LOG_ERROR, "f.cpp", 5, "");
    KYVLogger::log(LOG_ERROR, "f.cpp", 6, "\n");
    KYVLogger::log(LOG_WARN, "f.cpp", 7, "two\nlines");
    KYVLogger::logDdosEvent("home", "call tavrin", "FAIL");
    // These four calls leave one record in the file, "Setting log level to 5". The steps to
    // LOG_LOCAL and LOG_NONE add none, and repeating LOG_TRACE adds no second one.
    KYVLogger::setLogLevel(LOG_LOCAL);
    KYVLogger::setLogLevel(LOG_NONE);
    KYVLogger::setLogLevel(LOG_TRACE);
    KYVLogger::setLogLevel(LOG_TRACE);
    KYVLogger::log(LOG_TRACE, "f.cpp", 8, "trace kept");
    KYVLogger::setLogLevel(LOG_INFO);
    // The event is a Debug record, so it is filtered out at Info, while the one sent at the first
    // level is in the file.
    KYVLogger::logDdosEvent("home", "call kyvagentv2", "SUCCESS");
    KYVLogger::log(LOG_DEBUG, "f.cpp", 9, "debug dropped");
    KYVLogger::shutdown();

    std::string text = bodies(readFile(host(logPath())));
    // Records the logger writes itself carry its own source position.
    text = std::regex_replace(text, std::regex(R"(\(at [^)]*KYVLogger\.cpp:\d+\))"), "(at logger)");
    EXPECT_EQ(text,
              "CORE: Local: local kept(at f.cpp:2)\n"
              "CORE: : none kept(at f.cpp:3)\n"
              "CORE: Warn: two\nlines(at f.cpp:7)\n"
              "CORE: Debug: DDOS:home:FAIL:call tavrin(at logger)\n"
              "CORE: Error: Setting log level to 5(at logger)\n"
              "CORE: Trace: trace kept(at f.cpp:8)\n"
              "CORE: Error: Setting log level to 3(at logger)\n");
}

// The libraries the program loads are verbose exactly while its own log is
// at Debug or Trace, from the first level on.
TEST_F(LoggerTest, TheLibrariesVerbosityFollowsTheLogLevel)
{
    using kyv::platform::DiagnosticsVerbosity;
    // The switch outlives a logger, so it is turned off first: a true after init then comes from
    // init. The last line turns it off again for the tests that follow.
    DiagnosticsVerbosity::set(false);
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    EXPECT_TRUE(DiagnosticsVerbosity::verbose()) << "the first level is Debug";
    const struct {
        LogLevel level;
        bool verbose;
    } steps[] = {{LOG_INFO, false}, {LOG_LOCAL, false}, {LOG_TRACE, true}, {LOG_NONE, true}, {LOG_WARN, false}, {LOG_DEBUG, true}, {LOG_ERROR, false}};
    for (const auto& step : steps) {
        // The level carries over from row to row: LOG_NONE comes straight after LOG_TRACE and must
        // read verbose. The result is read without a wait, so the switch has to be set by the time
        // setLogLevel returns.
        KYVLogger::setLogLevel(step.level);
        EXPECT_EQ(DiagnosticsVerbosity::verbose(), step.verbose) << "after level " << step.level;
    }
    KYVLogger::shutdown();
    DiagnosticsVerbosity::set(false);
}

TEST_F(LoggerTest, SecondInitIsRefusedAndFirstLoggerKeepsWorking)
{
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    try {
        KYVLogger::init("WATCHDOG", true, LOG_FILE_WATCHDOG);
        FAIL() << "second init accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Logger already initialized");
    }
    EXPECT_EQ(KYVLogger::getLogFilePath(), logPath());
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "still here");
    KYVLogger::shutdown();
    EXPECT_EQ(bodies(readFile(host(logPath()))), "CORE: Info: still here(at f.cpp:1)\n");
    // The refused init must not leave a file of its own behind.
    EXPECT_FALSE(std::filesystem::exists(host(logPath("watchdog.log"))));
}

TEST_F(LoggerTest, WithoutLoggerLinesGoBareToTheConsole)
{
    // Starting and stopping first tests the state after a logger has gone. The stop comes before
    // the capture, so nothing it might print is compared.
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    KYVLogger::shutdown();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KYVLogger::log(LOG_ERROR, "f.cpp", 1, "bad thing");
    KYVLogger::log(LOG_INFO, "f.cpp", 2, "some info");
    KYVLogger::log(LOG_TRACE, "f.cpp", 3, "unfiltered trace");
    KYVLogger::logDdosEvent("lzt", "call tavrin", "NA");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "bad thing\n");
    EXPECT_EQ(out, "some info\nunfiltered trace\nDDOS:lzt:NA:call tavrin\n");

    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and could not share one braced list.
    for (auto call : {+[] { KYVLogger::setLogLevel(LOG_INFO); }, +[] { (void)KYVLogger::getLogFilePath(); },
                      +[] { KYVLogger::importInstallerLogs(); }}) {
        try {
            call();
            // ADD_FAILURE notes the failure and goes on, so the remaining calls are still tried;
            // FAIL would leave the test here.
            ADD_FAILURE() << "no logic error";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "Logger has not been initialized");
        }
    }
}

TEST_F(LoggerTest, MissingCipherKeyFailsInit)
{
    kyv::platform::ProtectedSettings::set("LogCipherKey", "");
    EXPECT_THROW(KYVLogger::init("CORE", false, LOG_FILE_CORE), std::runtime_error);
    kyv::platform::ProtectedSettings::set("LogCipherKey", "00112233");
    // A runtime_error here also shows that the first failure left no logger behind, since a second
    // init on a live one throws logic_error. The path query below checks the same after this
    // failure.
    EXPECT_THROW(KYVLogger::init("CORE", false, LOG_FILE_CORE), std::runtime_error);
    EXPECT_THROW(KYVLogger::getLogFilePath(), std::logic_error);
}

TEST_F(LoggerTest, StoppingWritesEverythingQueued)
{
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    // No wait follows the burst, so shutdown has to write whatever is still queued. The counter is
    // also passed as the source line, which is why the last record ends in 1999 twice.
    for (int i = 0; i < 2000; ++i)
        KYVLogger::log(LOG_INFO, "f.cpp", i, "line " + std::to_string(i));
    KYVLogger::shutdown();
    const auto written = lines(readFile(host(logPath())));
    ASSERT_EQ(written.size(), 2000u);
    EXPECT_EQ(bodies(written.back()), "CORE: Info: line 1999(at f.cpp:1999)");
}

TEST_F(LoggerTest, ImportWithoutInstallerLogsOnlySaysSo)
{
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    KYVLogger::importInstallerLogs();
    KYVLogger::shutdown();
    const auto written = lines(readFile(host(logPath())));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find(": Info: Install log at C:\\Windows\\Temp\\kyv-install.log does not exist(at "),
              std::string::npos);
    EXPECT_NE(written[1].find(": Info: Uninstall log at C:\\Windows\\Temp\\kyv-uninstall.log does not exist(at "),
              std::string::npos);
    // A missing source must not cause a rotation in the log folder either.
    EXPECT_FALSE(std::filesystem::exists(host(logPath("kyv-install.log.0"))));
}

TEST_F(LoggerTest, ImportMovesInstallerLogsAndCopiesThemIntoTheLog)
{
    writeFile(host("C:\\Windows\\Temp\\kyv-install.log"), "install body\n");
    writeFile(host("C:\\Windows\\Temp\\kyv-uninstall.log"), "");
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    KYVLogger::importInstallerLogs();
    KYVLogger::shutdown();

    const std::string text = std::regex_replace(bodies(readFile(host(logPath()))),
                                                std::regex(R"(\(at [^)]*\))"), "");
    // Both "exists" records come before the imported text. That text follows its file's name with
    // no break between them, and the empty uninstall log adds no header.
    EXPECT_EQ(text,
              "CORE: Info: Install log at C:\\Windows\\Temp\\kyv-install.log exists, moving into log folder\n"
              "CORE: Info: Uninstall log at C:\\Windows\\Temp\\kyv-uninstall.log exists, moving into log folder\n"
              "Log from file: c:\\ProgramData\\KYV Connect\\log\\kyv-install.loginstall body\n");
    // After the import the body is in copy .0, the file under the plain name is empty, and the
    // source in the temp folder is gone.
    EXPECT_FALSE(std::filesystem::exists(host("C:\\Windows\\Temp\\kyv-install.log")));
    EXPECT_EQ(readFile(host(logPath("kyv-install.log.0"))), "install body\n");
    EXPECT_EQ(readFile(host(logPath("kyv-install.log"))), "");
    // An empty imported file queues nothing but is still rotated.
    EXPECT_TRUE(std::filesystem::exists(host(logPath("kyv-uninstall.log.0"))));
}
