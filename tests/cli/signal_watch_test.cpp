// SPDX-License-Identifier: MIT
// The command line's signal watch: a signal decides the exit code from the moment its
// handler ran, not from when the watch's thread got to it.
#include "cli/signal_watch.h"

#include <csignal>
#include <gtest/gtest.h>

namespace zivu::cli {
namespace {

TEST(SignalWatch, ASignalCountsFromTheMomentItArrives)
{
    SignalWatch watch;
    ASSERT_EQ(watch.signal(), 0);
    ASSERT_EQ(SignalWatch::received(), 0);
    // raise() returns once the handler ran on this thread; a failure that comes right
    // after the signal, before the watch's thread has read it, must see it all the same.
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(watch.signal(), SIGHUP);
    EXPECT_EQ(watch.exitCode(), 129);
    EXPECT_EQ(SignalWatch::received(), SIGHUP);
    EXPECT_EQ(watch.signalName(), QStringLiteral("SIGHUP"));
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(watch.signal(), SIGHUP) << "the first one counts";
    EXPECT_EQ(SignalWatch::received(), SIGHUP);
}

} // namespace
} // namespace zivu::cli
