// SPDX-License-Identifier: MIT
#include "image/compressed_image.h"
#include "image/directory_walk.h"
#include "image/image_file.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "tests/image/compressed_builder.h"
#include "tests/support/test_support.h"
#include "text/engine_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zivu {
namespace {

using test::Pieces;
using test::setLe32;

using Result = test::ProcessResult;

// Runs the built program as a separate process, so its callers check the exit code, output and
// messages that a user gets.
Result zivu(const QStringList& args)
{
    return test::runZivu(args);
}

// A tree of data that packs well, data that does not and small files, packed by zivu once;
// its folder is the tree the images must give back.
const QString& sourceTree()
{
    // Both statics are set up on the first call and shared by the tests in this process, which
    // must therefore leave the tree as it is. The folder is declared first because the lambda that
    // fills it uses it.
    static QTemporaryDir dir;
    static const QString root = [] {
        const QString src = dir.filePath(QStringLiteral("tree"));
        // A linear congruential generator with a fixed seed gives the same bytes on every run. The
        // top byte is taken because the low bits of such a generator modulo 2^32 repeat after
        // short periods and might compress.
        std::uint32_t x = 12345;
        QByteArray noise(700 * 1024, '\0');
        for (char& c : noise) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        QByteArray text;
        for (int i = 0; text.size() < 300 * 1024; ++i)
            text += "line " + QByteArray::number(i) + " of a text that packs well\n";
        test::writeAll(src + "/noise.bin", noise);
        test::writeAll(src + "/docs/text.txt", text);
        test::writeAll(src + "/docs/zeros.dat", QByteArray(90 * 1024, '\0'));
        // Sizes run from 0 for f0 to 703 for f19, so the tree has an empty file as well as files
        // much smaller than a sector. The empty folder made below covers a directory without
        // entries.
        for (int i = 0; i < 20; ++i)
            test::writeAll(src + "/many/f" + QString::number(i), QByteArray(i * 37, static_cast<char>('a' + i)));
        QDir().mkpath(src + "/empty");
        return src;
    }();
    return root;
}

// Packs the tree once and hands out the same bytes afterwards. A failed pack is reported in
// whichever test calls this first. Later calls don't try again, so look at the earliest failure.
QByteArray fixture()
{
    static const QByteArray bytes = [] {
        // The image goes beside the tree, not into it, so that it becomes no part of what is
        // packed or of what the extracted trees are compared with.
        const QString img = sourceTree() + "/../packed.iso";
        QProcess p;
        p.start(test::binaryPath(QStringLiteral("zivu")), {QStringLiteral("pack"), sourceTree(), img});
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            ADD_FAILURE() << "pack failed: " << p.readAllStandardError().toStdString();
        return test::readAll(img);
    }();
    return bytes;
}

// Every path and size the walk meets.
class Listing : public WalkVisitor {
public:
    // A file is stored as its path, a space and its size, a folder as its path and a slash. Equal
    // lists thus mean the same names, sizes, kinds and order.
    std::vector<std::string> seen;
    void onFile(const WalkEntry& e) override { seen.push_back(e.path + " " + std::to_string(e.entry.fileSize)); }
    void onDirectory(const WalkEntry& e) override { seen.push_back(e.path + "/"); }
};

// An image that doesn't load gives an empty list and records a failure. Two such lists would
// compare equal, but the test has failed by then.
std::vector<std::string> listing(const QString& path)
{
    const LoadReport r = loadImage(path, MessageTable::builtIn());
    if (!r.image) {
        ADD_FAILURE() << "not loaded: " << path.toStdString();
        return {};
    }
    Listing l;
    walkTree(*r.image, l, MessageTable::builtIn());
    return l.seen;
}

// Reads the whole image in pieces of odd sizes at odd places, as the walk and a run do.
QByteArray readInSteps(const ImageFile& f)
{
    QByteArray out(static_cast<qsizetype>(f.size()), '\0');
    // The first reads take 1 byte at 0, 7 bytes at 1 and 2048 bytes at 8. The third therefore
    // crosses the sector boundary at 2048, and the last step spans many sectors at once.
    const std::size_t steps[] = {1, 7, 2048, 5000, 3 * 2048, 1 << 20};
    std::uint64_t pos = 0;
    for (std::size_t i = 0; pos < f.size(); ++i) {
        const std::size_t want = steps[i % std::size(steps)];
        // The last request may ask for more than is left. The buffer has exactly size() bytes, so
        // this relies on readAt() stopping at the end of the image.
        const std::size_t got = f.readAt(pos, out.data() + pos, want);
        // A read of nothing before the end would repeat for ever. Stopping here and cutting the
        // result to pos makes it shorter than the plain image, so the caller's comparison fails.
        if (got == 0)
            break;
        pos += got;
    }
    out.truncate(static_cast<qsizetype>(pos));
    return out;
}

class ImageSources : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }
    // GoogleTest makes a new fixture object for each test, so every test starts with an empty
    // folder of its own and may reuse stems and names.
    QTemporaryDir dir_;
};

