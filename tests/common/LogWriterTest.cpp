#include "LogFixture.h"

#include "common/LogFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The texts of the log lines, without everything the writer adds around
// them. Lines may be megabytes long, so only their two ends go through a regex.
std::vector<std::string> texts(const std::string& content)
{
    static const std::regex head(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} \d+:\d+ CORE: [A-Za-z]*: )");
    static const std::regex tail(R"(\(at [^()]*:\d+\)$)");
    std::vector<std::string> result;
    std::istringstream in(content);
    for (std::string l; std::getline(in, l);) {
        std::smatch h, t;
        const std::string start = l.substr(0, 100);
        const size_t at = l.rfind("(at ");
        const std::string end = at == std::string::npos ? "" : l.substr(at);
        if (std::regex_search(start, h, head) && std::regex_search(end, t, tail))
            result.push_back(l.substr(h.length(0), at - h.length(0)));
        else
            result.push_back("MALFORMED: " + l.substr(0, 80));
    }
    return result;
}

bool waitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string exceptionLog()
{
    std::ifstream in(kyv::platform::WinPath::toHost(exceptionLogPath()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A non-empty folder where the oldest copy goes cannot be deleted, so every
// rotation of that file fails at its first step.
void blockRotation(const fs::path& live)
{
    fs::create_directories(live.string() + ".20/held");
}

void unblockRotation(const fs::path& live)
{
    fs::remove_all(live.string() + ".20");
}

// Another program that rotates the log whenever it finds lines in it, as a
// second start of a program does, up to rotations times or until stop ends.
// It reports each rotation with a byte on report; its exit code is the
// number done, or 255 for a rotation that failed.
int rotateWhileWritten(const std::string& base, int rotations, int stop, int report)
{
    const fs::path live = kyv::platform::WinPath::toHost(base);
    const int events = inotify_init1(IN_CLOEXEC);
    if (events < 0 || inotify_add_watch(events, live.parent_path().c_str(), IN_MODIFY) < 0)
        return 255;
    int done = 0;
    while (done < rotations) {
        // Looked at before each wait: the lines written before the watch
        // existed raise no event.
        std::error_code ec;
        if (const auto size = fs::file_size(live, ec); !ec && size > 0) {
            if (!KYVLogger::rotateFile(base))
                return 255;
            ++done;
            if (::write(report, "r", 1) != 1)
                return 255;
            continue;
        }
        pollfd fds[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return 255;
        if (fds[1].revents != 0)
            break;
        char buffer[4096];
        if (fds[0].revents != 0 && ::read(events, buffer, sizeof buffer) < 0)
            return 255;
    }
    return done;
}

} // namespace

class LogWriterTest : public LogFixture {};

TEST_F(LogWriterTest, RotationShiftsCopiesAndDropsTheOldest)
{
    const std::string base = logPath("updater.log");
    writeFile(host(base), "live");
    for (int n = 0; n <= 20; ++n)
        writeFile(host(base + "." + std::to_string(n)), "copy " + std::to_string(n));

    ASSERT_TRUE(KYVLogger::rotateFile(base));

    EXPECT_EQ(readFile(host(base)), "");
    EXPECT_EQ(readFile(host(base + ".0")), "live");
    for (int n = 1; n <= 20; ++n)
        EXPECT_EQ(readFile(host(base + "." + std::to_string(n))), "copy " + std::to_string(n - 1));
    EXPECT_FALSE(fs::exists(host(base + ".21")));
}

TEST_F(LogWriterTest, EveryStartBeginsANewFile)
{
    writeFile(host(logPath()), "previous run\n");
    writeFile(host(logPath() + ".0"), "run before\n");
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "this run");
    KYVLogger::shutdown();
    EXPECT_EQ(texts(readFile(host(logPath()))), std::vector<std::string>{"this run"});
    EXPECT_EQ(readFile(host(logPath() + ".0")), "previous run\n");
    EXPECT_EQ(readFile(host(logPath() + ".1")), "run before\n");
}

// openssl reads the file as one CBC stream from the base IV: appends that
// rewrite the last block and a rotation by size must both keep it whole.
TEST_F(LogWriterTest, EncryptedLogDecryptsWithOpensslAcrossAppendsAndRotation)
{
    const std::string big1(4 * 1024 * 1024, 'x');
    const std::string big2(2 * 1024 * 1024, 'y');
    KYVLogger::init("CORE", false, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "a.cpp", 1, "first line");
    KYVLogger::log(LOG_WARN, "b.cpp", 2, "second line, a little longer than one block");
    KYVLogger::log(LOG_INFO, "c.cpp", 3, big1);
    KYVLogger::log(LOG_INFO, "d.cpp", 4, big2);
    KYVLogger::log(LOG_ERROR, "e.cpp", 5, "last");
    KYVLogger::shutdown();

    const fs::path live = host(logPath());
    const fs::path copy = host(logPath() + ".0");
    EXPECT_EQ(fs::file_size(live) % 16, 0u);
    EXPECT_EQ(fs::file_size(copy) % 16, 0u);
    EXPECT_LE(fs::file_size(copy), static_cast<uintmax_t>(KYVLogger::kMaxFileSize + 15));
    EXPECT_EQ(texts(opensslDecrypt(copy)),
              (std::vector<std::string>{"first line", "second line, a little longer than one block", big1}));
    EXPECT_EQ(texts(opensslDecrypt(live)), (std::vector<std::string>{big2, "last"}));
    // The start rotated the empty file the logger had just created.
    EXPECT_EQ(readFile(host(logPath() + ".1")), "");
    EXPECT_FALSE(fs::exists(host(logPath() + ".2")));
}

// Another program's start rotates the file this writer holds (copies it
// aside and empties it in place): the lines after it go on at the file's new
// end, and both files stay streams that openssl reads.
TEST_F(LogWriterTest, ARotationByAnotherProgramIsFollowed)
{
    KYVLogger::init("CORE", false, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "a.cpp", 1, "before the other program started");
    const fs::path live = host(logPath());
    // A batch is in the file before the writer waits for the next one.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::file_size(live) == 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(fs::file_size(live), 0u);
    ASSERT_TRUE(KYVLogger::rotateFile(logPath()));
    KYVLogger::log(LOG_INFO, "b.cpp", 2, "after it");
    KYVLogger::shutdown();
    EXPECT_EQ(texts(opensslDecrypt(host(logPath() + ".0"))), std::vector<std::string>{"before the other program started"});
    EXPECT_EQ(texts(opensslDecrypt(live)), std::vector<std::string>{"after it"});
}

// A second start of a program writes the log the running one writes: its
// start rotates the file and its lines follow; the running writer goes on
// after them instead of over them at its own old position.
TEST_F(LogWriterTest, TheLinesOfASecondProgramOnTheLogAreKept)
{
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    // Forked before this process's logger exists, so the child has its own.
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1)
            _exit(2);
        {
            KYVLogger logger("CORE", false, LOG_FILE_CORE);
            logger.write(LOG_INFO, "g.cpp", 2, "the second start, a line longer than the first one's");
        }
        _exit(0);
    }
    ::close(go[0]);
    KYVLogger::init("CORE", false, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "first");
    const fs::path live = host(logPath());
    const bool written = waitFor([&] { return fs::file_size(live) > 0; });
    const bool told = ::write(go[1], "g", 1) == 1;
    ::close(go[1]);
    int status = -1;
    ::waitpid(second, &status, 0);
    ASSERT_TRUE(written && told);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    KYVLogger::log(LOG_INFO, "f.cpp", 3, "first again");
    KYVLogger::shutdown();

    EXPECT_EQ(texts(opensslDecrypt(host(logPath() + ".0"))), std::vector<std::string>{"first"});
    EXPECT_EQ(texts(opensslDecrypt(live)),
              (std::vector<std::string>{"the second start, a line longer than the first one's", "first again"}));
}

