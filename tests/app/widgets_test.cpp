// SPDX-License-Identifier: MIT
// The window's small parts: the KB bars.
#include "app/kb_progress_bar.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <limits>

namespace zivu::test {
namespace {

TEST(KbProgressBar, EmptyForZeroAndFullBeyondInt)
{
    struct Case {
        const char* name;
        std::uint64_t max, pos;
        double wantFraction;
    };
    const std::uint64_t big = 5'000'000'000'000ull; // far beyond an int
    const Case cases[] = {
        {"zero maximum", 0, 0, 0.0},
        {"zero maximum, position", 0, 7, 0.0},
        {"plain half", 100, 50, 0.5},
        {"beyond int, full", big, big, 1.0},
        {"beyond int, half", big, big / 2, 0.5},
        {"largest", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 1.0},
        {"position past maximum", 10, 25, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KbProgressBar bar;
        bar.setMaximumKb(c.max);
        bar.setPositionKb(c.pos);
        EXPECT_GT(bar.maximum(), 0) << "a maximum of 0 would draw a busy bar";
        EXPECT_EQ(bar.minimum(), 0);
        EXPECT_NEAR(double(bar.value()) / bar.maximum(), c.wantFraction, 1e-6);
        EXPECT_EQ(bar.positionKb(), c.pos);
    }
    KbProgressBar bar;
    bar.setMaximumKb(10);
    bar.addKb(4);
    bar.addKb(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(bar.positionKb(), std::numeric_limits<std::uint64_t>::max()) << "sums stop at the top";
}

} // namespace
} // namespace zivu::test