// Whatever way the volume is stored, ImageFile must give the same size, bytes and listing as the
// plain file. The plain image is listed first and serves as the reference for all rows.
TEST_F(ImageSources, EveryKindReadsAsThePlainImage)
{
    const QByteArray plain = fixture();
    ASSERT_GT(plain.size(), 100 * 2048);
    const QString plainPath = path("plain.iso");
    test::writeAll(plainPath, plain);
    // Pieces of a split plain set end on sector boundaries.
    Pieces thirds;
    // Pieces are 409600 bytes, a whole number of sectors. mid() stops at the end of the data, so
    // the last piece may be shorter. The three large files alone hold over 1.1 million bytes,
    // which makes three pieces or more.
    for (qsizetype at = 0; at < plain.size(); at += 200 * 2048)
        thirds.push_back(plain.mid(at, 200 * 2048));
    struct Case {
        const char* what;
        QString stem, ext;
        Pieces pieces;
        ImageKind kind;
        // Zero means that the number of pieces depends on how well the data packs, so the loop
        // just asks for at least two. The exact count is compared with the pieces that were
        // written.
        std::size_t pieceCount;
    };
    const std::vector<Case> cases = {
        {"split plain set", "split", "iso", thirds, ImageKind::Split, thirds.size()},
        {"CCI", "whole", "cci", test::makeCci(plain), ImageKind::Cci, 1},
        {"split CCI", "parts", "cci", test::makeCci(plain, 300 * 1024), ImageKind::Cci, 0},
        {"CSO", "whole", "cso", test::makeCso(plain), ImageKind::Cso, 1},
        {"CSO aligned to 2048", "wide", "cso", test::makeCso(plain, 0, 11), ImageKind::Cso, 1},
        {"split CSO", "parts", "cso", test::makeCso(plain, 300 * 1024), ImageKind::Cso, 0},
    };
    const std::vector<std::string> want = listing(plainPath);
    // The tree has 23 files and 3 folders. This guards against a nearly empty reference list,
    // which would make the comparisons below prove little.
    ASSERT_GT(want.size(), 10u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.pieceCount == 0) {
            EXPECT_GE(c.pieces.size(), 2u); // the split really splits
        }
        const QString first = test::writePieces(dir_.path(), c.stem, c.ext, c.pieces);
        const auto f = ImageFile::open(first);
        EXPECT_EQ(f->kind(), c.kind);
        EXPECT_EQ(f->size(), static_cast<std::uint64_t>(plain.size()));
        EXPECT_EQ(f->pieceIds().size(), c.pieces.size());
        EXPECT_EQ(f->directFd(), -1); // never copied by descriptor
        // EXPECT_TRUE on the comparison keeps a mismatch from printing the whole image, over a
        // megabyte, into the log.
        EXPECT_TRUE(readInSteps(*f) == plain);
        char byte = 0;
        // A read that starts exactly at the end is no error: it returns 0 bytes.
        EXPECT_EQ(f->readAt(f->size(), &byte, 1), 0u);
        EXPECT_EQ(listing(first), want);
    }
    const auto p = ImageFile::open(plainPath);
    EXPECT_EQ(p->kind(), ImageKind::Plain);
    // A plain file does offer a descriptor for direct copying, in contrast to the -1 expected of
    // the split and compressed kinds above.
    EXPECT_GE(p->directFd(), 0);
}

