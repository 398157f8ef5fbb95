// SPDX-License-Identifier: MIT
// The window loads, scans and extracts compressed images as it does plain ones.

#include "tests/app/window_harness.h"
#include "tests/image/compressed_builder.h"
#include "tests/support/test_support.h"

#include <QFileInfo>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

namespace zivu::test {
namespace {

TEST(WindowCompressed, LoadsAndExtractsCciAndCso)
{
    const QByteArray plain = readAll(fixturePath(QStringLiteral("basic.iso")));
    const Tree want = readManifest(fixturePath(QStringLiteral("basic.manifest")));
    for (const QString& ext : {QStringLiteral("cci"), QStringLiteral("cso")}) {
        SCOPED_TRACE(ext.toStdString());
        WindowHarness h;
        const QString image = writePieces(h.folder(), QStringLiteral("basic"), ext,
                                          ext == "cci" ? makeCci(plain, 128 * 1024) : makeCso(plain));
        auto w = h.open();
        ASSERT_TRUE(h.load(*w, image));
        // The label gives the volume as read, not the smaller file.
        EXPECT_EQ(ui(*w).xISOFilenameLabel->text(),
                  QStringLiteral("%1, %2 Kb").arg(QFileInfo(image).fileName()).arg(plain.size() / 1024));
        EXPECT_EQ(ui(*w).NumFilesLabel->text(), QStringLiteral("15"));
        EXPECT_EQ(ui(*w).XBETitleLabel->text(), QStringLiteral("Basic Fixture"));
        QTest::mouseClick(ui(*w).RadioGroupItems[0], Qt::LeftButton);
        ASSERT_TRUE(h.extract(*w));
        EXPECT_EQ(diffTrees(want, readTree(h.tempFolder())), "");
    }
}

} // namespace
} // namespace zivu::test