// Another program rotates the file while this one writes batch after batch:
// rotation and batch exclude each other, so every line is in one file once,
// in order, and each file is a stream that openssl reads (without that, a
// batch written during the copy is emptied with the file, and one written
// after the emptying leaves a hole of zeros).
TEST_F(LogWriterTest, RotationsByAnotherProgramDuringBatchesLoseNoLine)
{
    constexpr int kRotations = 12;
    constexpr int kLinesARound = 5000;
    const std::string padding(80, 'p');
    fs::create_directories(host(KYVLogger::kLogFolder));
    int stop[2];
    int report[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // Forked before the logger's threads exist.
    const pid_t rotator = ::fork();
    ASSERT_GE(rotator, 0);
    if (rotator == 0) {
        ::close(stop[1]);
        ::close(report[0]);
        _exit(rotateWhileWritten(logPath(), kRotations, stop[0], report[1]));
    }
    ::close(stop[0]);
    ::close(report[1]);
    int status = -1;
    const auto endRotator = [&] {
        if (stop[1] >= 0)
            ::close(stop[1]);
        stop[1] = -1;
        ::close(report[0]);
        ::waitpid(rotator, &status, 0);
    };

    KYVLogger::init("CORE", false, LOG_FILE_CORE);
    int next = 0;
    int reported = 0;
    // Each round's lines give the other program lines to rotate; the next
    // round starts once it has, so its rotations land among the batches.
    for (int round = 0; round < kRotations; ++round) {
        for (int i = 0; i < kLinesARound; ++i, ++next)
            KYVLogger::log(LOG_INFO, "race.cpp", 1, "line " + std::to_string(next) + " " + padding);
        while (reported <= round) {
            pollfd fd{report[0], POLLIN, 0};
            char bytes[kRotations];
            const ssize_t n = ::poll(&fd, 1, 60000) == 1 ? ::read(report[0], bytes, sizeof bytes) : -1;
            if (n <= 0)
                break;
            reported += static_cast<int>(n);
        }
        if (reported <= round)
            break;
    }
    KYVLogger::shutdown();
    endRotator();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kRotations);

    // Oldest copy first; the start's own rotation left an empty copy at the
    // bottom, and the last rotation may have emptied the live file.
    std::vector<fs::path> files;
    for (int n = KYVLogger::kMaxCopies; n >= -1; --n) {
        const fs::path file = host(n < 0 ? logPath() : logPath() + "." + std::to_string(n));
        if (fs::exists(file) && fs::file_size(file) > 0)
            files.push_back(file);
    }
    int expected = 0;
    for (const fs::path& file : files) {
        EXPECT_EQ(fs::file_size(file) % 16, 0u) << file;
        for (const std::string& text : texts(opensslDecrypt(file))) {
            ASSERT_EQ(text, "line " + std::to_string(expected) + " " + padding) << file;
            ++expected;
        }
    }
    EXPECT_EQ(expected, next);
}

