// SPDX-License-Identifier: MIT
#include "image/image_file.h"
#include "image/xbe_title.h"
#include "tests/image/table_builder.h"
#include "tests/support/test_support.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace zivu {
namespace {

using test::makeXbe;
using test::readAll;
using test::writeAll;

const MessageTable& texts()
{
    return MessageTable::builtIn();
}

std::optional<std::uint64_t> fieldOffset(const QByteArray& xbe)
{
    return xbeTitleFieldOffset(reinterpret_cast<const unsigned char*>(xbe.constData()),
                               static_cast<std::size_t>(xbe.size()), static_cast<std::uint64_t>(xbe.size()));
}

TEST(XbeTitleField, FoundFromTheWholeCertificateAddress)
{
    struct Case {
        const char* what;
        std::uint32_t base, cert;
        std::size_t size;
        std::optional<std::uint64_t> offset;
    };
    const std::vector<Case> cases = {
        {"b = 120", 0x10000, 0x10000 + 256 + 120, 4096, 388},
        {"b = 0", 0x10000, 0x10000 + 256, 4096, 268},
        {"b = 255", 0x10000, 0x10000 + 256 + 255, 4096, 523},
        // Where one byte of the address would mislead: certificate at 0x1000.
        {"certificate far in", 0x10000, 0x11000, 8192, 0x100C},
        {"other base", 0x20000, 0x20000 + 0x178, 4096, 0x184},
        {"field ends at the file's end", 0x10000, 0x10000 + 4096 - 92, 4096, 4096 - 80},
        {"field one byte past the end", 0x10000, 0x10000 + 4096 - 91, 4096, std::nullopt},
        {"certificate below the base", 0x10000, 0xFFFF, 4096, std::nullopt},
        {"certificate far outside", 0, 0xFFFFFFFF, 4096, std::nullopt},
        {"file shorter than the header", 0x10000, 0x10000, 0x11B, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray xbe(static_cast<qsizetype>(c.size), '\0');
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            if (at + 4 <= c.size)
                for (int i = 0; i < 4; ++i)
                    xbe[static_cast<qsizetype>(at) + i] = static_cast<char>(v >> (8 * i));
        };
        put32(0x104, c.base);
        put32(0x118, c.cert);
        EXPECT_EQ(fieldOffset(xbe), c.offset);
    }
}

TEST(XbeTitleField, UnitsAreUtf16WithZeroUnitsDropped)
{
    struct Case {
        std::vector<char16_t> units;
        QString text;
    };
    const std::vector<Case> cases = {
        {{u'A', u'B', u'C'}, QStringLiteral("ABC")},
        {{u'A', 0, u'B'}, QStringLiteral("AB")},
        {{0, 0, u'Z'}, QStringLiteral("Z")},
        {{0x00E9, 0x4E2D}, QStringLiteral("\u00e9\u4e2d")},
        {{0xD83C, 0xDFAE}, QString::fromUtf8("\xF0\x9F\x8E\xAE")},
        {{}, QString()},
    };
    for (const Case& c : cases) {
        unsigned char field[80] = {};
        for (std::size_t i = 0; i < c.units.size(); ++i) {
            field[2 * i] = static_cast<unsigned char>(c.units[i] & 0xFF);
            field[2 * i + 1] = static_cast<unsigned char>(c.units[i] >> 8);
        }
        EXPECT_EQ(decodeTitleField(field), c.text);
    }
}

class XbeFileTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir_;
};

TEST_F(XbeFileTest, ReadFromInsideAnImage)
{
    // Two XBEs side by side at byte positions of a partition that does not start at 0.
    const std::uint64_t partition = 3 * 2048;
    QByteArray image(static_cast<qsizetype>(partition), '\x55');
    image += makeXbe(QStringLiteral("First Title"));
    image += makeXbe(0x10000, 0x10000 + 256 + 64, QStringLiteral("Second"), 2048);
    // One whose field would lie past its own end.
    image += makeXbe(0x10000, 0x10000 + 4000, QStringLiteral("Lost"), 2048);
    writeAll(path("img"), image);
    const auto file = ImageFile::open(path("img"), texts());
    EXPECT_EQ(ReadXbeTitle(*file, partition, 0, 4096), QStringLiteral("First Title"));
    EXPECT_EQ(ReadXbeTitle(*file, partition, 4096, 2048), QStringLiteral("Second"));
    EXPECT_EQ(ReadXbeTitle(*file, partition, 6144, 2048), QString());
    // The entry's size decides, not the bytes after it.
    EXPECT_EQ(ReadXbeTitle(*file, partition, 0, 300), QString());
    // An entry pointing past the end of the image.
    EXPECT_EQ(ReadXbeTitle(*file, partition, 1u << 20, 4096), QString());
}