// A full-disc dump (the video partition first) in every kind: its game partition is found
// through the source and walks as the plain image.
TEST_F(ImageSources, FullDiscDumpsOfEveryKindFindTheirGamePartition)
{
    const QByteArray game = fixture();
    const std::uint64_t start = 34078720;
    // The part before the game is all zeros, with no identifier at the front, so the loader has to
    // look for the partition through the decompressed or joined data.
    QByteArray disc(static_cast<qsizetype>(start), '\0');
    disc.append(game);
    test::writeAll(path("game.iso"), game);
    const std::vector<std::string> want = listing(path("game.iso"));
    // Rounded down to a sector boundary, as the first piece of a plain set must hold whole
    // sectors. While the game is smaller than 34078720 bytes, the cut falls in the zeros and the
    // partition lies entirely in the second piece.
    const qsizetype half = disc.size() / 2 / 2048 * 2048;
    struct Case {
        const char* what;
        QString first;
    };
    // The images are all written to one folder before the loop reads any of them, so the two CCI
    // rows need different stems.
    const std::vector<Case> cases = {
        {"split plain", test::writePieces(dir_.path(), "disc", "iso", {disc.left(half), disc.mid(half)})},
        {"CCI", test::writePieces(dir_.path(), "disc", "cci", test::makeCci(disc))},
        {"split CCI", test::writePieces(dir_.path(), "discs", "cci", test::makeCci(disc, 200 * 1024))},
        {"CSO", test::writePieces(dir_.path(), "disc", "cso", test::makeCso(disc))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LoadReport r = loadImage(c.first, MessageTable::builtIn());
        ASSERT_TRUE(r.image);
        EXPECT_EQ(r.image->partitionStart, start);
        EXPECT_EQ(r.image->length, static_cast<std::uint64_t>(game.size()));
        EXPECT_EQ(listing(c.first), want);
    }
}

TEST_F(ImageSources, BothLz4KindsAndStoredBlocksOccur)
{
    // The fixture must give the readers both kinds of blob to read, or the table above
    // proves less than it seems.
    const QByteArray plain = fixture();
    for (const Pieces& pieces : {test::makeCci(plain), test::makeCso(plain)}) {
        const QByteArray& p = pieces[0];
        const bool cci = p.startsWith("CCIM");
        // A last sector that is only partly filled still has a block, hence the rounding up: 5000
        // bytes would make (5000 + 2047) / 2048 = 3 blocks.
        const std::uint64_t n = (static_cast<std::uint64_t>(plain.size()) + 2047) / 2048;
        // A CCI header holds the index position as a 64-bit number at byte 16. In a CSO the index
        // follows the 24-byte header directly.
        const std::uint64_t indexAt = cci ? test::getLe64(p, 16) : 24;
        int lz4 = 0, stored = 0;
        // The top bit of an index word marks an LZ4 block, and a clear bit a stored one. The loop
        // stops before word n, which gives the end of the last block and describes no block
        // itself.
        for (std::uint64_t k = 0; k < n; ++k)
            (test::getLe32(p, indexAt + 4 * k) & 0x80000000u ? lz4 : stored)++;
        EXPECT_GT(lz4, 0) << (cci ? "CCI" : "CSO");
        EXPECT_GT(stored, 0) << (cci ? "CCI" : "CSO");
    }
}

// The load's size test is of the volume as read, not of the file on disk.
TEST_F(ImageSources, TheSizeTestAppliesToTheUncompressedVolume)
{
    const QByteArray plain = test::readAll(test::fixturePath(QStringLiteral("deep.iso")));
    const QString small = test::writePieces(dir_.path(), "small", "cci", test::makeCci(plain));
    // Makes sure the file on disk is under the limit, so that the size test can pass only by
    // looking at the volume inside.
    ASSERT_LT(QFileInfo(small).size(), 67528);
    const LoadReport r = loadImage(small, MessageTable::builtIn());
    EXPECT_TRUE(r.sizeOk);
    EXPECT_TRUE(r.headerOk);
    EXPECT_EQ(r.fileSize, static_cast<std::uint64_t>(plain.size()));
    EXPECT_EQ(loadTexts(r, MessageTable::builtIn()).fileLabel,
              QStringLiteral("small.cci, %1 Kb").arg(plain.size() / 1024));

    // Stored blobs make a file larger than the limit of a volume that is not.
    QByteArray noise(60000, '\0');
    std::uint32_t x = 7;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    const QString tiny = test::writePieces(dir_.path(), "tiny", "cso", test::makeCso(noise));
    ASSERT_GT(QFileInfo(tiny).size(), 60000);
    const LoadReport t = loadImage(tiny, MessageTable::builtIn());
    EXPECT_FALSE(t.sizeOk);
    // The size is exact and not rounded up to whole blocks, which would give 30 * 2048 = 61440.
    EXPECT_EQ(t.fileSize, 60000u);
    EXPECT_EQ(loadTexts(t, MessageTable::builtIn()).status, MessageTable::builtIn().MessageText("Str23"));
}

// A block is accepted only when it unpacks to exactly 2048 bytes. Both decoders are called
// directly here, without an image around them, and must return false for the bad rows.
TEST(BlockDecoders, RefuseBlocksOfOtherLengths)
{
    unsigned char out[2048];
    const QByteArray sector(2048, 'q');
    struct Case {
        const char* what;
        QByteArray blob;
        bool cci;
        bool ok;
    };
    // A CCI blob is one byte with the padding count, then the LZ4 data, then that many zero bytes.
    auto cciBlob = [](const QByteArray& data, int pad) {
        return QByteArray(1, static_cast<char>(pad)) + test::lz4Block(data) + QByteArray(pad, '\0');
    };
    // The padding row claims 0x7f, 127 bytes, with none present. In the CCI garbage row the first
    // byte, 0xee, claims 238 bytes of padding in a blob of 40. The good CSO row has three bytes
    // after its payload, which must be ignored.
    const std::vector<Case> cases = {
        {"CCI sector", cciBlob(sector, 2), true, true},
        {"CCI short", cciBlob(QByteArray(1000, 'q'), 0), true, false},
        {"CCI long", cciBlob(QByteArray(2049, 'q'), 1), true, false},
        {"CCI padding past the blob", QByteArray(1, '\x7f') + test::lz4Block(sector), true, false},
        {"CCI garbage", QByteArray(40, '\xee'), true, false},
        {"CSO sector", test::csoPayload(sector) + QByteArray(3, '\0'), false, true},
        {"CSO short", test::csoPayload(QByteArray(1000, 'q')), false, false},
        {"CSO long", test::csoPayload(QByteArray(2100, 'q')), false, false},
        {"CSO size word past the blob", test::csoPayload(sector).left(8), false, false},
        {"CSO garbage", QByteArray(40, '\xee'), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so that a decoder which reports success without writing can't pass
        // on the sector left by an earlier row.
        std::memset(out, 0, sizeof out);
        const auto* b = reinterpret_cast<const unsigned char*>(c.blob.constData());
        const bool ok = c.cci ? decodeCciBlob(b, static_cast<std::size_t>(c.blob.size()), out)
                              : decodeCsoBlock(b, static_cast<std::size_t>(c.blob.size()), out);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out), 2048), sector);
        }
    }
}

