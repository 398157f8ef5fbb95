// SPDX-License-Identifier: MIT
// The writer's filled form: an image laid out from names and sizes, its bytes handed over
// from elsewhere. What packs from a folder packs the same from a fill; a fill that gives
// the wrong count, a refusal of the layout or a name taken meanwhile leaves no file.
#include "image/content_checksum.h"
#include "image/image_fill.h"
#include "image/image_writer.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "text/engine_error.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>

namespace zivu {
namespace {

// Each test gets its own temporary directory with a source tree under tree/. itemsOf() turns that
// tree into names and sizes and, on the way, stores each file's bytes in bytes_; the callback from
// fill() looks them up there by sourcePath. So itemsOf() has to run before the callback is called,
// though not before it is made.
class ImageFill : public ::testing::Test {
protected:
    ImageFill()
    {
        // The fixed seed gives the same bytes on every run. The files share one generator, so
        // reordering the puts changes their contents.
        std::mt19937 gen(3);
        const auto put = [&](const QString& path, int size) {
            test::writeAll(dir_.filePath("tree/" + path), test::randomBytes(size, gen));
        };
        // The sizes cover the sector edges: 5000 is two sectors of 2048 and 904 bytes over, b.bin
        // fills exactly three, empty.dat has none, and 70001 ends 369 bytes into its 35th.
        put("default.xbe", 5000);
        put("b.bin", 3 * 2048);
        put("empty.dat", 0);
        put("media/a.bin", 70001);
        put("media/deep/x", 10);
        QDir().mkpath(dir_.filePath("tree/hollow"));
    }
    QString at(const QString& name) const { return dir_.filePath(name); }

