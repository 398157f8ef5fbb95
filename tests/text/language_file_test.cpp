// SPDX-License-Identifier: MIT
#include "text/language_file.h"

#include "text/engine_error.h"
#include "text/message_table.h"

#include "tests/text/language_file_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

namespace zivu {
namespace {

using test::LanguageFileTest;
using test::readBytes;
using test::show;
using test::writeBytes;

// ---- reading values ----

struct ValueCase {
    const char* raw; // text after "Key=" on its line
    const char* want;
};
void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << '[' << c.raw << ']';
}

class ValueParsing : public LanguageFileTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueParsing, ReadsValueAsTheFormatSays)
{
    const ValueCase& c = GetParam();
    put(QByteArray("[Form1]\r\nKey=") + c.raw + "\r\n");
    const QByteArray before = file();
    LanguageFile lf(path_);
    EXPECT_EQ(lf.read(QStringLiteral("Form1"), QStringLiteral("Key")), QString::fromLatin1(c.want))
        << "raw [" << c.raw << "]";
    EXPECT_EQ(file(), before); // reading never writes
}

INSTANTIATE_TEST_SUITE_P(Table, ValueParsing,
                         ::testing::Values(ValueCase{"a=b=c", "a=b=c"}, // only the first "=" separates
                                           ValueCase{"=lead", "=lead"}, ValueCase{" \t padded text \t ", "padded text"},
                                           ValueCase{"\"  quoted  \"", "  quoted  "}, // blanks inside quotes stay
                                           ValueCase{"  'single'  ", "single"},
                                           ValueCase{"\"mixed'", "\"mixed'"}, // the quotes must match
                                           ValueCase{"\"", "\""},             // one quote is no pair
                                           ValueCase{"\"a\"b\"", "a\"b"}, ValueCase{"'it''s'", "it''s"},
                                           ValueCase{"\"\"", ""}, ValueCase{"", ""}, ValueCase{"   ", ""}));

TEST_F(LanguageFileTest, KeyBlanksCommentsAndLinesWithoutEqualsAreHandled)
{
    put("; Key=from a comment\r\n"
        "Key=before any section\r\n"
        "[ Form1 ]\r\n"
        "  ;Key=indented comment\r\n"
        "not an entry\r\n"
        "  Key \t = value\r\n");
    LanguageFile lf(path_);
    EXPECT_EQ(lf.read(QStringLiteral("Form1"), QStringLiteral("Key")), QStringLiteral("value"));
    EXPECT_EQ(lf.read(QStringLiteral("Form1"), QStringLiteral("not an entry")), QString());
}

TEST_F(LanguageFileTest, LongValuesAreCutAfterQuotesGoAndFileKeepsThem)
{
    const QByteArray longX(3000, 'x');
    const QByteArray quoted = '"' + QByteArray(LanguageFile::kMaxValueLength, 'q') + '"';
    put("[Form1]\r\nLong=" + longX + "\r\nQuoted=" + quoted + "\r\n");
    const QByteArray before = file();
    LanguageFile lf(path_);
    EXPECT_EQ(lf.ReadOrAddEntry(QStringLiteral("Long"), QStringLiteral("current")),
              QString(LanguageFile::kMaxValueLength, u'x'));
    EXPECT_EQ(lf.ReadOrAddEntry(QStringLiteral("Quoted"), QStringLiteral("current")),
              QString(LanguageFile::kMaxValueLength, u'q'));
    EXPECT_EQ(file(), before);

    // The cut never splits a character outside the basic plane.
    put("[Form1]\r\nEmoji=" + QByteArray(LanguageFile::kMaxValueLength - 1, 'e') + "\xF0\x9F\x98\x80tail\r\n");
    EXPECT_EQ(LanguageFile(path_).read(QStringLiteral("Form1"), QStringLiteral("Emoji")),
              QString(LanguageFile::kMaxValueLength - 1, u'e'));
}

TEST_F(LanguageFileTest, SectionsAndKeysIgnoreCaseAndTheFirstCounts)
{
    put("[form1]\r\n"
        "STR4=first\r\n"
        "str4=second\r\n"
        "[FORM1]\r\n"
        "Str5=in the second Form1\r\n");
    LanguageFile lf(path_);
    EXPECT_EQ(lf.ReadOrAddEntry(QStringLiteral("Str4"), QStringLiteral("built in")), QStringLiteral("first"));
    // The second section never counts, so Str5 is added to the first one.
    EXPECT_EQ(lf.ReadOrAddEntry(QStringLiteral("str5"), QStringLiteral("five")), QStringLiteral("five"));
    EXPECT_EQ(show(file()), show("[form1]\r\n"
                                 "STR4=first\r\n"
                                 "str4=second\r\n"
                                 "str5=five\r\n"
                                 "[FORM1]\r\n"
                                 "Str5=in the second Form1\r\n"));
}