// Lines are written in batches: a burst that fills several files must still
// rotate at each line's own limit and lose nothing, with every file a stream
// that openssl reads.
TEST_F(LogWriterTest, BurstAcrossRotationsLosesNoLine)
{
    constexpr int kLines = 100000;
    const std::string padding(90, 'p');
    KYVLogger::init("CORE", false, LOG_FILE_CORE);
    for (int i = 0; i < kLines; ++i)
        KYVLogger::log(LOG_INFO, "burst.cpp", 1, "line " + std::to_string(i) + " " + padding);
    KYVLogger::shutdown();

    // Oldest copy first; the start's own rotation left an empty copy at the bottom.
    std::vector<fs::path> files;
    for (int n = KYVLogger::kMaxCopies; n >= 0; --n) {
        const fs::path copy = host(logPath() + "." + std::to_string(n));
        if (fs::exists(copy) && fs::file_size(copy) > 0)
            files.push_back(copy);
    }
    files.push_back(host(logPath()));
    ASSERT_GE(files.size(), 3u) << "the burst should fill more than two files";

    int next = 0;
    for (const fs::path& file : files) {
        EXPECT_EQ(fs::file_size(file) % 16, 0u) << file;
        EXPECT_LE(fs::file_size(file), static_cast<uintmax_t>(KYVLogger::kMaxFileSize + 15)) << file;
        for (const std::string& text : texts(opensslDecrypt(file))) {
            ASSERT_EQ(text, "line " + std::to_string(next) + " " + padding) << file;
            ++next;
        }
    }
    EXPECT_EQ(next, kLines);
}

