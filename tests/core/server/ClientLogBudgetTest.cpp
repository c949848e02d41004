/*
 * Drives ClientLogBudget with a clock the test moves by hand and checks how many lines of a client
 * pass in one interval, and how the rest are reported. The budget's own report goes through
 * KYVLogger, where Capture picks it up on the same thread.
 */
#include "core/server/ClientLogBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Keeps what reaches the log on this thread, and writes nothing.
struct Capture : KYVLogger::LineGate {
    std::vector<std::string> lines;
    // Setting the gate returns the one before it, which the destructor puts back; captures must
    // therefore end in the reverse order of their creation.
    KYVLogger::LineGate* before = KYVLogger::setThreadGate(this);
    ~Capture() override { KYVLogger::setThreadGate(before); }
    bool admit(LogLevel, const std::string& text) override
    {
        lines.push_back(text);
        return false;
    }
};

} // namespace

TEST(ClientLogBudget, LinesAndBytesAMinuteThenOneLineForTheRest)
{
    struct Case {
        size_t lineSize;
        size_t written; // in the first minute
    };
    // Short lines run into the line limit. Lines of 1000 bytes run into the byte limit, which lets
    // through as many whole lines as fit. A line one byte over the byte limit never passes.
    const Case cases[] = {
        {10, ClientLogBudget::kLines},
        {1000, ClientLogBudget::kBytes / 1000},
        {ClientLogBudget::kBytes + 1, 0},
    };
    for (const Case& c : cases) {
        ClientLogBudget::Clock::time_point now{};
        // The clock reads now by reference, so time passes just where the test adds to it.
        ClientLogBudget budget("process 7 (x.exe) running as User", [&] { return now; });
        Capture capture;
        const std::string line(c.lineSize, 'l');
        size_t written = 0;
        // More lines than the budget holds, all within the minute.
        const size_t total = ClientLogBudget::kLines + 500;
        for (size_t i = 0; i < total; ++i) {
            written += budget.admit(LOG_DEBUG, line);
            now += 10ms;
        }
        EXPECT_EQ(written, c.written) << c.lineSize;
        EXPECT_TRUE(capture.lines.empty()) << c.lineSize;

        // A minute on: the count first, then a new budget.
        now += ClientLogBudget::kInterval;
        EXPECT_EQ(budget.admit(LOG_ERROR, "next"), true) << c.lineSize;
        ASSERT_EQ(capture.lines.size(), 1u) << c.lineSize;
        // With short lines, kLines of the kLines + 500 pass and the report says 500; with
        // oversized lines it names the full total.
        EXPECT_EQ(capture.lines[0],
                  "SOCKET: suppressed " + std::to_string(total - c.written) + " lines from client process 7 (x.exe) running as User");
        budget.flush();
        EXPECT_EQ(capture.lines.size(), 1u) << "nothing more was left out";
    }
}

TEST(ClientLogBudget, TheClientsEndWritesWhatWasLeftOut)
{
    ClientLogBudget::Clock::time_point now{};
    ClientLogBudget budget("c", [&] { return now; });
    Capture capture;
    // The clock stands still here, so no new interval can bring out the count of 3; flush has to
    // write it.
    for (size_t i = 0; i < ClientLogBudget::kLines + 3; ++i)
        budget.admit(LOG_TRACE, "x");
    budget.flush();
    EXPECT_EQ(capture.lines, (std::vector<std::string>{"SOCKET: suppressed 3 lines from client c"}));
}