// ---- writing ----

class EmptyValue : public LanguageFileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EmptyValue, IsRewrittenInPlaceAndAllElseKept)
{
    const QByteArray head =
        "; translated by hand\r\n"
        "[Other]\r\n"
        "Str31=not this one\r\n"
        "\r\n"
        "[Form1]\r\n"
        "Str4=Fertig\r\n";
    const QByteArray tail =
        "; keep me\r\n"
        "Unknown=stays\r\n"
        "[Last]\r\n"
        "x=y\r\n";
    put(head + "str31 =" + GetParam() + "\r\n" + tail);
    LanguageFile lf(path_);
    EXPECT_EQ(lf.ReadOrAddEntry(QStringLiteral("Str31"), QStringLiteral("zIVU image extracted!")),
              QStringLiteral("zIVU image extracted!"));
    EXPECT_EQ(show(file()), show(head + "str31 =zIVU image extracted!\r\n" + tail));
    EXPECT_EQ(LanguageFile(path_).read(QStringLiteral("form1"), QStringLiteral("STR31")),
              QStringLiteral("zIVU image extracted!"));
}

INSTANTIATE_TEST_SUITE_P(Table, EmptyValue, ::testing::Values("", "  \t ", "\"\"", " '' "));

TEST_F(LanguageFileTest, NewKeyGoesAfterTheLastEntryOfItsSection)
{
    put("[Form1]\r\n"
        "Str4=x\r\n"
        "; about the next section\r\n"
        "\r\n"
        "[Other]\r\n"
        "Str5=other section\r\n");
    LanguageFile lf(path_);
    EXPECT_EQ(lf.ReadOrAddEntry(QStringLiteral("Str5"), QStringLiteral("five")), QStringLiteral("five"));
    EXPECT_EQ(show(file()), show("[Form1]\r\n"
                                 "Str4=x\r\n"
                                 "Str5=five\r\n"
                                 "; about the next section\r\n"
                                 "\r\n"
                                 "[Other]\r\n"
                                 "Str5=other section\r\n"));
}

TEST_F(LanguageFileTest, MissingSectionIsAppendedAndLfLinesComeBackAsCrlf)
{
    put("; only a comment\n[Other]\nk=v"); // LF, no final line end
    LanguageFile lf(path_);
    lf.ReadOrAddEntry(QStringLiteral("Str4"), QStringLiteral("Done scanning..."));
    lf.ReadOrAddEntry(QStringLiteral("Str5"), QStringLiteral("Extracting"));
    EXPECT_EQ(show(file()), show("; only a comment\r\n[Other]\r\nk=v\r\n"
                                 "[Form1]\r\nStr4=Done scanning...\r\nStr5=Extracting\r\n"));
}

TEST_F(LanguageFileTest, LineBreaksInAValueBecomeSpaces)
{
    LanguageFile lf(path_);
    lf.write(QStringLiteral("Form1"), QStringLiteral("K"), QStringLiteral("one\r\ntwo\nthree"));
    EXPECT_EQ(show(file()), show("[Form1]\r\nK=one two three\r\n"));
}

TEST_F(LanguageFileTest, UnknownKeysStayAndTheTableKeepsItsEntries)
{
    put("[Form1]\r\n"
        "StrUnknown=not ours\r\n"
        "str4=Fertig mit Lesen\r\n"
        "[Other]\r\n"
        "Str5=elsewhere\r\n");
    MessageTable table;
    const MessageTable& builtIn = MessageTable::builtIn();
    LanguageFile lf(path_);
    lf.ApplyMessageTexts(table);

    ASSERT_EQ(table.entries().size(), builtIn.entries().size());
    QByteArray added;
    for (std::size_t i = 0; i < table.entries().size(); ++i) {
        const auto& e = table.entries()[i];
        EXPECT_EQ(e.key, builtIn.entries()[i].key);
        if (e.key == QLatin1String("Str4")) {
            EXPECT_EQ(e.text, QStringLiteral("Fertig mit Lesen"));
        } else {
            EXPECT_EQ(e.text, builtIn.entries()[i].text) << e.key.toStdString();
            added += (e.key + u'=' + e.text).toUtf8() + "\r\n";
        }
    }
    EXPECT_EQ(table.MessageText(QStringLiteral("StrUnknown")), QString());
    EXPECT_EQ(show(file()), show("[Form1]\r\n"
                                 "StrUnknown=not ours\r\n"
                                 "str4=Fertig mit Lesen\r\n" +
                                 added +
                                 "[Other]\r\n"
                                 "Str5=elsewhere\r\n"));
}

// ---- encodings ----