TEST_F(LogWriterTest, PlainTextSwitchStartsANewFileEachWay)
{
    const fs::path live = host(logPath());
    KYVLogger::init("CORE", false, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "secret");
    ASSERT_TRUE(waitFor([&] { return fs::file_size(live) > 0; }));
    KYVLogger::setPlainText(true);
    KYVLogger::log(LOG_INFO, "f.cpp", 2, "readable");
    ASSERT_TRUE(waitFor([&] { return readFile(live).find("readable") != std::string::npos; }));
    KYVLogger::setPlainText(false);
    KYVLogger::log(LOG_INFO, "f.cpp", 3, "secret again");
    KYVLogger::shutdown();

    const std::string first = opensslDecrypt(host(logPath() + ".1"));
    EXPECT_EQ(texts(first), std::vector<std::string>{"secret"});
    // One line of L bytes takes 16 * (floor(L / 16) + 1) bytes.
    EXPECT_EQ(fs::file_size(host(logPath() + ".1")), 16 * (first.size() / 16 + 1));
    EXPECT_EQ(texts(readFile(host(logPath() + ".0"))), std::vector<std::string>{"readable"});
    EXPECT_EQ(texts(opensslDecrypt(live)), std::vector<std::string>{"secret again"});
}

// A rotation that fails must not cost the live file its lines: the writer
// keeps appending to it (in its own format) and rotates once it can.
TEST_F(LogWriterTest, FailedRotationKeepsAppendingAndRetriesLater)
{
    const fs::path live = host(logPath());
    KYVLogger::init("CORE", false, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "before");
    ASSERT_TRUE(waitFor([&] { return fs::file_size(live) > 0; }));
    const uintmax_t before = fs::file_size(live);
    blockRotation(live);
    KYVLogger::setPlainText(true);
    KYVLogger::log(LOG_INFO, "f.cpp", 2, "during");
    // "during" and the rotation's Error line both land in the encrypted file.
    ASSERT_TRUE(waitFor([&] { return fs::file_size(live) > before + 150; }));

    unblockRotation(live);
    KYVLogger::setRotationRetryDelay(std::chrono::milliseconds(0));
    KYVLogger::log(LOG_INFO, "f.cpp", 3, "after");
    KYVLogger::shutdown();

    EXPECT_EQ(texts(opensslDecrypt(host(logPath() + ".0"))),
              (std::vector<std::string>{"before", "during",
                                        "Log rotation failed--this could result in a crash if it continues!"}));
    EXPECT_EQ(texts(readFile(live)), std::vector<std::string>{"after"});
    EXPECT_TRUE(std::regex_search(exceptionLog(),
                                  std::regex(R"(Got error \d+ removing c:\\ProgramData\\KYV Connect\\log\\core\.log\.20\r\n)")));
}

// A write the file system refuses costs the lines being written, not the
// writer: the failure is reported, the file is reopened from what is on disk
// (a chunk that broke off is rotated aside as torn) and later lines arrive.
TEST_F(LogWriterTest, RefusedWriteIsReportedAndLaterLinesStillArrive)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The file-size limit makes the kernel refuse the write part-way.
            std::signal(SIGXFSZ, SIG_IGN);
            const fs::path live = host(logPath());
            KYVLogger::init("CORE", false, LOG_FILE_CORE);
            KYVLogger::log(LOG_INFO, "f.cpp", 1, "before");
            if (!waitFor([&] { return fs::file_size(live) > 0; }))
                _exit(2);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlim_t unlimited = limit.rlim_cur;
            limit.rlim_cur = fs::file_size(live) + 4096;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            KYVLogger::log(LOG_INFO, "f.cpp", 2, std::string(64 * 1024, 'x'));
            if (!waitFor([] { return exceptionLog().find("Write to ") != std::string::npos; }))
                _exit(3);
            limit.rlim_cur = unlimited;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            KYVLogger::log(LOG_INFO, "f.cpp", 3, "after");
            KYVLogger::shutdown();
            const auto written = texts(opensslDecrypt(live));
            _exit(written == std::vector<std::string>{"after"} ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogWriterTest, UnrotatablePreviousRunIsContinuedNotEmptied)
{
    const fs::path live = host(logPath());
    writeFile(live, "previous run\n");
    blockRotation(live);
    KYVLogger::init("CORE", true, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "this run");
    KYVLogger::shutdown();
    const std::string content = readFile(live);
    EXPECT_EQ(content.substr(0, 13), "previous run\n");
    EXPECT_EQ(texts(content.substr(13)), std::vector<std::string>{"this run"});
}

