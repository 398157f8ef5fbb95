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
    const QByteArray plain = test::readAll(test::fixturePath("basic.iso"));
    test::Pieces halves{plain.left(160 * 2048), plain.mid(160 * 2048)};
    struct Case {
        const char* game;
        QString first;
    };
    const std::vector<Case> cases = {
        {"Cci", test::writePieces(images.path(), "g", "cci", test::makeCci(plain, 64 * 1024))},
        {"Cso", test::writePieces(images.path(), "g", "cso", test::makeCso(plain))},
        {"Split", test::writePieces(images.path(), "g", "iso", halves)},
    };
    const test::Tree want = test::readManifest(test::fixturePath("basic.manifest"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.game);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZIVU_PASSWORD", "pw");
        env.insert("TMPDIR", images.path());
        p.setProcessEnvironment(env);
        p.start(test::binaryPath("zivu"), {"upload", c.first, "--host", QString("127.0.0.1:%1").arg(port), "--user",
                                           "xbox", "--partition", "/E/Games", "--game-dir", c.game, "--quiet",
                                           "--folder-pause", "0"});
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        EXPECT_EQ(test::diffTrees(want, test::readTree(root.filePath(QStringLiteral("E/Games/") + c.game))), "");
    }
}

} // namespace
} // namespace zivu