// The index word of sector k in the first piece.
std::uint64_t indexAt(const QByteArray& p, std::uint64_t k)
{
    // Index words are 4 bytes, so in a CSO the word of sector 41 is at 24 + 4 * 41 = 188.
    return (p.startsWith("CCIM") ? test::getLe64(p, 16) : 24) + 4 * k;
}
// Gives the byte where block k starts: the low 31 bits of its index word, shifted by the alignment
// kept at byte 29 of a CCI header or byte 21 of a CSO one. With alignment 2, the word 0x80000200
// gives 0x200 << 2 = 2048. The value is widened before the shift, so positions over 4 GiB don't
// overflow. blobAt(k + 1) - blobAt(k) is the block's length with its padding.
std::uint64_t blobAt(const QByteArray& p, std::uint64_t k)
{
    const unsigned align = p.startsWith("CCIM") ? static_cast<unsigned char>(p[29]) : static_cast<unsigned char>(p[21]);
    return static_cast<std::uint64_t>(test::getLe32(p, indexAt(p, k)) & 0x7FFFFFFF) << align;
}
// The search has no upper end, so the caller must know that an LZ4 block exists at or after the
// given sector. Otherwise the loop would read past the index.
std::uint64_t firstLz4(const QByteArray& p, std::uint64_t from)
{
    for (std::uint64_t k = from;; ++k)
        if (test::getLe32(p, indexAt(p, k)) & 0x80000000u)
            return k;
}

