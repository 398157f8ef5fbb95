// SPDX-License-Identifier: MIT
// What the commands refuse before they read an image's tree, and stdout that cannot take
// their output, in the test's process: each failure's kind and key.
#include "cli/cli_common.h"
#include "cli/image_open.h"
#include "tests/support/test_support.h"
#include "text/engine_error.h"

#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace zivu::cli {
namespace {

TEST(OpenCheckedImage, WhatIsNoImageIsRefusedByKind)
{
    QTemporaryDir dir;
    test::writeAll(dir.filePath("empty.iso"), {});
    test::writeAll(dir.filePath("small.iso"), QByteArray(1000, '\0'));
    test::writeAll(dir.filePath("zeros.iso"), QByteArray(4 << 20, '\0'));
    QDir(dir.path()).mkpath(QStringLiteral("folder.iso"));
    struct Case {
        const char* name;
        const char* key;
        std::optional<ErrorKind> kind; // none: the load's own failure, whatever its kind
        bool named;                    // the text names the file
    };
    const Case cases[] = {
        {"empty.iso", "Str23", ErrorKind::NotAnImage, false},
        {"small.iso", "Str23", ErrorKind::NotAnImage, false},
        {"zeros.iso", "Str68", ErrorKind::NotAnImage, true},
        {"folder.iso", "Str57", {}, true},
        {"missing.iso", "Str57", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            openCheckedImage(dir.filePath(QString::fromLatin1(c.name)));
            ADD_FAILURE() << "opened";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.key(), QString::fromLatin1(c.key));
            if (c.kind) {
                EXPECT_EQ(e.kind(), *c.kind);
            }
            EXPECT_EQ(e.text().contains(QString::fromLatin1(c.name)), c.named) << e.text().toStdString();
        }
    }
    LoadReport report;
    const LoadedImage image = openCheckedImage(test::fixturePath(QStringLiteral("basic.iso")), &report);
    EXPECT_TRUE(report.image.has_value());
    EXPECT_TRUE(report.sizeOk);
}

// stdout on a full disk: the write or the flush fails at once as a local failure.
TEST(WriteOut, AFullDiskIsALocalFailureOfTheWriteKey)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(full, STDOUT_FILENO), 0);
    std::optional<EngineError> failure;
    try {
        // More than stdio buffers, so the write itself reaches the disk.
        writeOut(QByteArray(1 << 20, 'x'));
        flushOut();
    } catch (const EngineError& e) {
        failure = e;
    }
    std::clearerr(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(full);
    ASSERT_TRUE(failure.has_value()) << "the full disk went unnoticed";
    EXPECT_EQ(failure->kind(), ErrorKind::LocalIo);
    EXPECT_EQ(failure->key(), QStringLiteral("Str306"));
    ASSERT_FALSE(failure->text().isEmpty());
}

} // namespace
} // namespace zivu::cli
