// SPDX-License-Identifier: MIT
// The window's texts through the language file, without a window.
#include "app/form_texts.h"

#include "text/language_file.h"
#include "text/message_table.h"

#include "tests/text/language_file_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <ostream>

namespace zivu {
namespace {

using test::LanguageFileTest;
using test::readBytes;
using test::show;
using test::writeBytes;

// ---- the font size ----

struct FontSizeCase {
    // Goes into the file as it stands, right after the equals sign, blanks and quotes included.
    const char* raw;
    // 8 for every rejected value, because the test sets form.fontSize to 8 beforehand.
    int wantSize;
    const char* wantLine; // Form1_FontSize line afterwards
};
void PrintTo(const FontSizeCase& c, std::ostream* os)
{
    *os << '[' << c.raw << ']';
}

class FontSize : public LanguageFileTest, public ::testing::WithParamInterface<FontSizeCase> {};

// Writes one language file per case and compares it whole afterwards. A number that can be used
// stays as it was typed, even as $0C or with blanks round it; any other value is replaced by the
// size the form had. The key is written in lower case and must keep that spelling.
TEST_P(FontSize, ReadsWholeNumbersAndRewritesTheRest)
{
    const FontSizeCase& c = GetParam();
    // The 99 belongs to [Other]: it must neither be taken as the size nor be rewritten.
    const QByteArray rest = "Form1_Caption=Titel\r\n[Other]\r\nForm1_FontSize=99\r\n";
    put(QByteArray("[Form1]\r\nForm1_FontName=Arial\r\nform1_fontsize=") + c.raw + "\r\n" + rest);
    FormTexts form;
    form.fontName = QStringLiteral("MS Sans Serif");
    form.fontSize = 8;
    form.texts = {{QStringLiteral("Form1_Caption"), QStringLiteral("zIVU Vexlo")}};
    LanguageFile lf(path_);
    applyFormTexts(lf, form);
    EXPECT_EQ(form.fontSize, c.wantSize) << "raw [" << c.raw << "]";
    EXPECT_EQ(form.fontName, QStringLiteral("Arial"));
    EXPECT_EQ(form.texts[0].text, QStringLiteral("Titel"));
    EXPECT_EQ(show(file()), show(QByteArray("[Form1]\r\nForm1_FontName=Arial\r\n") + c.wantLine + "\r\n" + rest));
}

// $0C and 0x0c are both hexadecimal 12. Zero reads as a number yet falls back like text does,
// while -11 is kept. 99999999999 is past the range of a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Table, FontSize,
    ::testing::Values(FontSizeCase{"12", 12, "form1_fontsize=12"}, FontSizeCase{" 12 ", 12, "form1_fontsize= 12 "},
                      FontSizeCase{"$0C", 12, "form1_fontsize=$0C"}, FontSizeCase{"0x0c", 12, "form1_fontsize=0x0c"},
                      FontSizeCase{"0X0C", 12, "form1_fontsize=0X0C"}, FontSizeCase{"'10'", 10, "form1_fontsize='10'"},
                      FontSizeCase{"-11", -11, "form1_fontsize=-11"}, FontSizeCase{"0", 8, "form1_fontsize=8"},
                      FontSizeCase{"$0", 8, "form1_fontsize=8"}, FontSizeCase{"", 8, "form1_fontsize=8"},
                      FontSizeCase{"big", 8, "form1_fontsize=8"}, FontSizeCase{"12pt", 8, "form1_fontsize=8"},
                      FontSizeCase{"1 2", 8, "form1_fontsize=8"}, FontSizeCase{"10.5", 8, "form1_fontsize=8"},
                      FontSizeCase{"$", 8, "form1_fontsize=8"}, FontSizeCase{"0x", 8, "form1_fontsize=8"},
                      FontSizeCase{"$-1", 8, "form1_fontsize=8"}, FontSizeCase{"99999999999", 8, "form1_fontsize=8"}));

// ---- start-up ----

TEST_F(LanguageFileTest, FreshStartUpWritesEveryKeyInOrderAndIsStableAfter)
{
    // applyFormTexts runs before and after the messages, and want holds each key once, so a second
    // pass that appended anything would fail the comparison.
    FormTexts form = defaultFormTexts();
    MessageTable table;
    {
        LanguageFile lf(path_);
        applyFormTexts(lf, form);
        lf.ApplyMessageTexts(table);
        applyFormTexts(lf, form);
    }

    QByteArray want = "[Form1]\r\nForm1_FontName=MS Sans Serif\r\nForm1_FontSize=8\r\n";
    const FormTexts defaults = defaultFormTexts();
    // The texts go in untrimmed: the file gets trailing blanks as they are, and only reading drops
    // them.
    for (const FormText& t : defaults.texts)
        want += (t.key + u'=' + t.text).toUtf8() + "\r\n";
    for (const MessageTable::Entry& e : MessageTable::builtIn().entries())
        want += (e.key + u'=' + e.text).toUtf8() + "\r\n";
    const QByteArray first = file();
    EXPECT_EQ(show(first), show(want));

    // Read back, the file's values replace the texts; trailing blanks go, as in any profile file.
    ASSERT_EQ(form.texts.size(), defaults.texts.size());
    EXPECT_EQ(form.texts[2].key, QStringLiteral("Label1_Caption"));
    EXPECT_EQ(form.texts[2].text, QStringLiteral("File           :"));
    EXPECT_EQ(form.fontSize, 8);

    // A second start-up finds everything and leaves the file as it is.
    FormTexts again = defaultFormTexts();
    MessageTable table2;
    LanguageFile lf(path_);
    applyFormTexts(lf, again);
    lf.ApplyMessageTexts(table2);
    applyFormTexts(lf, again);
    EXPECT_EQ(file(), first);
    // Compared by position, as both tables keep the same order; the built-in text is trimmed
    // because table2 took its texts from the file.
    for (std::size_t i = 0; i < table2.entries().size(); ++i)
        EXPECT_EQ(table2.entries()[i].text, MessageTable::builtIn().entries()[i].text.trimmed());
}

TEST(FormTextKeys, WindowOrderWithoutLabel17)
{
    // Not const, since removeDuplicates at the end edits the list; it returns how many it took
    // out, so 0 means every key is unique.
    QStringList keys = formTextKeys();
    ASSERT_EQ(keys.size(), 36);
    EXPECT_EQ(keys.front(), QStringLiteral("Form1_Caption"));
    EXPECT_EQ(keys[1], QStringLiteral("suiForm1_Caption"));
    EXPECT_EQ(keys[2], QStringLiteral("Label1_Caption"));
    // Label1 at 2 and Label16 at 17 put the index one past the number; leaving out 17 brings
    // Label18 to 18.
    EXPECT_EQ(keys[17], QStringLiteral("Label16_Caption"));
    EXPECT_EQ(keys[18], QStringLiteral("Label18_Caption"));
    EXPECT_FALSE(keys.contains(QStringLiteral("Label17_Caption")));
    // indexOf gives -1 for a missing key, which the next check stops before it is used as an
    // index.
    const qsizetype radio = keys.indexOf(QStringLiteral("RadioGroup_Caption"));
    ASSERT_GE(radio, 0);
    EXPECT_EQ(keys[radio + 1], QStringLiteral("RadioGroup_Items[0]"));
    EXPECT_EQ(keys[radio + 2], QStringLiteral("RadioGroup_Items[1]"));
    EXPECT_EQ(keys.back(), QStringLiteral("RenXBECheckBox_Caption"));
    EXPECT_EQ(keys.removeDuplicates(), 0);
}

} // namespace
} // namespace zivu
