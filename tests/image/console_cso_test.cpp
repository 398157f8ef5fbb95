// SPDX-License-Identifier: MIT
// CSO as the console's own CSO compressor (../shared/peers/stellar-cso) writes and reads
// it: its fixtures, its output from our images, and our output checked by a reader that
// decodes with the same LZ4 frame library it uses.
#include "tests/image/compressed_builder.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

namespace zivu {
namespace {

using Result = test::ProcessResult;

// The shared folder beside the repository: the compressor and the fixtures it made.
QString shared(const QString& name)
{
    return QDir::cleanPath(test::sourcePath(QStringLiteral("../shared/")) + name);
}

#define REQUIRE_SHARED()                                                                                               \
    if (!QFileInfo(shared(QStringLiteral("."))).isDir())                                                               \
    GTEST_SKIP() << "needs " << shared(QStringLiteral(".")).toStdString()                                              \
                 << " (the console's CSO compressor and its fixtures), which is missing"

QString fixture(const QString& name)
{
    return shared(QStringLiteral("fixtures/cso/") + name);
}

class ConsoleCso : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }
    // Runs the compressor on a copy of src in the test's folder; the parts it wrote.
    QStringList compress(const QString& src, const QString& name)
    {
        test::writeAll(path(name + ".iso"), test::readAll(src));
        const Result r = test::runProgram(test::pythonPath(), {shared("peers/stellar-cso/ciso.py"), name + ".iso"},
                                          dir_.path());
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        QStringList parts;
        for (int i = 1; QFile::exists(path(QStringLiteral("%1.%2.cso").arg(name).arg(i))); ++i)
            parts << path(QStringLiteral("%1.%2.cso").arg(name).arg(i));
        return parts;
    }
    // Our CSO decoded by the independent reader; empty when it refuses it.
    QByteArray readBack(const QStringList& parts)
    {
        const Result r = test::runProgram(
            test::pythonPath(), QStringList{test::sourcePath("tests/image/cso_reader.py"), path("read.iso")} + parts);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return r.exitCode == 0 ? test::readAll(path("read.iso")) : QByteArray();
    }
    qint64 totalSize(const QStringList& parts)
    {
        qint64 n = 0;
        for (const QString& p : parts)
            n += QFileInfo(p).size();
        return n;
    }
    QTemporaryDir dir_;
};