TEST(XbeTitleEncode, UnitsZeroFilled)
{
    const QByteArray abc = encodeTitleField(QStringLiteral("ABC"));
    QByteArray want("A\0B\0C\0", 6);
    want.append(74, '\0');
    EXPECT_EQ(abc, want);

    const QByteArray latin = encodeTitleField(QStringLiteral("\u00e9"));
    EXPECT_EQ(latin.left(2), QByteArray("\xE9\0", 2));

    const QString game = QString::fromUtf8("\xF0\x9F\x8E\xAE");
    const QByteArray pair = encodeTitleField(game);
    EXPECT_EQ(pair.left(4), QByteArray("\x3C\xD8\xAE\xDF", 4));
    EXPECT_EQ(decodeTitleField(reinterpret_cast<const unsigned char*>(pair.constData())), game);

    EXPECT_EQ(encodeTitleField(QString(40, u'x')).size(), 80);
    EXPECT_THROW(encodeTitleField(QString(41, u'x')), EngineError);
    // Surrogate pairs count as two units: 20 fit, 21 do not.
    EXPECT_EQ(encodeTitleField(game.repeated(20)).size(), 80);
    EXPECT_THROW(encodeTitleField(game.repeated(20) + u'x'), EngineError);
}

TEST_F(XbeFileTest, WriteReplacesTheFieldAndNothingElse)
{
    const QString game = QString::fromUtf8("\xF0\x9F\x8E\xAE");
    struct Case {
        const char* what;
        QString old, text;
    };
    const std::vector<Case> cases = {
        {"three letters", QStringLiteral("Old"), QStringLiteral("ABC")},
        {"forty characters", QString(), QStringLiteral("0123456789012345678901234567890123456789")},
        {"shorter over longer", QStringLiteral("A Much Longer Old Title Of Many Letters"), QStringLiteral("Short")},
        {"outside the BMP", QStringLiteral("Old"), game + QStringLiteral(" Quest")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Bytes around the field are non-zero so any stray write shows.
        QByteArray xbe = makeXbe(c.old);
        const std::uint64_t at = *fieldOffset(xbe);
        for (qsizetype i = 0x120; i < xbe.size(); ++i)
            if (i < static_cast<qsizetype>(at) || i >= static_cast<qsizetype>(at + 80))
                xbe[i] = static_cast<char>(0xA5);
        writeAll(path("default.xbe"), xbe);

        WriteXbeTitle(path("default.xbe"), c.text, texts());

        const QByteArray got = readAll(path("default.xbe"));
        ASSERT_EQ(got.size(), xbe.size());
        EXPECT_EQ(got.left(static_cast<qsizetype>(at)), xbe.left(static_cast<qsizetype>(at)));
        EXPECT_EQ(got.mid(static_cast<qsizetype>(at + 80)), xbe.mid(static_cast<qsizetype>(at + 80)));
        EXPECT_EQ(got.mid(static_cast<qsizetype>(at), 80), encodeTitleField(c.text));
        EXPECT_EQ(decodeTitleField(reinterpret_cast<const unsigned char*>(got.constData()) + at), c.text);
    }
    // The three-letter case in bytes, spelled out.
    writeAll(path("abc.xbe"), makeXbe(QStringLiteral("Previous Title")));
    WriteXbeTitle(path("abc.xbe"), QStringLiteral("ABC"), texts());
    QByteArray want("A\0B\0C\0", 6);
    want.append(74, '\0');
    EXPECT_EQ(readAll(path("abc.xbe")).mid(388, 80), want);
}

TEST_F(XbeFileTest, RefusedWritesLeaveTheFileAsItWas)
{
    struct Case {
        const char* what;
        QByteArray xbe;
        QString text;
        QString message; // empty: only that it throws
        ErrorKind kind = ErrorKind::Damaged;
    };
    const std::vector<Case> cases = {
        {"field past the end", makeXbe(0x10000, 0x10000 + 4090, QStringLiteral("x"), 4096), QStringLiteral("New"),
         QString()},
        {"certificate below the base", makeXbe(0x10000, 0x100, QStringLiteral("x"), 4096), QStringLiteral("New"),
         QString()},
        {"too short for a header", QByteArray(200, 'z'), QStringLiteral("New"), QString()},
        {"41 units", makeXbe(QStringLiteral("Keep")), QString(41, u'y'), QString(), ErrorKind::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(path("t.xbe"), c.xbe);
        try {
            WriteXbeTitle(path("t.xbe"), c.text, texts());
            ADD_FAILURE() << "no error";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.text().toStdString();
        }
        EXPECT_EQ(readAll(path("t.xbe")), c.xbe);
    }
    try {
        writeAll(path("far.xbe"), makeXbe(0x10000, 0x10000 + 4090, QString(), 4096));
        WriteXbeTitle(path("far.xbe"), QStringLiteral("New"), texts());
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(), QStringLiteral("The title field of %1 does not lie within the file").arg(path("far.xbe")));
        EXPECT_EQ(e.key(), QStringLiteral("Str66"));
    }
    try {
        WriteXbeTitle(path("missing.xbe"), QStringLiteral("New"), texts());
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo) << e.text().toStdString();
        EXPECT_EQ(e.key(), QStringLiteral("Str67"));
    }
    EXPECT_FALSE(QFile::exists(path("missing.xbe")));
}

} // namespace
} // namespace zivu