// Damage an image may carry: every case is refused with the image and the sector named,
// exit 1, and nothing else said.
TEST_F(ImageSources, DamagedImagesAreRefusedNamingTheSector)
{
    const QByteArray plain = fixture();
    // The plain image is loaded once to learn where its root table lies. Blocks map one to one to
    // sectors, so the same number picks the root's block in the compressed images.
    const LoadReport plainLoad = [&] {
        test::writeAll(path("plain.iso"), plain);
        return loadImage(path("plain.iso"), MessageTable::builtIn());
    }();
    ASSERT_TRUE(plainLoad.image);
    const std::uint64_t root = plainLoad.image->rootSector;
    struct Case {
        const char* what;
        QString ext;
        // The image is built when the row runs, from a fresh copy, so damage done for one row
        // can't reach another.
        std::function<Pieces()> make;
        QByteArray expect; // after "zivu ls: "
    };
    auto cci = [&] { return test::makeCci(plain); };
    auto cso = [&] { return test::makeCso(plain); };
    // The LZ4 blob of the root table replaced by one of 1000 bytes, in the room it had.
    auto shortRoot = [&](Pieces p) {
        QByteArray& b = p[0];
        const bool isCci = b.startsWith("CCIM");
        // The length comes from the next index word and so includes padding. The replacement must
        // fill exactly this room, or the blocks after it would no longer be where the index says.
        const std::uint64_t at = blobAt(b, root), len = blobAt(b, root + 1) - at;
        const QByteArray data = isCci ? test::lz4Block(QByteArray(1000, 'r')) : test::csoPayload(QByteArray(1000, 'r'));
        // The two checks state what the swap needs: the root's block is an LZ4 one, and the new
        // data with its count byte is smaller than the old blob.
        EXPECT_TRUE(test::getLe32(b, indexAt(b, root)) & 0x80000000u);
        EXPECT_LT(static_cast<std::uint64_t>(data.size()) + 1, len);
        // For a CCI the count byte takes up the difference. With len 100 and 20 bytes of data it
        // is 79, and 1 + 20 + 79 makes 100 again. Being one byte, it can't express more than 255.
        QByteArray blob = isCci ? QByteArray(1, static_cast<char>(len - 1 - data.size())) + data : data;
        blob.append(QByteArray(static_cast<qsizetype>(len) - blob.size(), '\0'));
        b.replace(static_cast<qsizetype>(at), static_cast<qsizetype>(len), blob);
        return p;
    };
    const QByteArray rootText = QByteArray::number(static_cast<qulonglong>(root));
    // Each text is a part of the message, searched for with contains(). Where the sector is known
    // beforehand it is included. Otherwise the row expects just the reason.
    const std::vector<Case> cases = {
        {"truncated CCI", "cci",
         [&] {
             Pieces p = cci();
             // The index is at the end of a CCI and is longer than 200 bytes here, so the cut goes
             // through it and the image is refused at sector 0 already.
             p[0].chop(200);
             return p;
         },
         "sector 0: the file ends before its data (a truncated piece)"},
        {"truncated CSO", "cso",
         [&] {
             Pieces p = cso();
             // A CSO has its index in front, so half the file still contains all of it. Its later
             // words then point beyond the new end.
             p[0].truncate(p[0].size() / 2);
             return p;
         },
         "its index points outside the file"},
        {"CCI index backwards", "cci",
         [&] {
             Pieces p = cci();
             // A block ends where the next one starts. Setting word 41 below word 40 makes the
             // block of sector 40 end before it begins, which is why the message names 40.
             setLe32(p[0], indexAt(p[0], 41), test::getLe32(p[0], indexAt(p[0], 40)) - 1);
             return p;
         },
         "sector 40: its index points backwards"},
        {"CSO index backwards", "cso",
         [&] {
             Pieces p = cso();
             setLe32(p[0], indexAt(p[0], 41), test::getLe32(p[0], indexAt(p[0], 40)) - 1);
             return p;
         },
         "sector 40: its index points backwards"},
        {"CCI index outside the file", "cci",
         [&] {
             Pieces p = cci();
             // Shifted by 2, 0x7FFFFFF0 becomes 8589934528, far past the end of the file. Word 50
             // is also the end of sector 49's block, and that sector is read first, so 49 is
             // named. The top bit is kept, leaving the kind of block 50 unchanged.
             setLe32(p[0], indexAt(p[0], 50), 0x7FFFFFF0u | (test::getLe32(p[0], indexAt(p[0], 50)) & 0x80000000u));
             return p;
         },
         "sector 49: its index points outside the file"},
        {"CSO index outside the file", "cso",
         [&] {
             Pieces p = cso();
             setLe32(p[0], indexAt(p[0], 50), 0x7FFFFFF0u);
             return p;
         },
         "sector 49: its index points outside the file"},
        {"CCI blob longer than 2048", "cci",
         [&] {
             Pieces p = cci();
             // The new distance of 3000 is a multiple of 4, so nothing is lost in the shift. The
             // block keeps its LZ4 mark and is over the limit of 2048 by its length alone.
             const std::uint64_t k = firstLz4(p[0], 60);
             // The block after it starts 3000 bytes on; the rest of the index stays.
             setLe32(p[0], indexAt(p[0], k + 1),
                     static_cast<std::uint32_t>((blobAt(p[0], k) + 3000) >> 2) | 0x80000000u);
             return p;
         },
         "its block is longer than 2048 bytes"},
        {"CCI stored blob shorter than 2048", "cci",
         [&] {
             Pieces p = cci();
             const std::uint64_t k = firstLz4(p[0], 60);
             // Clearing the top bit makes an LZ4 block pass for a stored one. A stored block must
             // hold the 2048 bytes itself, and this one is shorter.
             setLe32(p[0], indexAt(p[0], k), test::getLe32(p[0], indexAt(p[0], k)) & 0x7FFFFFFF);
             return p;
         },
         "its block does not decompress to 2048 bytes"},
        {"CCI blob of 1000 bytes", "cci", [&] { return shortRoot(cci()); },
         "sector " + rootText + ": its block does not decompress to 2048 bytes"},
        {"CSO blob of 1000 bytes", "cso", [&] { return shortRoot(cso()); },
         "sector " + rootText + ": its block does not decompress to 2048 bytes"},
        // The end word may miss the last block's end by less than the alignment, not more.
        {"CSO end word 8 bytes before the last block's end", "cso",
         [&] {
             Pieces p = cso();
             // The word at index "blocks" is the one after the last block's and marks where that
             // block ends. Two less in units of 4 bytes is the 8 bytes of the row's name.
             const std::uint64_t blocks = test::getLe64(p[0], 8) / 2048;
             setLe32(p[0], indexAt(p[0], blocks), test::getLe32(p[0], indexAt(p[0], blocks)) - 2);
             return p;
         },
         "its block does not decompress to 2048 bytes"},
        {"CCI version 2", "cci",
         [&] {
             Pieces p = cci();
             // The rows on CCI headers change one field each: header size at byte 4, block size at
             // 24 and version at 28. The volume's size is at 8 and the index position at 16.
             p[0][28] = 2;
             return p;
         },
         "version 2"},
        {"CCI block size 4096", "cci",
         [&] {
             Pieces p = cci();
             setLe32(p[0], 24, 4096);
             return p;
         },
         "block size 4096"},
        {"CCI header size 40", "cci",
         [&] {
             Pieces p = cci();
             setLe32(p[0], 4, 40);
             return p;
         },
         "header size 40"},
        {"CSO version 1", "cso",
         [&] {
             Pieces p = cso();
             // In a CSO header the block size is at byte 16 and the version at 20. The header size
             // at 4 and the volume's size at 8 are where a CCI has them.
             p[0][20] = 1;
             return p;
         },
         "version 1"},
        {"CSO block size 4096", "cso",
         [&] {
             Pieces p = cso();
             setLe32(p[0], 16, 4096);
             return p;
         },
         "block size 4096"},
        {"CSO claiming 2^64 - 17 bytes", "cso",
         [&] {
             Pieces p = cso();
             // The eight bytes are 2^64 - 17 in little-endian order. Rounding that up to sectors
             // with + 2047 would wrap round to 2030 and give 0 sectors, so a reader has to compute
             // the count without that sum.
             p[0].replace(8, 8, QByteArray("\xef\xff\xff\xff\xff\xff\xff\xff", 8));
             return p;
         },
         "sector 0: the file ends before its data"},
        {"CCI claiming 2^64 - 17 bytes", "cci",
         [&] {
             Pieces p = cci();
             p[0].replace(8, 8, QByteArray("\xef\xff\xff\xff\xff\xff\xff\xff", 8));
             return p;
         },
         "sector 0: the file ends before its data"},
        {"CSO header size 32", "cso",
         [&] {
             Pieces p = cso();
             setLe32(p[0], 4, 32);
             return p;
         },
         "header size 32"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new stem for each row keeps the sets apart in the shared folder and lets the check on
        // the message prove that it names this very image.
        const QString stem = QStringLiteral("bad%1").arg(n++);
        const QString first = test::writePieces(dir_.path(), stem, c.ext, c.make());
        const Result r = zivu({QStringLiteral("ls"), first});
        EXPECT_EQ(r.exitCode, 1);
        // Nothing may be listed before the refusal, and the single newline checked below means
        // that the message is one line with no further errors after it.
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.startsWith("zivu ls: ")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(stem.toUtf8() + '.' + c.ext.toUtf8())) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.expect)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    }
}

