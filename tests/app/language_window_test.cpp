// SPDX-License-Identifier: MIT
// language.ini as the window applies it at start-up.
#include "app/main_window.h"
#include "app/skin_frame.h"
#include "tests/app/window_harness.h"
#include "tests/support/test_support.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gtest/gtest.h>

namespace zivu::test {
namespace {

// Writes a language.ini into the harness's folder, opens the window and compares what its
// controls, message table and panels show with what the file said. The file has to be there before
// open, as the window applies it while starting. Checks go both ways: usable values must reach the
// controls, and the file is read again to see that bad values were mended and unknown ones kept.
// Three tests go on to a run, to see renamed items, a translated question and a failed start in
// use.
TEST(LanguageWindow, ValuesReplaceTextsAndOddOnesAreMended)
{
    WindowHarness h;
    // Four empty lines are enough for the start to pass without a box, which is checked right
    // after open.
    writeAll(h.file(QStringLiteral("settings.txt")), "\r\n\r\n\r\n\r\n");
    const QString ini = h.file(QStringLiteral("language.ini"));
    // Each odd line tries one rule: [form1] and STR34 match whatever their case, Str32 splits at
    // its first equals sign, quotes are stripped but keep the blanks inside them, and an empty
    // Str31 counts as missing. The Str32 under [Other] must not be read.
    writeAll(ini,
             "; a translator's notes\r\n"
             "[Other]\r\nStr32=not this section\r\n"
             "[form1]\r\n"
             "Form1_Caption=Never shown\r\n"
             "suiForm1_Caption=Not shown either\r\n"
             "Form1_FontSize=big\r\n"
             "RadioGroup_Items[0]=Lokal - in den temp-Ordner\r\n"
             "RadioGroup_Items[2]=no third item\r\n"
             "LoadxISOButton_Caption=  Laden  \r\n"
             "Label5_Caption=\"  Dateien :  \"\r\n"
             "Str31=\r\n"
             "Str32= Fertig = ok \r\n"
             "STR34='hochgeladen'\r\n"
             "Str999=unknown key\r\n");
    auto w = h.open();
    ASSERT_TRUE(h.boxes.empty()) << h.boxes[0].text.toStdString();

    // Neither caption from the file shows, as the program puts its own back.
    EXPECT_TRUE(w->caption().startsWith(QStringLiteral(".::  zIVU Vexlo v0.5b  ::.")));
    EXPECT_EQ(ui(*w).suiForm1->caption(), w->caption());
    EXPECT_EQ(w->windowTitle(), kApplicationTitle);
    EXPECT_EQ(w->font().pointSize(), 8);
    EXPECT_EQ(iniLine(ini, "Form1_FontSize"), QByteArray("Form1_FontSize=8"));
    EXPECT_EQ(w->modeItemText(0), QStringLiteral("Lokal - in den temp-Ordner"));
    EXPECT_EQ(w->modeItemText(1), QStringLiteral("Vexlo - Extract and transfer 'on-the-fly'"));
    // RadioGroup_Items[2] in the file adds no third button.
    EXPECT_EQ(ui(*w).RadioGroup->findChildren<QRadioButton*>().size(), 2);
    EXPECT_EQ(ui(*w).LoadxISOButton->text(), QStringLiteral("Laden"));
    EXPECT_EQ(ui(*w).Label5->text(), QStringLiteral("  Dateien :  "));
    EXPECT_EQ(w->messages().MessageText(QStringLiteral("Str31")), QStringLiteral("zIVU image extracted!"));
    EXPECT_EQ(iniLine(ini, "Str31"), QByteArray("Str31=zIVU image extracted!"));
    EXPECT_EQ(w->messages().MessageText(QStringLiteral("Str32")), QStringLiteral("Fertig = ok"));
    EXPECT_EQ(w->messages().MessageText(QStringLiteral("Str34")), QStringLiteral("hochgeladen"));
    // Keys the program does not know, and captions it does not show, stay in the file as the
    // translator left them.
    EXPECT_EQ(iniLine(ini, "Str999"), QByteArray("Str999=unknown key"));
    EXPECT_EQ(iniLine(ini, "Form1_Caption"), QByteArray("Form1_Caption=Never shown"));

    // The renamed item still means Local.
    ASSERT_TRUE(h.load(*w, fixturePath(QStringLiteral("basic.iso"))));
    QTest::mouseClick(ui(*w).RadioGroupItems[0], Qt::LeftButton);
    EXPECT_EQ(w->extractionMode(), 0);
    ASSERT_TRUE(h.extract(*w));
    // The file's Str32 ends up in the status panel, the mended Str31 in the box.
    EXPECT_EQ(w->panelText(0), QStringLiteral("Fertig = ok"));
    ASSERT_FALSE(h.boxes.empty());
    EXPECT_EQ(h.boxes.back().text, QStringLiteral("zIVU image extracted!"));
}

// The question a run asks when the game folder exists comes from the language file too.
TEST(LanguageWindow, ResumeQuestionIsTranslated)
{
    FtpServer server;
    ASSERT_NE(server.port(), 0);
    // The same folder that PartEdit and XboxDirEdit make up below, /E/Games and Basic; it has to
    // exist for the question to come up.
    QDir(server.root()).mkpath(QStringLiteral("E/Games/Basic"));
    WindowHarness h;
    writeAll(h.file(QStringLiteral("language.ini")),
             "[Form1]\r\nStr160=Der Ordner ist schon da. Nur Fehlendes senden?\r\n");
    WindowOptions o = h.options();
    // The address typed below has no port, so the run is sent to the test server here.
    o.consolePort = server.port();
    auto w = h.open(o);
    QTest::keyClicks(ui(*w).XboxIPEdit, QStringLiteral("127.0.0.1"));
    QTest::keyClicks(ui(*w).LoginEdit, FtpServer::kUser);
    QTest::keyClicks(ui(*w).PassEdit, FtpServer::kPassword);
    QTest::keyClicks(ui(*w).PartEdit, QStringLiteral("/E/Games"));
    QTest::keyClicks(ui(*w).XboxDirEdit, QStringLiteral("Basic"));
    ASSERT_TRUE(h.load(*w, fixturePath(QStringLiteral("basic.iso"))));
    QTest::mouseClick(ui(*w).RadioGroupItems[1], Qt::LeftButton);
    // Counted after loading, so that boxes[before] is the first box of the run itself, whatever
    // the start showed.
    const std::size_t before = h.boxes.size();
    h.boxAnswers = {false};
    ASSERT_TRUE(h.extract(*w));
    ASSERT_GT(h.boxes.size(), before);
    EXPECT_EQ(h.boxes[before].icon, QMessageBox::Question);
    EXPECT_EQ(h.boxes[before].text, QStringLiteral("Der Ordner ist schon da. Nur Fehlendes senden?"));
}

// Each of the window's keys shows on the control of its name: a control renamed or a key
// mistyped would keep its English text without a word.
TEST(LanguageWindow, EveryKeyReachesItsControl)
{
    WindowHarness h;
    const QStringList keys = formTextKeys();
    QByteArray ini = "[Form1]\r\n";
    // The value is the key's index, so a text on the wrong control gives away which key it came
    // from: t5 is keys[5].
    for (int i = 0; i < keys.size(); ++i)
        ini += keys[i].toLatin1() + "=t" + QByteArray::number(i) + "\r\n";
    writeAll(h.file(QStringLiteral("language.ini")), ini);
    auto w = h.open();

    const QString items = QStringLiteral("RadioGroup_Items[");
    int checked = 0;
    for (int i = 0; i < keys.size(); ++i) {
        const QString& key = keys[i];
        const QString want = QStringLiteral("t%1").arg(i);
        SCOPED_TRACE(key.toStdString());
        if (key == QLatin1String("Form1_Caption") || key == QLatin1String("suiForm1_Caption"))
            continue; // the caption step puts the program's own caption back
        ++checked;
        if (key == QLatin1String("RadioGroup_Caption")) {
            EXPECT_EQ(ui(*w).RadioGroup->title(), want);
        } else if (key.startsWith(items)) {
            // The one character after the bracket is the item's index, 1 in RadioGroup_Items[1].
            EXPECT_EQ(w->modeItemText(key.mid(items.size(), 1).toInt()), want);
        } else {
            ASSERT_TRUE(key.endsWith(QLatin1String("_Caption")));
            // Taking off the 8 characters of _Caption leaves the control's object name, Label5 for
            // Label5_Caption. Only direct children count, so a control moved into another
            // container fails here.
            auto* control = ui(*w).suiForm1->findChild<QWidget*>(key.chopped(8), Qt::FindDirectChildrenOnly);
            ASSERT_NE(control, nullptr);
            if (auto* label = qobject_cast<QLabel*>(control))
                EXPECT_EQ(label->text(), want);
            else if (auto* button = qobject_cast<QAbstractButton*>(control))
                EXPECT_EQ(button->text(), want);
            else
                ADD_FAILURE() << "neither a label nor a button";
        }
    }
    // Only the two captions may be skipped, so with 36 keys 34 must have been checked.
    EXPECT_EQ(checked, keys.size() - 2);
}

TEST(LanguageWindow, FontNameAndSizeApply)
{
    WindowHarness h;
    // $A is hexadecimal for 10, the size expected below.
    writeAll(h.file(QStringLiteral("language.ini")), "[Form1]\r\nForm1_FontName=Tahoma\r\nForm1_FontSize=$A\r\n");
    auto w = h.open();
    // family() gives back the name asked for, so Tahoma need not be installed.
    EXPECT_EQ(w->font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(w->font().pointSize(), 10);
    // A bigger font still keeps the mode items inside their group, whole or in the tooltip.
    for (int i = 0; i < 2; ++i) {
        QRadioButton* item = ui(*w).RadioGroupItems[i];
        EXPECT_EQ(item->font().pointSize(), 10);
        // The width the item asks for is measured, not the width it was given, so a text merely
        // cut off by the layout fails.
        EXPECT_LE(item->sizeHint().width(), ui(*w).RadioGroup->contentsRect().width());
        EXPECT_TRUE(item->text() == w->modeItemText(i) || tipText(item->toolTip()) == w->modeItemText(i));
    }
    EXPECT_EQ(w->modeItemText(1), QStringLiteral("Vexlo - Extract and transfer 'on-the-fly'"));
}

// A language file that must be completed but cannot be written: the error box, and the
// rest of the start does not happen, but runs still go to temp.
TEST(LanguageWindow, UnwritableFileStopsTheStartButNotTheWindow)
{
    WindowHarness h;
    // Filled in on purpose: the empty address field below then proves that the settings were
    // skipped, not that they were blank.
    writeAll(h.file(QStringLiteral("settings.txt")), "10.0.0.1\r\nxbox\r\n\r\n/E\r\n");
    // A folder in the file's place cannot be written, whoever runs the test.
    QDir(h.folder()).mkpath(QStringLiteral("language.ini/x"));
    auto w = h.open();

    ASSERT_EQ(h.boxes.size(), 1u);
    EXPECT_EQ(h.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(h.boxes[0].title, kApplicationTitle);
    const QString path = QDir::toNativeSeparators(h.file(QStringLiteral("language.ini")));
    EXPECT_EQ(h.boxes[0].text, QStringLiteral("Unable to write to ") + path + u'.');
    // The caption step did not run: the caption is the one the window was built with.
    EXPECT_EQ(w->caption(), QStringLiteral(".::  zIVU Vexlo v0.5b  ::.      Xbox image extractor"));
    EXPECT_EQ(ui(*w).suiForm1->caption(), w->caption());
    EXPECT_EQ(w->windowTitle(), kApplicationTitle);
    EXPECT_TRUE(ui(*w).XboxIPEdit->text().isEmpty()) << "the settings are not loaded";
    EXPECT_EQ(w->panelText(0), QStringLiteral("."));
    // The temp folder is set even so, which is what lets the run below extract.
    EXPECT_EQ(w->localPath(), h.tempFolder() + u'/');

    ASSERT_TRUE(h.load(*w, fixturePath(QStringLiteral("basic.iso"))));
    QTest::mouseClick(ui(*w).RadioGroupItems[0], Qt::LeftButton);
    ASSERT_TRUE(h.extract(*w));
    const Tree want = readManifest(fixturePath(QStringLiteral("basic.manifest")));
    EXPECT_EQ(diffTrees(want, readTree(h.tempFolder())), "");
}

} // namespace
} // namespace zivu::test