TEST_F(LanguageFileTest, Latin1FileReadsAndStaysLatin1)
{
    put("[Form1]\r\nStr4=Fertig \xE4\xF6\xFC\r\n");
    LanguageFile lf(path_);
    EXPECT_EQ(lf.read(QStringLiteral("Form1"), QStringLiteral("Str4")), QStringLiteral("Fertig äöü"));
    lf.ReadOrAddEntry(QStringLiteral("Str5"), QStringLiteral("Entpacke \u00DF"));
    EXPECT_EQ(show(file()), show("[Form1]\r\nStr4=Fertig \xE4\xF6\xFC\r\nStr5=Entpacke \xDF\r\n"));
}

TEST_F(LanguageFileTest, Utf8FileReadsAsUtf8AndTextsBeyondLatin1AreKept)
{
    put("\xEF\xBB\xBF[Form1]\r\nStr4=Fertig \xC3\xA4\r\n");
    LanguageFile lf(path_);
    EXPECT_EQ(lf.read(QStringLiteral("Form1"), QStringLiteral("Str4")), QStringLiteral("Fertig ä"));
    lf.ReadOrAddEntry(QStringLiteral("Str5"), QStringLiteral("\u20AC 5"));
    EXPECT_EQ(show(file()), show("\xEF\xBB\xBF[Form1]\r\nStr4=Fertig \xC3\xA4\r\nStr5=\xE2\x82\xAC 5\r\n"));

    // A Latin-1 file that must take a character beyond Latin-1 turns to UTF-8 as a whole.
    put("[Form1]\r\nStr4=\xE4\r\n");
    LanguageFile latin(path_);
    latin.ReadOrAddEntry(QStringLiteral("Str5"), QStringLiteral("\u20AC"));
    EXPECT_EQ(show(file()), show("[Form1]\r\nStr4=\xC3\xA4\r\nStr5=\xE2\x82\xAC\r\n"));
    EXPECT_EQ(LanguageFile(path_).read(QStringLiteral("Form1"), QStringLiteral("Str4")), QStringLiteral("ä"));
}

// ---- write errors ----

QString expectedError(const QString& path)
{
    return QStringLiteral("Unable to write to ") + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

TEST_F(LanguageFileTest, FolderThatCannotExistFailsAtTheFirstEntry)
{
    // A folder below a plain file cannot be made, whoever we run as.
    writeBytes(dir_.filePath(QStringLiteral("plain")), "x");
    const QString path = dir_.filePath(QStringLiteral("plain/language.ini"));
    LanguageFile lf(path);
    MessageTable table;
    try {
        lf.ApplyMessageTexts(table);
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(), expectedError(path));
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
        EXPECT_EQ(e.key(), QStringLiteral("Str516"));
    }
    for (std::size_t i = 0; i < table.entries().size(); ++i)
        EXPECT_EQ(table.entries()[i].text, MessageTable::builtIn().entries()[i].text);
    // The failed change is not kept in memory either.
    EXPECT_EQ(lf.read(QStringLiteral("Form1"), QStringLiteral("Str0")), QString());
}

TEST_F(LanguageFileTest, PathThatIsAFolderIsLeftAlone)
{
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("language.ini")));
    LanguageFile lf(path_);
    EXPECT_EQ(lf.read(QStringLiteral("Form1"), QStringLiteral("Str4")), QString());
    try {
        lf.ReadOrAddEntry(QStringLiteral("Str4"), QStringLiteral("text"));
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(), expectedError(path_));
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
    }
    EXPECT_TRUE(QFileInfo(path_).isDir());
}

struct ReadOnlyCase {
    const char* name;
    bool folder; // the folder is made read-only, else the file
    const char* old;
    const char* key;
    const char* value;
};

class ReadOnlyLanguageFile : public LanguageFileTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyLanguageFile, FailsAndKeepsTheOldFile)
{
    const ReadOnlyCase& c = GetParam();
    const QByteArray old = c.old;
    put(old);
    const QString target = c.folder ? dir_.path() : path_;
    ASSERT_EQ(chmod(QFile::encodeName(target).constData(), c.folder ? 0555 : 0444), 0);
    LanguageFile lf(path_);
    if (geteuid() == 0) {
        // Modes do not bind root: show that, then skip what cannot be tested here.
        EXPECT_NO_THROW(lf.ReadOrAddEntry(QString::fromLatin1(c.key), QString::fromLatin1(c.value)));
        EXPECT_NE(file(), old);
        GTEST_SKIP() << "running as root, a read-only " << (c.folder ? "folder" : "file") << " does not stop writes";
    }
    try {
        lf.ReadOrAddEntry(QString::fromLatin1(c.key), QString::fromLatin1(c.value));
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(), expectedError(path_));
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
    }
    EXPECT_EQ(file(), old);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadOnlyLanguageFile,
                         ::testing::Values(ReadOnlyCase{"Folder", true, "[Form1]\r\nStr4=x\r\n", "Str5", "five"},
                                           ReadOnlyCase{"File", false, "[Form1]\r\nStr4=\r\n", "Str4", "four"}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace zivu
