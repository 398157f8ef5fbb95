// SPDX-License-Identifier: MIT
// The helper that starts the test servers: a child that ignores its closed stdin is still
// ended, every child is reaped, and nothing of it stays open in the test process.
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace zivu {
namespace {

struct StopCase {
    const char* name;
    const char* script;
    QByteArray firstLine; // what readLine gives first; empty: nothing in time
};

TEST(ChildProcess, StopsReapsAndLeavesNoDescriptor)
{
    const StopCase cases[] = {
        // The servers' way: a line, then an end when stdin closes.
        {"EndsOnStdinClose", "import sys; print('PORT 1', flush=True); sys.stdin.read()", "PORT 1"},
        // One that never ends by itself is killed after the grace time.
        {"IgnoresStdin", "import time; print('up', flush=True); time.sleep(60)", "up"},
        // Silent: readLine gives up at its bound.
        {"Silent", "import time; time.sleep(60)", ""},
        // Its stdout ends at once: readLine does not wait for the bound.
        {"ExitsAtOnce", "pass", ""},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = test::openDescriptorCount();
        pid_t pid = -1;
        {
            test::ChildProcess child;
            ASSERT_TRUE(child.start(test::pythonPath(), {"-c", c.script}));
            pid = child.pid();
            ASSERT_GT(pid, 0);
            QElapsedTimer t;
            t.start();
            EXPECT_EQ(child.readLine(1500), c.firstLine);
            if (QByteArray(c.name) == "ExitsAtOnce") {
                EXPECT_LT(t.elapsed(), 1400) << "an ended stdout is not waited on";
            }
            t.restart();
            child.stop(300);
            EXPECT_LT(t.elapsed(), 5000);
            EXPECT_FALSE(child.running());
            EXPECT_FALSE(child.hasOutput());
        }
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "reaped, not a zombie";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(test::openDescriptorCount(), before);
    }
}

TEST(ChildProcess, AMissingProgramIsRefused)
{
    const int before = test::openDescriptorCount();
    test::ChildProcess child;
    EXPECT_FALSE(child.start("/nonexistent/python3", {}));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(test::openDescriptorCount(), before);
}

} // namespace
} // namespace zivu