// Each fixture converts back to the image it was made from, byte for byte, from any of
// its parts, and extracts to the tree its manifest lists.
TEST_F(ConsoleCso, ItsFixturesGiveBackTheirImagesAndTrees)
{
    REQUIRE_SHARED();
    struct Case {
        const char* name;
        const char* open; // the part opened
    };
    const Case cases[] = {
        {"cso_single", "cso_single.1.cso"},
        {"cso_split", "cso_split.1.cso"},
        {"cso_split", "cso_split.2.cso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open);
        const QString name = QString::fromUtf8(c.name);
        const QString back = path(QStringLiteral("back-%1.iso").arg(c.open));
        const Result r = test::runZivu({"convert", "--no-trim", fixture(c.open), back});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(test::readAll(back) == test::readAll(fixture(name + ".iso"))) << "not the image it was made from";

        const QString out = path(QStringLiteral("x-%1").arg(c.open));
        const Result x = test::runZivu({"extract", fixture(c.open), "-C", out, "--quiet"});
        ASSERT_EQ(x.exitCode, 0) << x.err.toStdString();
        EXPECT_EQ(test::diffTrees(test::readManifest(fixture(name + ".manifest")), test::readTree(out)), "");
        const Result sum = test::runZivu({"sum", fixture(c.open)});
        EXPECT_EQ(sum.exitCode, 0) << sum.err.toStdString();
        EXPECT_EQ(sum.out, test::runZivu({"sum", fixture(name + ".iso")}).out);
    }
}

// What the compressor makes of our own images reads as they do, also from a source that
// ends inside a sector (the compressor keeps only its whole sectors).
TEST_F(ConsoleCso, ReadsWhatTheCompressorWrites)
{
    REQUIRE_SHARED();
    for (const char* name : {"deep", "basic"}) {
        SCOPED_TRACE(name);
        const QString src = test::fixturePath(QString::fromUtf8(name) + ".iso");
        const QStringList parts = compress(src, name);
        ASSERT_EQ(parts.size(), 1);
        EXPECT_EQ(QFileInfo(parts[0]).size() % 0x400, 0);
        const QString back = path(QString::fromUtf8(name) + "-back.iso");
        const Result r = test::runZivu({"convert", "--no-trim", parts[0], back});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(test::readAll(back) == test::readAll(src));
    }

    // The fixture's used sectors and half a sector of zeros more.
    const QByteArray deep = test::readAll(test::fixturePath("deep.iso"));
    const QString odd = path("odd-src.iso");
    test::writeAll(odd, deep.left(345 * 2048) + QByteArray(1000, '\0'));
    const QStringList parts = compress(odd, "odd");
    ASSERT_EQ(parts.size(), 1);
    const QString x = path("x-odd");
    const Result e = test::runZivu({"extract", parts[0], "-C", x, "--quiet"});
    ASSERT_EQ(e.exitCode, 0) << e.err.toStdString();
    EXPECT_EQ(test::diffTrees(test::readManifest(test::fixturePath("deep.manifest")), test::readTree(x)), "");
    const Result trimmed = test::runZivu({"convert", parts[0], path("odd-back.iso")});
    ASSERT_EQ(trimmed.exitCode, 0) << trimmed.err.toStdString();
    EXPECT_TRUE(test::readAll(path("odd-back.iso")) == deep.left(345 * 2048));
    // Its last sector is not stored: a copy of every sector is refused, not written short.
    const Result whole = test::runZivu({"convert", "--no-trim", parts[0], path("odd-whole.iso")});
    EXPECT_EQ(whole.exitCode, 1);
    EXPECT_TRUE(whole.err.contains("damaged at sector 345")) << whole.err.toStdString();
    EXPECT_FALSE(QFile::exists(path("odd-whole.iso")));
}

// Our CSO is laid out as the compressor lays it out: named NAME.1.cso (NAME.2.cso ...),
// each part padded to 0x400, readable by a reader that follows its rules, and no more than
// 0.1 % larger than its output at the same level; --fast is readable too.
TEST_F(ConsoleCso, OurCsoIsTheCompressors)
{
    REQUIRE_SHARED();
    struct Case {
        const char* what;
        QString src;
        QStringList extra;
        bool compareSize;
    };
    const std::vector<Case> cases = {
        {"one part", fixture("cso_split.iso"), {}, true},
        {"one part of another image", test::fixturePath("deep.iso"), {}, true},
        {"split at 1M", fixture("cso_split.iso"), {"--split", "1M"}, true},
        {"--fast", fixture("cso_split.iso"), {"--fast"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString stem = path(QStringLiteral("ours%1").arg(n++));
        const Result r = test::runZivu(QStringList{"convert", "--no-trim", c.src, stem + ".cso"} + c.extra);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(stem + ".cso"));
        QStringList parts;
        for (int i = 1; QFile::exists(QStringLiteral("%1.%2.cso").arg(stem).arg(i)); ++i)
            parts << QStringLiteral("%1.%2.cso").arg(stem).arg(i);
        ASSERT_FALSE(parts.isEmpty());
        EXPECT_TRUE(r.out.startsWith((parts[0] + '\n').toUtf8())) << r.out.toStdString();
        for (const QString& p : parts)
            EXPECT_EQ(QFileInfo(p).size() % 0x400, 0) << p.toStdString();
        EXPECT_TRUE(readBack(parts) == test::readAll(c.src));
        if (c.compareSize) {
            const QStringList theirs = compress(c.src, QStringLiteral("theirs%1").arg(n));
            ASSERT_FALSE(theirs.isEmpty());
            EXPECT_LE(static_cast<double>(totalSize(parts)), totalSize(theirs) * 1.001)
                << totalSize(parts) << " bytes against " << totalSize(theirs);
        }
    }
}

} // namespace
} // namespace zivu
