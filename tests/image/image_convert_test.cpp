// SPDX-License-Identifier: MIT
#include "image/image_convert.h"
#include "image/image_file.h"
#include "tests/image/compressed_builder.h"
#include "tests/image/table_builder.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace zivu {
namespace {

using Result = test::ProcessResult;

Result zivu(const QStringList& args)
{
    return test::runZivu(args);
}

// The fixture ends in sectors no entry uses: the trimmed image stops before them.
constexpr qsizetype kDeepUsedBytes = 345 * 2048;

class Convert : public ::testing::Test {
protected:
    void SetUp() override
    {
        plain_ = test::readAll(test::fixturePath(QStringLiteral("deep.iso")));
        ASSERT_GT(plain_.size(), kDeepUsedBytes);
        src_ = path("src.iso");
        test::writeAll(src_, plain_);
    }
    QString path(const QString& name) const { return dir_.filePath(name); }
    QStringList files() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    QByteArray ls(const QString& img)
    {
        const Result r = zivu({QStringLiteral("ls"), QStringLiteral("--long"), img});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return r.out;
    }
    QByteArray readImage(const QString& first)
    {
        const auto f = ImageFile::open(first);
        QByteArray b(static_cast<qsizetype>(f->size()), '\0');
        EXPECT_EQ(f->readAt(0, b.data(), static_cast<std::size_t>(b.size())), f->size());
        return b;
    }
    test::Pieces pieces(const QStringList& names)
    {
        test::Pieces p;
        for (const QString& n : names)
            p.push_back(test::readAll(n));
        return p;
    }

