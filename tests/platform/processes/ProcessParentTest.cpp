#include "platform/processes/ProcessLauncher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using kyv::platform::ProcessLauncher;

// The creator as the process snapshot names it: this test for its child, the
// child for its own child, nothing for an id that runs no process.
TEST(ProcessParent, NamesTheCreatorOfEachGeneration)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::pause();
            ::_exit(0);
        }
        (void)!::write(ready[1], &grandchild, sizeof grandchild);
        ::waitpid(grandchild, nullptr, 0);
        ::_exit(0);
    }
    ::close(ready[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(ready[0]);

    EXPECT_EQ(ProcessLauncher::parentId(static_cast<uint32_t>(child)), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(ProcessLauncher::parentId(static_cast<uint32_t>(grandchild)), static_cast<uint32_t>(child));
    ::kill(grandchild, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(ProcessLauncher::parentId(static_cast<uint32_t>(child)), 0u);
    EXPECT_EQ(ProcessLauncher::parentId(0), 0u);
}
