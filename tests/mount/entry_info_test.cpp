// SPDX-License-Identifier: MIT
#include "tests/image/table_builder.h"
#include "tests/support/test_support.h"
#include "text/message_table.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstring>

namespace zivu {
namespace {

using test::chainTable;
using test::dir;
using test::file;
using test::ImageBuilder;
using test::ProcessResult;

ProcessResult zivu(const QStringList& args)
{
    return test::runZivu(args, 60000);
}

// The entry object of `info IMAGE PATH --json`, its frame checked.
QJsonObject entryOf(const ProcessResult& r)
{
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QJsonParseError error;
    const QJsonObject doc = QJsonDocument::fromJson(r.out, &error).object();
    EXPECT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_EQ(doc.value("schema").toInt(), 2);
    EXPECT_EQ(doc.value("command").toString(), "info");
    EXPECT_EQ(doc.value("exit_code").toInt(), 0);
    const QJsonArray images = doc.value("images").toArray();
    EXPECT_EQ(images.size(), 1);
    return images.isEmpty() ? QJsonObject() : images[0].toObject().value("entry").toObject();
}

void put32(QByteArray& b, qsizetype at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class EntryInfoTest : public ::testing::Test {
protected:
    // A game partition behind a full-disc dump's video partition, so offsets show the start.
    static constexpr std::uint64_t kPartition = 34078720;

    void SetUp() override
    {
        xbe_ = test::makeXbe(QStringLiteral("Entry Game"));
        // The certificate at 0x178: title ID, region and version.
        put32(xbe_, 0x178 + 0x08, 0x4D530004);
        put32(xbe_, 0x178 + 0xA0, 0x80000005);
        put32(xbe_, 0x178 + 0xAC, 0x00010002);
        ImageBuilder b(kPartition + 200 * 2048, kPartition);
        b.descriptor(34, 2048)
            .table(34,
                   chainTable({file("DEFAULT.XBE", static_cast<std::uint32_t>(xbe_.size()), 40), dir("Media", 50, 4096),
                               file("odd.bin", 7, 60, 0x23 | 0x48), file("notxbe.xbe", 300, 61)}))
            .table(50, chainTable({file("Intro.WMV", 10, 70), file("b", 1, 71), dir("Sub", 72, 0)}, 4096))
            .put(40 * 2048, xbe_)
            .put(61 * 2048, QByteArray(300, 'n'));
        image_ = dir_.filePath(QStringLiteral("game.iso"));
        b.writeTo(image_);
    }

    QJsonObject info(const QString& path) const
    {
        return entryOf(zivu({QStringLiteral("info"), image_, path, QStringLiteral("--json")}));
    }

    QTemporaryDir dir_;
    QString image_;
    QByteArray xbe_;
};

TEST_F(EntryInfoTest, AFileTellsItsRecordAndPlace)
{
    struct Case {
        const char* asked;
        const char* stored;
        std::int64_t size, sector;
        int attributes;
        QStringList names;
    };
    const Case cases[] = {
        {"default.xbe", "DEFAULT.XBE", 4096, 40, 0x20, {"archive"}},
        {"/MEDIA/intro.wmv", "Media/Intro.WMV", 10, 70, 0x20, {"archive"}},
        {"odd.bin", "odd.bin", 7, 60, 0x6B, {"read-only", "hidden", "archive", "0x08", "0x40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const QJsonObject e = info(QString::fromLatin1(c.asked));
        EXPECT_EQ(e.value("path").toString(), QString::fromLatin1(c.stored));
        EXPECT_FALSE(e.value("folder").toBool());
        EXPECT_EQ(e.value("size").toInteger(), c.size);
        EXPECT_EQ(e.value("sector").toInteger(), c.sector);
        EXPECT_EQ(e.value("offset").toInteger(), static_cast<std::int64_t>(kPartition) + c.sector * 2048);
        EXPECT_EQ(e.value("attributes").toInt(), c.attributes);
        EXPECT_EQ(e.value("attribute_names").toVariant().toStringList(), c.names);
        EXPECT_FALSE(e.contains("table"));
    }
}

TEST_F(EntryInfoTest, AFolderTellsItsTable)
{
    struct Case {
        const char* asked;
        std::int64_t sector, size, entries;
    };
    for (const Case& c : {Case{"media", 50, 4096, 3}, Case{"Media/sub/", 72, 0, 0}}) {
        SCOPED_TRACE(c.asked);
        const QJsonObject e = info(QString::fromLatin1(c.asked));
        EXPECT_TRUE(e.value("folder").toBool());
        EXPECT_EQ(e.value("attribute_names").toVariant().toStringList(), QStringList{"folder"});
        const QJsonObject t = e.value("table").toObject();
        EXPECT_EQ(t.value("sector").toInteger(), c.sector);
        EXPECT_EQ(t.value("size").toInteger(), c.size);
        EXPECT_EQ(t.value("entries").toInteger(), c.entries);
    }
}

TEST_F(EntryInfoTest, AnXbeTellsItsCertificate)
{
    const QJsonObject x = info(QStringLiteral("DEFAULT.XBE")).value("xbe").toObject();
    EXPECT_TRUE(x.value("certificate").toBool());
    EXPECT_EQ(x.value("title").toString(), "Entry Game");
    EXPECT_EQ(x.value("title_id").toInteger(), 0x4D530004);
    EXPECT_EQ(x.value("title_id_text").toString(), "MS-004");
    EXPECT_EQ(x.value("region").toInteger(), 0x80000005);
    EXPECT_EQ(x.value("region_names").toVariant().toStringList(),
              (QStringList{"North America", "rest of world", "manufacturing"}));
    EXPECT_EQ(x.value("version").toInteger(), 0x00010002);
    // A name is not enough: a file that does not start like an XBE has no certificate.
    EXPECT_FALSE(info(QStringLiteral("notxbe.xbe")).contains("xbe"));

    const ProcessResult text = zivu({QStringLiteral("info"), image_, QStringLiteral("default.xbe")});
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    for (const char* line : {"Path              : DEFAULT.XBE\n", "Kind              : file\n",
                             "XBE title         : Entry Game\n", "Title ID          : 0x4D530004 (MS-004)\n",
                             "Region            : 0x80000005 (North America, rest of world, manufacturing)\n",
                             "Version           : 0x00010002 (65538)\n", "Byte offset       : 34160640\n"})
        EXPECT_TRUE(text.out.contains(line)) << line << text.out.toStdString();
}

TEST_F(EntryInfoTest, PathOrSecondImageAndErrors)
{
    // A path the image lacks, or one that goes through a file: one error, its key in JSON.
    for (const char* missing : {"nothing", "default.xbe/inside", "Media/Intro.WMV/x"}) {
        SCOPED_TRACE(missing);
        const ProcessResult r = zivu({QStringLiteral("info"), image_, QString::fromLatin1(missing), "--json"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.isEmpty());
        const QJsonObject err = QJsonDocument::fromJson(r.err).object();
        EXPECT_EQ(err.value("kind").toString(), "Str200") << r.err.toStdString();
        EXPECT_EQ(err.value("exit_code").toInt(), 1);
    }
    // --path names the entry outright, even where a file of that name lies on disk.
    const ProcessResult byOption = zivu(
        {QStringLiteral("info"), image_, QStringLiteral("--path"), image_, QStringLiteral("--json")});
    EXPECT_EQ(byOption.exitCode, 1);
    EXPECT_EQ(QJsonDocument::fromJson(byOption.err).object().value("kind").toString(), "Str200");
    EXPECT_EQ(entryOf(zivu({"info", image_, "--path", "odd.bin", "--json"})).value("size").toInt(), 7);
    EXPECT_EQ(zivu({"info", image_, image_, "--path", "odd.bin"}).exitCode, 2);

    // Two images that exist are two images, as before.
    const ProcessResult two = zivu({QStringLiteral("info"), image_, test::fixturePath(QStringLiteral("basic.iso"))});
    EXPECT_EQ(two.exitCode, 0) << two.err.toStdString();
    EXPECT_EQ(two.out.count("Number of files   : "), 2) << two.out.toStdString();
    const ProcessResult one = zivu({QStringLiteral("info"), test::fixturePath(QStringLiteral("basic.iso"))});
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_TRUE(one.out.contains("Number of files   : 15\n")) << one.out.toStdString();
}

TEST_F(EntryInfoTest, ADamagedTableIsAnErrorNotACrash)
{
    // The folder's table lies past the image's end; the same folder named in another case.
    ImageBuilder b(120 * 2048);
    b.descriptor(34, 2048).table(34, chainTable({dir("far", 900000), file("a", 1, 40)}));
    const QString image = dir_.filePath(QStringLiteral("damaged.iso"));
    b.writeTo(image);
    const ProcessResult r = zivu({QStringLiteral("info"), image, QStringLiteral("FAR/x"), QStringLiteral("--json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    const MessageTable& m = MessageTable::builtIn();
    EXPECT_EQ(QJsonDocument::fromJson(r.err).object().value("error").toString(),
              m.format(QStringLiteral("Str59"), {QStringLiteral("far"), m.MessageText(QStringLiteral("Str65"))}))
        << r.err.toStdString();
    const ProcessResult folder = zivu({QStringLiteral("info"), image, QStringLiteral("far")});
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_EQ(folder.err.count('\n'), 1) << folder.err.toStdString();
}

} // namespace
} // namespace zivu