    QTemporaryDir dir_;
    QByteArray plain_;
    QString src_;
};

// plain -> CCI or CSO (whole or split) -> plain gives the same tree and the same sectors up
// to the trimmed end; zivu's CCI reads the same with the tests' own reader.
TEST_F(Convert, RoundTripsThroughEveryFormat)
{
    struct Case {
        const char* what;
        QString mid;
        QStringList extra;
        int pieces;
    };
    const std::vector<Case> cases = {
        {"CCI", "m.cci", {}, 1},
        {"split CCI", "s.cci", {"--split", "3K"}, 0},
        {"CSO", "m.cso", {}, 1},
        {"split CSO", "s.cso", {"--split", "6K"}, 0},
        {"CCI by --format", "f.img", {"--format", "cci"}, 1},
        {"split plain", "p.iso", {"--split", "100K"}, 7},
    };
    const QByteArray wantLs = ls(src_);
    ASSERT_FALSE(wantLs.isEmpty());
    const QByteArray wantBytes = plain_.left(kDeepUsedBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result there = zivu(QStringList{"convert", src_, path(c.mid)} + c.extra);
        ASSERT_EQ(there.exitCode, 0) << there.err.toStdString();
        QStringList written;
        for (const QByteArray& l : there.out.split('\n'))
            if (!l.isEmpty() && !l.contains(": "))
                written << QString::fromUtf8(l);
        if (c.pieces == 0) {
            EXPECT_GE(written.size(), 2);
        } else {
            EXPECT_EQ(written.size(), c.pieces);
        }
        EXPECT_EQ(ls(written[0]), wantLs);
        EXPECT_TRUE(readImage(written[0]) == wantBytes);
        const test::Pieces stored = pieces(written);
        if (stored[0].startsWith("CCIM")) {
            EXPECT_TRUE(test::decodeCci(stored) == wantBytes);
        }
        const QString back = path(QStringLiteral("back-%1.iso").arg(c.mid));
        const Result home = zivu({"convert", written[0], back});
        ASSERT_EQ(home.exitCode, 0) << home.err.toStdString();
        EXPECT_TRUE(test::readAll(back) == wantBytes);
        EXPECT_EQ(ls(back), wantLs);
    }
}

TEST_F(Convert, SplitStartsANewPieceOnceOnePassesTheSize)
{
    const Result r = zivu({"convert", src_, path("t.cci"), "--split", "4K"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    std::vector<QString> names;
    for (int i = 1; QFile::exists(path(QStringLiteral("t.%1.cci").arg(i))); ++i)
        names.push_back(path(QStringLiteral("t.%1.cci").arg(i)));
    ASSERT_GE(names.size(), 2u);
    EXPECT_FALSE(QFile::exists(path("t.cci")));
    std::uint64_t sectors = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const QByteArray p = test::readAll(names[i]);
        const std::uint64_t dataEnd = test::getLe64(p, 16);
        const std::uint64_t bytes = test::getLe64(p, 8);
        sectors += bytes / 2048;
        // A piece ends with the blob that took it past the size, never earlier.
        if (i + 1 < names.size()) {
            EXPECT_GT(dataEnd, 4096u);
            const std::uint64_t lastBlob =
                static_cast<std::uint64_t>(test::getLe32(p, dataEnd + 4 * (bytes / 2048 - 1)) & 0x7FFFFFFF) << 2;
            EXPECT_LE(lastBlob, 4096u);
        }
    }
    EXPECT_EQ(sectors, static_cast<std::uint64_t>(kDeepUsedBytes / 2048));
}

// CSO and plain pieces split where the piece being written has passed the size: a CSO
// piece (its blocks counted from its own start) ends with the block that took it past,
// a plain piece is exactly the size in whole sectors. Passing 4 GiB takes more than 4 GiB
// of data that does not compress, so the default points are checked apart, below.
TEST_F(Convert, CsoAndPlainSplitOnceAPiecePassesTheSize)
{
    struct Case {
        const char* what;
        const char* ext;
        const char* split;
        std::uint64_t size; // the piece size it asks for
    };
    const Case cases[] = {
        {"CSO, 6K", "cso", "6K", 6144},
        {"CSO, 2K", "cso", "2048", 2048},
        {"plain, 100K", "iso", "100K", 102400},
        {"plain, 15000 bytes: whole sectors", "iso", "15000", 14336},
    };
    const QByteArray want = plain_.left(kDeepUsedBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString stem = path(QStringLiteral("t-%1-%2").arg(c.ext, c.split));
        const Result r = zivu({"convert", src_, stem + '.' + c.ext, "--split", c.split});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        QStringList names;
        for (int i = 1; QFile::exists(QStringLiteral("%1.%2.%3").arg(stem).arg(i).arg(c.ext)); ++i)
            names << QStringLiteral("%1.%2.%3").arg(stem).arg(i).arg(c.ext);
        ASSERT_GE(names.size(), 2);
        EXPECT_TRUE(readImage(names[0]) == want);
        const test::Pieces stored = pieces(names);
        if (QByteArray(c.ext) == "iso") {
            for (qsizetype i = 0; i + 1 < names.size(); ++i)
                EXPECT_EQ(static_cast<std::uint64_t>(stored[static_cast<std::size_t>(i)].size()), c.size) << i;
            EXPECT_LE(static_cast<std::uint64_t>(stored.back().size()), c.size);
            continue;
        }
        // The index, in the first piece: where each block starts in its own piece.
        const QByteArray& first = stored[0];
        ASSERT_TRUE(first.startsWith("CISO"));
        const std::uint64_t blocks = test::getLe64(first, 8) / 2048;
        const unsigned align = static_cast<unsigned char>(first[21]);
        std::size_t piece = 0;
        std::uint64_t lastStart = 0;
        for (std::uint64_t k = 0; k < blocks; ++k) {
            const std::uint64_t at = static_cast<std::uint64_t>(test::getLe32(first, 24 + 4 * k) & 0x7FFFFFFF) << align;
            if (k > 0 && at < lastStart) {
                // A new piece: the one before passed the size only with its last block.
                const std::uint64_t bytes = static_cast<std::uint64_t>(stored[piece].size());
                EXPECT_LE(lastStart, c.size) << "piece " << piece + 1 << " went on past the size";
                EXPECT_GT(bytes, c.size) << "piece " << piece + 1 << " ended before it passed the size";
                ++piece;
                EXPECT_EQ(at, 0u) << "blocks count from their own piece's start";
            }
            lastStart = at;
        }
        EXPECT_EQ(piece + 1, stored.size()) << "every piece holds blocks";
    }
}

// A set has at most as many pieces as a reader opens: a split that would need more is
// refused with nothing written, and a set on disk with more is refused, not read short.
TEST_F(Convert, NoSetOfMorePiecesThanAReaderOpens)
{
    struct Case {
        const char* what;
        QStringList args;
    };
    const Case cases[] = {
        {"plain, refused before a byte is written", {"convert", src_, path("many.iso"), "--split", "2048"}},
        {"CSO, refused once the pieces run out", {"convert", src_, path("many.cso"), "--split", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList before = files();
        const Result r = zivu(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains("would take more than 64 pieces")) << r.err.toStdString();
        EXPECT_EQ(files(), before) << "nothing left of it";
    }

    // 65 pieces of a plain set: each is read as it lies, so the missing end would go unseen.
    const Result pieces64 = zivu({"convert", src_, path("set.iso"), "--split", "12K"});
    ASSERT_EQ(pieces64.exitCode, 0) << pieces64.err.toStdString();
    ASSERT_TRUE(QFile::exists(path("set.58.iso")));
    ASSERT_FALSE(QFile::exists(path("set.59.iso")));
    const Result whole = zivu({"info", path("set.1.iso")});
    EXPECT_EQ(whole.exitCode, 0) << whole.err.toStdString();
    for (int i = 59; i <= 65; ++i)
        test::writeAll(path(QStringLiteral("set.%1.iso").arg(i)), QByteArray(2048, '\0'));
    const Result over = zivu({"info", path("set.1.iso")});
    EXPECT_EQ(over.exitCode, 1);
    EXPECT_TRUE(over.err.contains("more than 64 pieces")) << over.err.toStdString();
    EXPECT_TRUE(over.err.contains("set.1.iso")) << over.err.toStdString();
}

// The default split points: the ones the docs give (man page, README, --help), the
// formats' own, and one piece for a plain image.
TEST(ConvertSplit, DefaultPointsAreTheDocumentedOnes)
{
    const auto stated = [](const QString& text, const char* format) -> std::uint64_t {
        const QRegularExpression re(
            QStringLiteral("%1(?:\\s+image)?\\s+once\\s+(?:a\\s+piece|one)\\s+passes\\s+0x([0-9A-F]+)")
                .arg(QLatin1String(format)));
        const QRegularExpressionMatch m = re.match(text);
        return m.hasMatch() ? m.captured(1).toULongLong(nullptr, 16) : 0;
    };
    const Result help = zivu({"convert", "--help"});
    ASSERT_EQ(help.exitCode, 0);
    const struct {
        const char* where;
        QString text;
    } docs[] = {
        {"man page", QString::fromUtf8(test::readAll(test::sourcePath("packaging/zivu.1.in")))},
        {"README", QString::fromUtf8(test::readAll(test::sourcePath("README.md")))},
        {"convert --help", QString::fromUtf8(help.out)},
    };
    ConvertOptions cci, cso;
    cci.format = ImageFormat::Cci;
    cso.format = ImageFormat::Cso;
    for (const auto& d : docs) {
        SCOPED_TRACE(d.where);
        EXPECT_EQ(stated(d.text, "CCI"), splitPoint(cci));
        EXPECT_EQ(stated(d.text, "CSO"), splitPoint(cso));
    }
    // Just under 4 GiB, as the formats' tools split, so that a piece fits a FAT32 drive.
    EXPECT_EQ(splitPoint(cci), 0xFF000000u);
    EXPECT_EQ(splitPoint(cso), 0xFFBF6000u);

    const struct {
        const char* what;
        ImageFormat format;
        std::uint64_t splitBytes;
        bool noSplit;
        std::uint64_t point;
    } cases[] = {
        {"plain stays one piece", ImageFormat::Plain, 0, false, 0},
        {"--split 0 keeps CCI whole", ImageFormat::Cci, 0, true, 0},
        {"--split 0 keeps CSO whole", ImageFormat::Cso, 0, true, 0},
        {"a size given wins", ImageFormat::Cso, 5000, false, 5000},
        {"plain in whole sectors", ImageFormat::Plain, 5000, false, 4096},
        {"plain at least one sector", ImageFormat::Plain, 100, false, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConvertOptions o;
        o.format = c.format;
        o.splitBytes = c.splitBytes;
        o.noSplit = c.noSplit;
        EXPECT_EQ(splitPoint(o), c.point);
    }
}

TEST_F(Convert, NoTrimKeepsEverySector)
{
    const Result r = zivu({"convert", src_, path("full.cci"), "--no-trim"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(readImage(path("full.cci")) == plain_);
}

// A full-disc dump (the video partition first) gives its game partition alone.
TEST_F(Convert, AFullDiscDumpGivesItsGamePartition)
{
    const QString dump = path("dump.iso");
    {
        QFile f(dump);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.seek(34078720)); // sparse: the video partition reads as zeros
        ASSERT_EQ(f.write(plain_), plain_.size());
    }
    for (const QString& out : {path("game.iso"), path("game.cci")}) {
        SCOPED_TRACE(out.toStdString());
        const Result r = zivu({"convert", dump, out});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(readImage(out) == plain_.left(kDeepUsedBytes));
    }
    EXPECT_EQ(test::readAll(path("game.iso")).size(), kDeepUsedBytes);
}

// Never over its own source, never over anything else, and nothing left behind.
TEST_F(Convert, RefusesItsSourceAndExistingNames)
{
    ASSERT_EQ(zivu({"convert", src_, path("set.cci"), "--split", "3K"}).exitCode, 0);
    ASSERT_TRUE(QFile::exists(path("set.2.cci")));
    test::writeAll(path("taken.iso"), "mine");
    ASSERT_TRUE(QFile::link(src_, path("link.iso")));
    struct Case {
        const char* what;
        QString src, dst;
        QByteArray expect;
    };
    const std::vector<Case> cases = {
        {"itself", src_, src_, "src.iso is a file of the source image"},
        {"a link to itself", src_, path("link.iso"), "link.iso is a file of the source image"},
        {"a piece of its own set", path("set.1.cci"), path("set.2.cci"), "set.2.cci is a file of the source image"},
        {"its own set by another format's name", path("set.1.cci"), path("set.cci"),
         "set.1.cci is a file of the source image"},
        {"a file of the user's", src_, path("taken.iso"), "taken.iso exists already"},
    };
    const QStringList before = files();
    const QByteArray setPiece = test::readAll(path("set.2.cci"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = zivu({"convert", c.src, c.dst});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(c.expect)) << r.err.toStdString();
        EXPECT_EQ(files(), before);
    }
    EXPECT_EQ(test::readAll(path("taken.iso")), QByteArray("mine"));
    EXPECT_TRUE(test::readAll(path("set.2.cci")) == setPiece);
    EXPECT_TRUE(test::readAll(src_) == plain_);
}

// A damaged source is refused, in its header or in a sector met on the way, and no name
// appears: the pieces written so far were never named.
TEST_F(Convert, ADamagedSourceWritesNothing)
{
    test::Pieces header = test::makeCci(plain_);
    header[0][28] = 7; // version
    test::Pieces data = test::makeCci(plain_);
    // The last LZ4 blob before the trimmed end keeps one byte of its block.
    std::uint64_t k = kDeepUsedBytes / 2048 - 1;
    const std::uint64_t indexAt = test::getLe64(data[0], 16);
    while (!(test::getLe32(data[0], indexAt + 4 * k) & 0x80000000u))
        --k;
    const std::uint64_t at = static_cast<std::uint64_t>(test::getLe32(data[0], indexAt + 4 * k) & 0x7FFFFFFF) << 2;
    const std::uint64_t end = static_cast<std::uint64_t>(test::getLe32(data[0], indexAt + 4 * k + 4) & 0x7FFFFFFF) << 2;
    data[0][static_cast<qsizetype>(at)] = static_cast<char>(end - at - 2);
    struct Case {
        const char* what;
        QString image;
        QStringList extra;
        QByteArray expect;
    };
    const QByteArray sector = "at sector " + QByteArray::number(static_cast<qulonglong>(k)) +
                              ": its block does not decompress";
    const std::vector<Case> cases = {
        {"header",
         test::writePieces(dir_.path(), "bad", "cci", header),
         {},
         "bad.cci has a header this program does not read"},
        {"data, to plain", test::writePieces(dir_.path(), "data", "cci", data), {}, sector},
        {"data, to a split CCI", path("data.cci"), {"--split", "3K", "--format", "cci"}, sector},
        {"data, rewritten", path("data.cci"), {"--rewrite", "--no-trim"}, sector},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList before = files();
        const Result r = zivu(QStringList{"convert", c.image, path("out.iso")} + c.extra);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(c.expect)) << r.err.toStdString();
        EXPECT_EQ(files(), before);
    }
}

// --rewrite lays the tree out anew: a hole before the last file goes, the tree stays.
TEST_F(Convert, RewriteDropsHolesAndKeepsTheTree)
{
    const QByteArray data(3000, 'd');
    test::ImageBuilder b(9100 * 2048);
    b.descriptor(33, 2048)
        .table(33, test::chainTable({test::file("far.bin", 3000, 9000), test::dir("sub", 40), test::file("z", 0, 0)}))
        .table(40, test::chainTable({test::file("near.txt", 5, 41)}))
        .put(9000 * 2048, data)
        .put(41 * 2048, "hello");
    b.writeTo(path("holes.iso"));
    const QByteArray wantLs = ls(path("holes.iso"));
    ASSERT_TRUE(wantLs.contains("far.bin")) << wantLs.toStdString();
    for (const QString& out : {path("kept.iso"), path("new.iso"), path("new.cci")}) {
        SCOPED_TRACE(out.toStdString());
        QStringList args{"convert", path("holes.iso"), out};
        if (!out.endsWith("kept.iso"))
            args << "--rewrite";
        const Result r = zivu(args);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(ls(out), wantLs);
        const QString x = path("x-" + QFileInfo(out).fileName());
        ASSERT_EQ(zivu({"extract", out, "-C", x, "--quiet"}).exitCode, 0);
        EXPECT_EQ(test::readAll(x + "/far.bin"), data);
        EXPECT_EQ(test::readAll(x + "/sub/near.txt"), QByteArray("hello"));
    }
    EXPECT_EQ(readImage(path("kept.iso")).size(), 9002 * 2048) << "trimmed after far.bin's two sectors";
    EXPECT_LT(readImage(path("new.iso")).size(), 64 * 2048) << "rewritten without the hole";
    EXPECT_LT(QFileInfo(path("new.cci")).size(), 64 * 2048);
}

// pack writes CCI and CSO too, by --format or by the image's name; the tree comes back.
TEST_F(Convert, PackWritesCompressedImages)
{
    const QString tree = path("tree");
    test::writeAll(tree + "/a/b.txt", QByteArray(10000, 'b'));
    test::writeAll(tree + "/c.bin", QByteArray(5000, 'c'));
    struct Case {
        const char* what;
        QString image;
        QStringList extra;
        QByteArray magic;
    };
    const std::vector<Case> cases = {
        {"CCI by --format", path("p1.img"), {"--format", "cci"}, "CCIM"},
        {"CSO by its name", path("p2.cso"), {}, "CISO"},
        {"plain by --format over a .cci name", path("p3.cci"), {"--format", "plain"}, "\0\0\0\0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList before = files();
        const Result r = zivu(QStringList{"pack", tree, c.image} + c.extra);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(test::readAll(c.image).startsWith(c.magic));
        QStringList want = QStringList(before) << QFileInfo(c.image).fileName();
        want.sort();
        EXPECT_EQ(files(), want) << "no leftover beside it";
        const QString out = path(QStringLiteral("out-%1").arg(QFileInfo(c.image).fileName()));
        ASSERT_EQ(zivu({"extract", c.image, "-C", out, "--quiet"}).exitCode, 0);
        EXPECT_EQ(test::diffTrees(test::readTree(tree), test::readTree(out)), "");
    }
}

} // namespace
} // namespace zivu