    // The tree as names and sizes only, each file's bytes kept aside by its path.
    PackItem itemsOf(const QString& folder, const std::string& path = {})
    {
        PackItem dir;
        dir.isDir = true;
        dir.sourcePath = path;
        for (const QFileInfo& e : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            PackItem item;
            item.name = e.fileName().toStdString();
            item.sourcePath = path + '/' + item.name;
            if (e.isDir()) {
                // The recursive result replaces the whole item. It brings its sourcePath along but
                // leaves the name empty, so the name is set again afterwards.
                item = itemsOf(e.filePath(), item.sourcePath);
                item.name = e.fileName().toStdString();
            } else {
                item.size = std::uint64_t(e.size());
                bytes_[item.sourcePath] = test::readAll(e.filePath());
            }
            dir.children.push_back(std::move(item));
        }
        return dir;
    }
    // Hands over each file's bytes in pieces of `piece`, as a transfer does.
    FileFill fill(int piece = 1000)
    {
        // The callback keeps a pointer to the fixture and must not outlive it. A path that
        // itemsOf() never stored makes at() throw.
        return [this, piece](const PackItem& file, const FileBytes& put) {
            ++calls_;
            const QByteArray& b = bytes_.at(file.sourcePath);
            // With pieces of 1000, b.bin's 6144 bytes go out as six full pieces and one of 144. An
            // empty file puts nothing but still counts in calls_.
            for (qsizetype i = 0; i < b.size(); i += piece)
                put(b.constData() + i, std::size_t(std::min<qsizetype>(piece, b.size() - i)));
        };
    }
    QByteArray digestOf(const QString& image) const
    {
        const LoadReport r = loadImage(image, MessageTable::builtIn());
        // This check doesn't end the function, so an image that fails to load still needs the
        // empty result below.
        EXPECT_TRUE(r.image.has_value());
        return r.image ? contentChecksum(*r.image) : QByteArray();
    }
    QStringList outFiles() const
    {
        // Hidden and system entries are listed too, so a temporary file left in out/ would show
        // up.
        return QDir(at("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir_;
    std::map<std::string, QByteArray> bytes_;
    int calls_ = 0;
};

TEST_F(ImageFill, AFilledImageIsThePackOfTheSameTree)
{
    QDir().mkpath(at("out"));
    const PackStats packed = packImage(at("tree"), at("packed.iso"));
    const PackStats filled = writeFilledImage(itemsOf(at("tree")), at("out/filled.iso"), fill());
    EXPECT_EQ(filled.files, packed.files);
    EXPECT_EQ(filled.folders, packed.folders);
    EXPECT_EQ(filled.bytes, packed.bytes);
    EXPECT_EQ(calls_, int(packed.files));
    EXPECT_EQ(digestOf(at("out/filled.iso")), digestOf(at("packed.iso")));
    // The layout is the packer's own, byte for byte but for the volume's time stamp.
    QByteArray a = test::readAll(at("out/filled.iso")), b = test::readAll(at("packed.iso"));
    ASSERT_EQ(a.size(), b.size());
    // 65536 is 32 * 2048, so the eight bytes blanked in both images start 28 bytes into sector 32.
    // The replacement has the same length and shifts nothing.
    a.replace(65536 + 28, 8, QByteArray(8, 0));
    b.replace(65536 + 28, 8, QByteArray(8, 0));
    EXPECT_TRUE(a == b);

    // Never named, for a compressed image to come.
    const ScratchImage scratch = writeFilledScratchImage(itemsOf(at("tree")), at("out/s.iso"), "s.iso", fill(4096));
    EXPECT_EQ(scratch.stats.imageSize, packed.imageSize);
    // The scratch image is still held here, yet s.iso is not in the folder.
    EXPECT_EQ(outFiles(), QStringList{"filled.iso"});
}

TEST_F(ImageFill, AWrongCountOrARefusedLayoutLeavesNoFile)
{
    QDir().mkpath(at("out"));
    struct Case {
        const char* name;
        std::function<void(PackItem&)> change;
        std::optional<QString> key; // nullopt: the layout's refusal, before any file
    };
    const auto firstFile = [](PackItem& root) -> PackItem& {
        for (PackItem& c : root.children)
            if (c.sourcePath == "/b.bin")
                return c;
        throw std::logic_error("no b.bin");
    };
    const Case cases[] = {
        {"fewer bytes than its size", [&](PackItem& r) { firstFile(r).size += 1; }, QString("Str704")},
        {"more bytes than its size", [&](PackItem& r) { firstFile(r).size -= 1; }, QString("Str703")},
        {"4 GiB", [&](PackItem& r) { firstFile(r).size = 0x100000000ull; }, std::nullopt},
        {"a name with a backslash", [&](PackItem& r) { firstFile(r).name = "b\\in"; }, std::nullopt},
        {"two names equal but for case",
         [&](PackItem& r) {
             // The twin is a copy, because push_back may move the children and leave a reference
             // to one of them dangling.
             PackItem twin = firstFile(r);
             twin.name = "B.BIN";
             r.children.push_back(twin);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_ = 0;
        PackItem root = itemsOf(at("tree"));
        // Only the item's size or name changes, not bytes_: b.bin may claim 6145 or 6143 bytes
        // while the fill still hands over 6144.
        c.change(root);
        try {
            writeFilledImage(root, at("out/p.iso"), fill());
            ADD_FAILURE() << "written";
        } catch (const EngineError& e) {
            if (c.key) {
                EXPECT_EQ(e.key(), *c.key) << e.text().toStdString();
                EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
                EXPECT_GT(calls_, 0);
            } else {
                EXPECT_EQ(calls_, 0) << "refused before any file was fetched: " << e.text().toStdString();
            }
        }
        EXPECT_EQ(outFiles(), QStringList());
    }
}

TEST_F(ImageFill, AFileThatTookTheNameMeanwhileStaysAndTheWriteFails)
{
    QDir().mkpath(at("out"));
    const FileFill inner = fill();
    bool made = false;
    const FileFill racing = [&](const PackItem& file, const FileBytes& put) {
        if (!made) {
            // The name is taken during the first fill call, when the write is already under way.
            test::writeAll(at("out/p.iso"), "the user's own file");
            made = true;
        }
        // The right bytes still follow, so a wrong count cannot be what makes the write fail.
        inner(file, put);
    };
    EXPECT_THROW(writeFilledImage(itemsOf(at("tree")), at("out/p.iso"), racing), EngineError);
    EXPECT_EQ(test::readAll(at("out/p.iso")), "the user's own file");
    EXPECT_EQ(outFiles(), QStringList{"p.iso"});
}

} // namespace
} // namespace zivu