// A torn encrypted file cannot be continued; it is rotated aside whole.
TEST_F(LogWriterTest, TornEncryptedFileIsRotatedAsideNotAppendedTo)
{
    const fs::path live = host(logPath());
    const std::string torn = std::string("\x8f\x01\x33\xc4\x90\x12\x77\xaa\x05\x66\x10\xf0\x31\x02\x9c\xd4", 16)
        + "\x7e\x21\x4b";
    writeFile(live, torn);
    blockRotation(live);
    KYVLogger::init("CORE", false, LOG_FILE_CORE);
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "dropped");
    ASSERT_TRUE(waitFor([&] { return exceptionLog().find("torn block") != std::string::npos; }));
    EXPECT_EQ(readFile(live), torn);

    unblockRotation(live);
    KYVLogger::setRotationRetryDelay(std::chrono::milliseconds(0));
    KYVLogger::log(LOG_INFO, "f.cpp", 2, "kept");
    KYVLogger::shutdown();
    EXPECT_EQ(readFile(host(logPath() + ".0")), torn);
    const auto written = texts(opensslDecrypt(live));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), "kept");
}

TEST_F(LogWriterTest, UnusableLogFolderFallsBackToTempFolder)
{
    fs::remove_all(host(KYVLogger::kLogFolder));
    writeFile(host("C:\\ProgramData\\KYV Connect\\log"), "not a folder");
    KYVLogger::init("WATCHDOG", true, LOG_FILE_WATCHDOG);
    EXPECT_EQ(KYVLogger::getLogFilePath(), "C:\\Windows\\Temp\\watchdog.log");
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "in temp");
    KYVLogger::shutdown();
    EXPECT_NE(readFile(host("C:\\Windows\\Temp\\watchdog.log")).find("WATCHDOG: Info: in temp(at f.cpp:1)"),
              std::string::npos);
}

TEST_F(LogWriterTest, DesktopLogIsNamedForTheUser)
{
    const char* previous = std::getenv("USER");
    const std::string saved = previous ? previous : "";
    for (const auto& [user, file] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "alice-debug.log"}, {"..\\..\\evil/x", "....evilx-debug.log"}}) {
        setenv("USER", user.c_str(), 1);
        KYVLogger::init("GUI", false, LOG_FILE_GUI);
        EXPECT_EQ(KYVLogger::getLogFilePath(), logPath(file));
        KYVLogger::shutdown();
        EXPECT_TRUE(fs::exists(host(logPath(file))));
    }
    if (previous)
        setenv("USER", saved.c_str(), 1);
    else
        unsetenv("USER");
}

TEST_F(LogWriterTest, HolderListNamesTheProcessesThatHoldAFile)
{
    const std::string path = logPath("held.log");
    writeFile(host(path), "x");
    EXPECT_EQ(holderList(path), "");
    // The shell keeps the file open until its input ends.
    const std::string command = "exec 3<'" + host(path).string() + "'; read line";
    std::FILE* holder = popen(("sh -c \"" + command + "\"").c_str(), "w");
    ASSERT_NE(holder, nullptr);
    std::string list;
    waitFor([&] { return !(list = holderList(path)).empty(); });
    std::fputs("done\n", holder);
    pclose(holder);
    EXPECT_EQ(list.rfind(" because it is opened by:\nAppType: Console, AppName: ", 0), 0u) << list;
}

TEST_F(LogWriterTest, AWriterThatOutlivesItsDataFolderDoesNotMakeItAgain)
{
    KYVLogger::init("WATCHDOG", true, LOG_FILE_WATCHDOG);
    KYVLogger::log(LOG_INFO, "f.cpp", 1, "before");
    const fs::path live = host(KYVLogger::getLogFilePath());
    ASSERT_TRUE(waitFor([&] { return readFile(live).find("before") != std::string::npos; }));
    const fs::path data = host("C:\\ProgramData\\KYV Connect");
    fs::remove_all(data);
    KYVLogger::log(LOG_INFO, "f.cpp", 2, "after the uninstall");
    KYVLogger::shutdown();
    EXPECT_FALSE(fs::exists(data));
}
