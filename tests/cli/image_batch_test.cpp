// SPDX-License-Identifier: MIT
// The exit code of a call on several images, from each image's ending.
#include "cli/cli_common.h"
#include "cli/image_batch.h"

#include <gtest/gtest.h>
#include <vector>

namespace zivu::cli {
namespace {

TEST(ImageBatch, TheExitCodeIsTheWorstEnding)
{
    constexpr int kFailedToOpen = -1; // failed() instead of a command's code
    struct Case {
        std::vector<int> codes;
        int signal;
        int exit;
    };
    const Case cases[] = {
        {{}, 0, kExitDone},
        {{0, 0}, 0, kExitDone},
        {{0, 3}, 0, 3},                       // only the sizes went unconfirmed
        {{3, 1, 0}, 0, kExitFailed},          // a failure outweighs them
        {{0, kExitUsage}, 0, kExitFailed},    // any other code is a failure
        {{kFailedToOpen, 0}, 0, kExitFailed}, // one that did not open
        {{0, kExitAborted}, 130, 130},        // a signal's code stands
        {{kExitFailed, 3}, 143, 143},
        {{kFailedToOpen}, 129, 129},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.codes) + " signal " + std::to_string(c.signal));
        QStringList images;
        for (std::size_t i = 0; i < c.codes.size(); ++i)
            images << QStringLiteral("image%1.iso").arg(i);
        ImageBatch batch(QStringLiteral("extract"), images);
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            const auto index = static_cast<qsizetype>(i);
            if (c.codes[i] == kFailedToOpen)
                batch.failed(index, QStringLiteral("cannot open"));
            else
                batch.done(index, c.codes[i]);
        }
        EXPECT_EQ(batch.exitCode(c.signal), c.exit);
    }
}

} // namespace
} // namespace zivu::cli