TEST_F(ImageSources, AMissingPieceIsNamed)
{
    const QByteArray plain = fixture();
    for (const QString& ext : {QStringLiteral("cci"), QStringLiteral("cso")}) {
        SCOPED_TRACE(ext.toStdString());
        const Pieces pieces = ext == "cci" ? test::makeCci(plain, 300 * 1024) : test::makeCso(plain, 300 * 1024);
        ASSERT_GE(pieces.size(), 2u);
        const QString first = test::writePieces(dir_.path(), "set", ext, pieces);
        // The first piece stays and is the one opened. The message must name it as the set's file
        // and give the number of the piece that is gone.
        ASSERT_TRUE(QFile::remove(dir_.filePath("set.2." + ext)));
        const Result r = zivu({QStringLiteral("info"), first});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains("set.1." + ext.toUtf8() + ": piece 2 of the set is missing")) << r.err.toStdString();
    }
}

// A plain set whose pieces do not fit together would shift every byte after the odd one:
// it is refused at the open, naming the piece and both sizes, by every command.
TEST_F(ImageSources, APlainSetOfMisSizedPiecesIsRefused)
{
    const QByteArray plain = fixture();
    const qsizetype piece = 100 * 2048;
    // More than four full pieces means at least five files, so pieces 2 and 3 are certain to be
    // middle ones and not the last, whose size is free.
    ASSERT_GT(plain.size(), 4 * piece);
    struct Case {
        const char* what;
        int piece;         // 1-based; the last one may have any size
        qsizetype change;  // bytes added (or cut, when negative)
        QByteArray expect; // after the set's folder
    };
    const QByteArray first = "s.1.iso is " + QByteArray::number(static_cast<qlonglong>(piece));
    // Leaves %1 in place of the piece number, which the loop fills in. The first row ends up as
    // "s.2.iso is 204799 bytes".
    const auto sized = [](qsizetype n) {
        return "s.%1.iso is " + QByteArray::number(static_cast<qlonglong>(n)) + " bytes";
    };
    const std::vector<Case> cases = {
        {"a middle piece a byte short", 2, -1, sized(piece - 1)},
        {"a middle piece 4 bytes long", 3, 4, sized(piece + 4)},
        {"a middle piece a sector short", 2, -2048, sized(piece - 2048)},
        {"a middle piece a sector long", 3, 2048, sized(piece + 2048)},
        {"the first piece not whole sectors", 1, 1,
         sized(piece + 1) + ": the first piece of a set holds whole sectors"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir dir(path(QStringLiteral("set%1").arg(n++)));
        ASSERT_TRUE(dir.mkpath("."));
        std::vector<QByteArray> pieces;
        for (qsizetype at = 0; at < plain.size(); at += piece)
            pieces.push_back(plain.mid(at, piece));
        ASSERT_GE(pieces.size(), 4u);
        QByteArray expect = c.expect;
        // Cutting and lengthening need separate calls, as a QByteArray can't be built with a
        // negative length.
        if (c.change < 0) {
            pieces[static_cast<std::size_t>(c.piece - 1)].chop(-c.change);
        } else {
            pieces[static_cast<std::size_t>(c.piece - 1)].append(QByteArray(c.change, '\0'));
        }
        expect.replace("s.%1", "s." + QByteArray::number(c.piece));
        for (std::size_t i = 0; i < pieces.size(); ++i)
            test::writeAll(dir.filePath(QStringLiteral("s.%1.iso").arg(i + 1)), pieces[i]);
        for (const char* command : {"ls", "sum", "info"}) {
            SCOPED_TRACE(command);
            const Result r = zivu({QString::fromLatin1(command), dir.filePath("s.1.iso")});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
            EXPECT_TRUE(r.err.contains(expect)) << r.err.toStdString() << " wanted: " << expect.toStdString();
            // A middle piece is wrong in relation to the first, so both sizes must appear. A first
            // piece that is not whole sectors is wrong by itself and has nothing to be compared
            // with.
            if (c.piece != 1) {
                EXPECT_TRUE(r.err.contains(first)) << "both sizes named: " << r.err.toStdString();
            }
        }
        // Extraction is started from the second piece to show that the whole set is checked from
        // there too, before any file is written.
        const Result x = zivu({"extract", dir.filePath("s.2.iso"), "-C", dir.filePath("x"), "--quiet"});
        EXPECT_EQ(x.exitCode, 1);
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("x/noise.bin")));
    }
}

