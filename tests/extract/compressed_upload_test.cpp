// SPDX-License-Identifier: MIT
// An upload reads a compressed or split image as it reads a plain one: through the source,
// with the files copied ahead on the prefetch thread, and no plain copy of the image.

#include "tests/image/compressed_builder.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace zivu {
namespace {

TEST(CompressedUpload, EveryKindReachesTheConsoleWhole)
{
    QTemporaryDir root, images;
    QDir(root.path()).mkpath("E/Games");
    test::ScriptServer server;
    const quint16 port = server.start("tests/support/pyftpd.py",
                                      {"--root", root.path(), "--user", "xbox", "--password", "pw"});
    ASSERT_NE(port, 0);
    // Data that does not pack keeps the compressed files as long as the plain image, so a
    // copy that read them as if plain would read wrong bytes, not fail.
    const QString tree = images.filePath("tree");
    std::uint32_t x = 99;
    for (int f = 0; f < 6; ++f) {
        QByteArray noise(200 * 1024 + f * 3000, '\0');
        for (char& c : noise) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        test::writeAll(tree + QStringLiteral("/d%1/noise%2.bin").arg(f % 2).arg(f), noise);
    }
    test::writeAll(tree + "/text.txt", QByteArray(50000, 't'));
    QProcess pack;
    pack.start(test::binaryPath("zivu"), {"pack", tree, images.filePath("plain.iso")});
    ASSERT_TRUE(pack.waitForFinished(60000));
    ASSERT_EQ(pack.exitCode(), 0) << pack.readAllStandardError().toStdString();
    const QByteArray plain = test::readAll(images.filePath("plain.iso"));
    test::Pieces halves{plain.left(plain.size() / 2 / 2048 * 2048), plain.mid(plain.size() / 2 / 2048 * 2048)};
    struct Case {
        const char* game;
        QString first;
    };
    const std::vector<Case> cases = {
        {"Cci", test::writePieces(images.path(), "g", "cci", test::makeCci(plain, 500 * 1024))},
        {"Cso", test::writePieces(images.path(), "g", "cso", test::makeCso(plain))},
        {"Split", test::writePieces(images.path(), "g", "iso", halves)},
    };
    const test::Tree want = test::readTree(tree);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.game);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZIVU_PASSWORD", "pw");
        env.insert("TMPDIR", images.path());
        p.setProcessEnvironment(env);
        p.start(test::binaryPath("zivu"),
                {"upload", c.first, "--host", QString("127.0.0.1:%1").arg(port), "--user", "xbox", "--partition",
                 "/E/Games", "--game-dir", c.game, "--quiet", "--folder-pause", "0"});
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        EXPECT_EQ(test::diffTrees(want, test::readTree(root.filePath(QStringLiteral("E/Games/") + c.game))), "");
    }
}

} // namespace
} // namespace zivu
