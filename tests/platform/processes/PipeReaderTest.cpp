#include "platform/processes/PipeReader.h"
#include "platform/processes/ProcessLauncher.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

using kyv::platform::PipeReader;
using kyv::platform::ProcessLauncher;

namespace {

struct Child {
    kyv::platform::Process process;
    PipeReader output;
};

Child start(const std::string& commandLine)
{
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    EXPECT_EQ(ProcessLauncher::start(commandLine, options, started), 0u) << commandLine;
    return {started.process, PipeReader(started.stdoutFd)};
}

} // namespace

// The wait that also watches the writer: output and the writer's end each end
// it, even while a helper the writer left behind keeps the pipe open, and
// nothing else does.
TEST(PipeReader, AWaitOnTheWriterEndsForOutputOrItsEndOnly)
{
    SimRootGuard root;
    Child quiet = start(R"(sh -c "exec sleep 60")");
    EXPECT_EQ(quiet.output.waitReadable(0, quiet.process), PipeReader::Wait::Timeout);
    ASSERT_TRUE(quiet.process.terminate(0));
    EXPECT_NE(quiet.output.waitReadable(-1, quiet.process), PipeReader::Wait::Timeout);

    Child leaving = start(R"(sh -c "sleep 60 & echo $!")");
    ASSERT_EQ(leaving.output.waitReadable(-1, leaving.process), PipeReader::Wait::Ready);
    char text[32] = {};
    std::error_code error;
    ASSERT_GT(leaving.output.read(text, sizeof text - 1, error), 0);
    const pid_t helper = std::stoi(text);
    // The helper still holds the pipe: only the writer's end can end this wait.
    EXPECT_EQ(leaving.output.waitReadable(-1, leaving.process), PipeReader::Wait::WriterEnded);
    EXPECT_EQ(::kill(helper, SIGKILL), 0);
    EXPECT_EQ(leaving.output.waitReadable(-1, kyv::platform::Process()), PipeReader::Wait::WriterEnded);
}