// Any piece opens the whole set, of every kind, as the first does; a piece missing between
// others is named; a name.2.iso with no name.1.iso beside it is an image of its own.
TEST_F(ImageSources, AnyPieceOpensTheSet)
{
    const QByteArray plain = fixture();
    const QString tree = sourceTree();
    struct Case {
        const char* ext;
        QStringList extra;
    };
    const Case cases[] = {{"iso", {"--split", "200K"}}, {"cci", {"--split", "200K"}}, {"cso", {"--split", "200K"}}};
    test::writeAll(path("src.iso"), plain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const QString ext = QString::fromLatin1(c.ext);
        // The results are compared with src.iso byte for byte, so the conversion has to keep the
        // volume's full length. That is what --no-trim is for.
        const Result w = zivu(QStringList{"convert", "--no-trim", path("src.iso"), path("g." + ext)} + c.extra);
        ASSERT_EQ(w.exitCode, 0) << w.err.toStdString();
        ASSERT_TRUE(QFile::exists(path("g.3." + ext)));
        for (const QString& piece : {path("g.2." + ext), path("g.3." + ext)}) {
            const auto f = ImageFile::open(piece);
            EXPECT_EQ(f->size(), static_cast<std::uint64_t>(plain.size()));
            EXPECT_TRUE(readInSteps(*f) == plain);
            EXPECT_EQ(listing(piece), listing(path("src.iso")));
        }
        if (ext == "iso") {
            // With pieces 3 and 4 present and 2 moved away, the gap lies between existing pieces.
            // Opening piece 3 must then report the missing one instead of starting a set in the
            // middle.
            ASSERT_TRUE(QFile::exists(path("g.4.iso")));
            ASSERT_TRUE(QFile::rename(path("g.2.iso"), path("hidden")));
            const Result r = zivu({"ls", path("g.3.iso")});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.err.contains("g.1.iso: piece 2 of the set is missing")) << r.err.toStdString();
            ASSERT_TRUE(QFile::rename(path("hidden"), path("g.2.iso")));
        }
    }
    test::writeAll(path("Halo.2.iso"), plain);
    const auto alone = ImageFile::open(path("Halo.2.iso"));
    EXPECT_EQ(alone->kind(), ImageKind::Plain);
    // The number is dropped for g.2.cci, which has a first piece beside it, and kept for
    // Halo.2.iso, which has none. No Deep file exists in this folder, so a ".1" goes by the name
    // alone.
    EXPECT_EQ(imageBaseName(path("Halo.2.iso")), QStringLiteral("Halo.2"));
    EXPECT_EQ(imageBaseName(path("g.2.cci")), QStringLiteral("g"));
    EXPECT_EQ(imageBaseName(path("Deep.1.iso")), QStringLiteral("Deep"));
    EXPECT_EQ(imageBaseName(path("Deep.iso")), QStringLiteral("Deep"));
    // The folder an extraction makes by default is the game's, not the piece's.
    const Result x = test::runProgram(test::binaryPath("zivu"), {"extract", "g.2.cso", "--quiet"}, dir_.path());
    ASSERT_EQ(x.exitCode, 0) << x.err.toStdString();
    EXPECT_EQ(test::diffTrees(test::readTree(tree), test::readTree(path("g"))), "");
}

