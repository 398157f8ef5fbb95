// SPDX-License-Identifier: MIT
#include "image/image_convert.h"
#include "image/image_file.h"
#include "image/load_report.h"
#include "image/volume.h"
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

#include <cstring>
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

// The pieces on disk of a set written as stem.ext: stem.1.ext, stem.2.ext ...
QStringList setPieces(const QString& stem, const QString& ext)
{
    QStringList names;
    for (int i = 1; QFile::exists(QStringLiteral("%1.%2.%3").arg(stem).arg(i).arg(ext)); ++i)
        names << QStringLiteral("%1.%2.%3").arg(stem).arg(i).arg(ext);
    return names;
}

// No piece passes the split size with all it holds: a CCI piece with its header and index,
// the first CSO piece with the set's index, every CSO piece with its padding to 0x400. A
// plain piece is the size in whole sectors. Each CCI piece is whole (its header, its blobs,
// its index to the file's end) and each CSO piece counts its offsets from its own start.
TEST_F(Convert, NoPiecePassesTheSplitSize)
{
    struct Case {
        const char* what;
        const char* ext;
        const char* split;
        std::uint64_t size; // the most a piece may hold
    };
    const Case cases[] = {
        {"CCI, 4K", "cci", "4K", 4096},         {"CCI, 3000 bytes", "cci", "3000", 3000},
        {"CSO, 6K", "cso", "6K", 6144},         {"CSO, 3K", "cso", "3K", 3072},
        {"plain, 100K", "iso", "100K", 102400}, {"plain, 15000 bytes: whole sectors", "iso", "15000", 14336},
    };
    const QByteArray want = plain_.left(kDeepUsedBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString stem = path(QStringLiteral("t-%1-%2").arg(c.ext, c.split));
        const Result r = zivu({"convert", src_, stem + '.' + c.ext, "--split", c.split});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QStringList names = setPieces(stem, c.ext);
        ASSERT_GE(names.size(), 2);
        EXPECT_EQ(r.out.count('\n'), names.size() + 1) << "every name written is printed";
        EXPECT_TRUE(readImage(names[0]) == want);
        const test::Pieces stored = pieces(names);
        for (std::size_t i = 0; i < stored.size(); ++i)
            EXPECT_LE(static_cast<std::uint64_t>(stored[i].size()), c.size) << "piece " << i + 1;
        const QByteArray ext(c.ext);
        if (ext == "iso") {
            for (std::size_t i = 0; i + 1 < stored.size(); ++i)
                EXPECT_EQ(static_cast<std::uint64_t>(stored[i].size()), c.size) << i;
        } else if (ext == "cci") {
            EXPECT_TRUE(test::decodeCci(stored) == want);
            std::uint64_t sectors = 0;
            for (std::size_t i = 0; i < stored.size(); ++i) {
                const QByteArray& p = stored[i];
                const std::uint64_t bytes = test::getLe64(p, 8), indexAt = test::getLe64(p, 16);
                EXPECT_EQ(bytes % 2048, 0u) << "whole sectors, piece " << i + 1;
                EXPECT_EQ(indexAt + 4 * (bytes / 2048 + 1), static_cast<std::uint64_t>(p.size())) << i + 1;
                EXPECT_EQ(static_cast<std::uint64_t>(test::getLe32(p, indexAt + 4 * (bytes / 2048)) & 0x7FFFFFFF) << 2,
                          indexAt);
                sectors += bytes / 2048;
            }
            EXPECT_EQ(sectors, static_cast<std::uint64_t>(kDeepUsedBytes / 2048));
        } else {
            const QByteArray& first = stored[0];
            ASSERT_TRUE(first.startsWith("CISO"));
            const std::uint64_t blocks = test::getLe64(first, 8) / 2048;
            EXPECT_EQ(blocks, static_cast<std::uint64_t>(kDeepUsedBytes / 2048));
            std::size_t piece = 0;
            std::uint64_t lastStart = 0;
            for (std::uint64_t k = 0; k < blocks; ++k) {
                const std::uint64_t at = static_cast<std::uint64_t>(test::getLe32(first, 24 + 4 * k) & 0x7FFFFFFF) << 2;
                if (k > 0 && at < lastStart) {
                    ++piece;
                    EXPECT_EQ(at, 0u) << "blocks count from their own piece's start";
                }
                lastStart = at;
            }
            EXPECT_EQ(piece + 1, stored.size()) << "every piece holds blocks";
            for (std::size_t i = 0; i < stored.size(); ++i)
                EXPECT_EQ(stored[i].size() % 0x400, 0) << "padded to 0x400, piece " << i + 1;
        }
    }
}