// A CCI piece whose header claims less than the piece holds, or whose index does not end
// at its index offset, would give wrong files: refused at the open, for any piece of a set.
TEST_F(ImageSources, ACciHeaderMustAgreeWithItsIndex)
{
    const QByteArray plain = fixture();
    const Pieces set = test::makeCci(plain, 300 * 1024);
    ASSERT_GE(set.size(), 2u);
    struct Case {
        const char* what;
        std::size_t piece;
        std::function<void(QByteArray&)> change;
        QByteArray expect;
    };
    // Lowers the size at byte 8 by one sector and writes it back in little-endian order. If a
    // piece of 10 sectors claims 9, word 9 is taken for the end word, but it holds the start of
    // the tenth block.
    const auto underClaim = [](QByteArray& p) {
        const std::uint64_t bytes = test::getLe64(p, 8) - 2048;
        for (int i = 0; i < 8; ++i)
            p[8 + i] = static_cast<char>(bytes >> (8 * i));
    };
    // Lowers the word after the last sector's by one unit of the alignment. The last block then
    // seems to end just before the index begins, and the two places must agree exactly.
    const auto endWord = [](QByteArray& p) {
        const std::uint64_t indexAt = test::getLe64(p, 16), sectors = test::getLe64(p, 8) / 2048;
        setLe32(p, indexAt + 4 * sectors, test::getLe32(p, indexAt + 4 * sectors) - 1);
    };
    const std::vector<Case> cases = {
        // Read by its header, the index ends a word early: at a blob, not at its own start.
        {"the first piece claims a sector less", 0, underClaim, "not at its index offset"},
        {"the second piece claims a sector less", 1, underClaim, "not at its index offset"},
        {"the first piece's end word before its index offset", 0, endWord, "not at its index offset"},
        {"the last piece's end word before its index offset", set.size() - 1, endWord, "not at its index offset"},
        {"bytes after the index", 1, [](QByteArray& p) { p.append(QByteArray(8, '\0')); },
         "its index and its length hold"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pieces p = set;
        c.change(p[c.piece]);
        const QString first = test::writePieces(dir_.path(), QStringLiteral("h%1").arg(n++), "cci", p);
        for (const char* command : {"ls", "sum"}) {
            const Result r = zivu({QString::fromLatin1(command), first});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(r.out.isEmpty());
            EXPECT_TRUE(r.err.contains(c.expect)) << r.err.toStdString();
            // Pieces count from 0 in the table and from 1 in file names. The first piece is the
            // one opened, so the message has to name the damaged piece and not the file given on
            // the command line.
            EXPECT_TRUE(r.err.contains(QStringLiteral(".%1.cci").arg(c.piece + 1).toUtf8())) << r.err.toStdString();
        }
    }
}

// Damage in a file's data ends an extraction with the sector named, and no file of a
// broken copy stays under its name.
TEST_F(ImageSources, DamagedDataEndsAnExtraction)
{
    const QByteArray plain = fixture();
    test::writeAll(path("plain.iso"), plain);
    const LoadReport load = loadImage(path("plain.iso"), MessageTable::builtIn());
    ASSERT_TRUE(load.image);
    // The text, which packs into LZ4 blobs.
    struct Biggest : WalkVisitor {
        // Despite the struct's name the entry is chosen by its path. Its start sector and size
        // show which blocks of the CCI hold the text.
        WalkEntry best;
        void onFile(const WalkEntry& e) override
        {
            if (e.path == "docs/text.txt")
                best = e;
        }
    } big;
    walkTree(*load.image, big, MessageTable::builtIn());
    ASSERT_GT(big.best.entry.fileSize, 2048u);
    Pieces p = test::makeCci(plain);
    // The plain image has its partition at 0 and the CCI is a single piece, so a sector of the
    // file is also the number of its block in p[0].
    const std::uint64_t k = firstLz4(p[0], big.best.entry.startSector);
    // Confirms that the block found belongs to the text. Damage in some other file would still
    // stop the extraction, but the last check would then look at the wrong name.
    ASSERT_LT(k, big.best.entry.startSector + (big.best.entry.fileSize + 2047) / 2048);
    const std::uint64_t at = blobAt(p[0], k);
    p[0][static_cast<qsizetype>(at)] = static_cast<char>(blobAt(p[0], k + 1) - at - 2); // one byte of LZ4 left
    const QString img = test::writePieces(dir_.path(), "data", "cci", p);
    const QString out = path("out");
    ASSERT_TRUE(QDir().mkpath(out));
    const Result r = zivu({QStringLiteral("extract"), img, QStringLiteral("-C"), out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("data.cci is damaged at sector " + QByteArray::number(static_cast<qulonglong>(k)) +
                               ": its block does not decompress to 2048 bytes"))
        << r.err.toStdString();
    // The data before the damaged sector may have been written already, yet the file must not be
    // left under its final name, where it would look complete.
    EXPECT_FALSE(QFile::exists(out + '/' + QString::fromStdString(big.best.path)));
}

TEST_F(ImageSources, ExtractingACompressedImageGivesThePlainTree)
{
    const QByteArray plain = fixture();
    test::writeAll(path("plain.iso"), plain);
    const QString cci = test::writePieces(dir_.path(), "game", "cci", test::makeCci(plain, 400 * 1024));
    const QString cso = test::writePieces(dir_.path(), "game", "cso", test::makeCso(plain));
    const test::Tree want = test::readTree(sourceTree());
    for (const QString& img : {path("plain.iso"), cci, cso}) {
        SCOPED_TRACE(img.toStdString());
        // A folder for each image, named after its file, keeps one extraction from hiding files
        // that another failed to write.
        const QString out = path("out-" + QFileInfo(img).fileName());
        ASSERT_TRUE(QDir().mkpath(out));
        const Result r = zivu({QStringLiteral("extract"), img, QStringLiteral("-C"), out});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // diffTrees() returns an empty string for equal trees, so on a failure the log shows the
        // differences themselves.
        EXPECT_EQ(test::diffTrees(want, test::readTree(out)), "");
    }
}

} // namespace
} // namespace zivu