// Splits that would give pieces the console cannot hold or a reader cannot find are refused
// before a name appears: 4 GiB or more, a size too small for one sector, pieces without an
// image's extension.
TEST_F(Convert, RefusesSplitsItCannotKeep)
{
    struct Case {
        const char* what;
        QStringList args;
        QByteArray expect;
    };
    const Case cases[] = {
        {"CCI, 4 GiB", {"convert", src_, path("big.cci"), "--split", "4G"}, "a piece must stay under 4 GiB"},
        {"plain, 4 GiB", {"convert", src_, path("big.iso"), "--split", "4294967296"}, "a piece must stay under 4 GiB"},
        {"CSO, a byte", {"convert", src_, path("tiny.cso"), "--split", "1"}, "leaves no room for a sector"},
        {"CCI, 100 bytes", {"convert", src_, path("tiny.cci"), "--split", "100"}, "leaves no room for a sector"},
        {"plain pieces named out.1, out.2",
         {"convert", src_, path("out"), "--split", "100K"},
         "need the extension .iso, .xiso, .cci or .cso"},
        {"CCI pieces named out.1, out.2",
         {"convert", src_, path("out"), "--format", "cci", "--split", "8K"},
         "need the extension .iso, .xiso, .cci or .cso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList before = files();
        const Result r = zivu(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(c.expect)) << r.err.toStdString();
        EXPECT_EQ(files(), before) << "nothing left of it";
    }
    // The largest split allowed, and pieces named with an image's extension.
    const Result most = zivu({"convert", src_, path("most.cci"), "--split", "4294967295"});
    EXPECT_EQ(most.exitCode, 0) << most.err.toStdString();
    const Result xiso = zivu({"convert", src_, path("out.xiso"), "--split", "100K"});
    ASSERT_EQ(xiso.exitCode, 0) << xiso.err.toStdString();
    EXPECT_TRUE(readImage(path("out.3.xiso")) == plain_.left(kDeepUsedBytes)) << "any piece opens the set";
}

// A set of any length is read whole: its pieces are opened as they are read, a few at a
// time, so a long set neither runs out of descriptors nor is read short.
TEST_F(Convert, ASetOfAnyLengthReadsWhole)
{
    const Result r = zivu({"convert", src_, path("set.iso"), "--split", "4K"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList names = setPieces(path("set"), "iso");
    ASSERT_EQ(names.size(), kDeepUsedBytes / 4096 + (kDeepUsedBytes % 4096 != 0 ? 1 : 0));
    const int before = test::openDescriptorCount();
    {
        const auto f = ImageFile::open(names[100]);
        EXPECT_EQ(f->kind(), ImageKind::Split);
        EXPECT_EQ(f->size(), static_cast<std::uint64_t>(kDeepUsedBytes));
        EXPECT_LE(test::openDescriptorCount(), before + 16);
        QByteArray all(kDeepUsedBytes, '\0');
        EXPECT_EQ(f->readAt(0, all.data(), static_cast<std::size_t>(all.size())), f->size());
        EXPECT_TRUE(all == plain_.left(kDeepUsedBytes));
        EXPECT_LE(test::openDescriptorCount(), before + 16) << "a few descriptors, not one a piece";
    }
    EXPECT_EQ(test::openDescriptorCount(), before);
    EXPECT_EQ(ls(names[0]), ls(src_));
    const Result back = zivu({"convert", names.back(), path("back.cso")});
    ASSERT_EQ(back.exitCode, 0) << back.err.toStdString();
    EXPECT_TRUE(readImage(path("back.1.cso")) == plain_.left(kDeepUsedBytes));
}

// A source that ends before its tree does is refused, trimmed or not, and nothing is
// written: a user who deletes the source after a conversion never finds the image short.
TEST_F(Convert, ATruncatedSourceWritesNothing)
{
    test::writeAll(path("half.iso"), plain_.left(kDeepUsedBytes - 5000));
    // Its tables whole, its last file cut: only that file's extent shows it.
    test::ImageBuilder b(9100 * 2048);
    b.descriptor(33, 2048).table(33, test::chainTable({test::file("far.bin", 30000, 9000)}));
    b.writeTo(path("far.iso"));
    test::writeAll(path("cut.iso"), test::readAll(path("far.iso")).left(9000 * 2048 + 20000));
    ASSERT_EQ(zivu({"convert", src_, path("set.iso"), "--split", "100K"}).exitCode, 0);
    const QStringList set = setPieces(path("set"), "iso");
    ASSERT_GE(set.size(), 3);
    ASSERT_TRUE(QFile::remove(set.back()));
    struct Case {
        const char* what;
        QString src, dst;
        QStringList extra;
    };
    const std::vector<Case> cases = {
        {"to CCI", path("half.iso"), path("half.cci"), {}},
        {"to CSO", path("half.iso"), path("half.cso"), {}},
        {"to plain, untrimmed", path("half.iso"), path("half2.iso"), {"--no-trim"}},
        {"rewritten", path("half.iso"), path("half3.cci"), {"--rewrite"}},
        {"a set without its last piece", set[0], path("short.cci"), {}},
        {"a file cut, to CCI", path("cut.iso"), path("cut.cci"), {}},
        {"a file cut, to plain, untrimmed", path("cut.iso"), path("cut2.iso"), {"--no-trim"}},
        {"a file cut, to CSO", path("cut.iso"), path("cut.cso"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList before = files();
        const Result r = zivu(QStringList{"convert", c.src, c.dst} + c.extra);
        EXPECT_EQ(r.exitCode, 1);
        // The walk finds a table past the end; the check before writing finds a file's.
        EXPECT_TRUE(r.err.contains("beyond the end of the image") || r.err.contains("the image is truncated"))
            << r.err.toStdString();
        EXPECT_EQ(r.out, QByteArray()) << "no success reported";
        EXPECT_EQ(files(), before);
    }
    const Result cut = zivu({"convert", path("cut.iso"), path("cut.cci")});
    EXPECT_TRUE(cut.err.contains("cut.iso ends at byte 18452000, but far.bin reaches byte 18462000"))
        << cut.err.toStdString();
}

// A set is named whole or not at all: a stop that comes once its first name appeared (the
// pieces are named last first) takes that name back, and nothing of the set stays.
TEST_F(Convert, AStopWhileTheSetIsNamedLeavesNothing)
{
    const LoadReport loaded = loadImage(src_, MessageTable::builtIn());
    ASSERT_TRUE(loaded.image);
    for (const char* ext : {"cso", "iso", "cci"}) {
        SCOPED_TRACE(ext);
        const QString stem = path(QStringLiteral("o-%1").arg(ext));
        const QString pattern = QStringLiteral("o-%1.*.%1").arg(ext);
        ConvertOptions o;
        o.format = formatForName(QStringLiteral("x.") + ext);
        o.splitBytes = std::strcmp(ext, "iso") == 0 ? 100 * 1024 : 8192;
        bool seen = false;
        o.stop = [&] { return seen = seen || !QDir(dir_.path()).entryList({pattern}, QDir::Files).isEmpty(); };
        const QStringList before = files();
        EXPECT_THROW(convertImage(*loaded.image, QFile::encodeName(stem + '.' + ext), stem + '.' + ext, o),
                     WriteStopped);
        EXPECT_TRUE(seen) << "the stop came while the set was named";
        EXPECT_EQ(files(), before) << "nothing of the set stays";
    }
}

// CCI as its tools write it: a sector is LZ4 only when its LZ4 data stays under 2040 bytes.
// A sector of noise ending in zeros compresses to just over that bound.
TEST_F(Convert, CciStoresASectorPlainUnlessLz4SavesEnough)
{
    QByteArray noise(2048, '\0');
    std::uint32_t x = 99;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    QByteArray sector;
    for (int zeros = 0; zeros < 200 && sector.isEmpty(); ++zeros) {
        QByteArray s = noise;
        s.replace(2048 - zeros, zeros, QByteArray(zeros, '\0'));
        const int c = test::lz4HcSize(s);
        if (c >= 2040 && c <= 2043)
            sector = s;
    }
    ASSERT_FALSE(sector.isEmpty()) << "no sector compresses to 2040-2043 bytes";
    const QString tree = path("tree");
    test::writeAll(tree + "/n.bin", sector.repeated(4));
    ASSERT_EQ(zivu({"pack", tree, path("n.iso")}).exitCode, 0);
    const Result r = zivu({"convert", path("n.iso"), path("n.cci")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QByteArray p = test::readAll(path("n.cci"));
    const std::uint64_t sectors = test::getLe64(p, 8) / 2048, indexAt = test::getLe64(p, 16);
    int plainCount = 0;
    for (std::uint64_t k = 0; k < sectors; ++k) {
        const std::uint32_t w = test::getLe32(p, indexAt + 4 * k);
        const std::uint64_t at = static_cast<std::uint64_t>(w & 0x7FFFFFFF) << 2;
        const std::uint64_t end = static_cast<std::uint64_t>(test::getLe32(p, indexAt + 4 * k + 4) & 0x7FFFFFFF) << 2;
        if (w & 0x80000000u) {
            const std::uint64_t lz4 = end - at - 1 - static_cast<unsigned char>(p[static_cast<qsizetype>(at)]);
            EXPECT_LT(lz4, 2040u) << "sector " << k;
        } else if (p.mid(static_cast<qsizetype>(at), 2048) == sector) {
            ++plainCount;
        }
    }
    EXPECT_EQ(plainCount, 4) << "the file's four sectors are stored as they are";
    EXPECT_TRUE(test::decodeCci({p}) == test::readAll(path("n.iso")).left(static_cast<qsizetype>(sectors * 2048)));
}

// The default split points: the ones the docs give (man page, README, --help), the
// formats' own, and one piece for a plain image.
TEST(ConvertSplit, DefaultPointsAreTheDocumentedOnes)
{
    const auto stated = [](const QString& text, const char* format) -> std::uint64_t {
        const QRegularExpression re(
            QStringLiteral("%1\\s+piece\\s+(?:holds\\s+)?at\\s+most\\s+0x([0-9A-F]+)").arg(QLatin1String(format)));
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
        QString written;
    };
    const std::vector<Case> cases = {
        {"CCI by --format", path("p1.img"), {"--format", "cci"}, "CCIM", path("p1.img")},
        {"CSO by its name, named as the console's compressor does", path("p2.cso"), {}, "CISO", path("p2.1.cso")},
        {"CSO by --format keeps a name that no set has", path("p4.img"), {"--format", "cso"}, "CISO", path("p4.img")},
        {"plain by --format over a .cci name", path("p3.cci"), {"--format", "plain"}, "\0\0\0\0", path("p3.cci")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList before = files();
        const Result r = zivu(QStringList{"pack", tree, c.image} + c.extra);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(test::readAll(c.written).startsWith(c.magic));
        QStringList want = QStringList(before) << QFileInfo(c.written).fileName();
        want.sort();
        EXPECT_EQ(files(), want) << "no leftover beside it";
        const QString out = path(QStringLiteral("out-%1").arg(QFileInfo(c.written).fileName()));
        ASSERT_EQ(zivu({"extract", c.written, "-C", out, "--quiet"}).exitCode, 0);
        EXPECT_EQ(test::diffTrees(test::readTree(tree), test::readTree(out)), "");
    }
}

} // namespace
} // namespace zivu
