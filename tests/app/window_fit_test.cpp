// SPDX-License-Identifier: MIT
// What the window shows when texts are long, odd or large: tooltips, elided panels and
// names, larger fonts, pastes, the console address, the window's and the boxes' places.
#include "app/bevel.h"
#include "app/console_address.h"
#include "app/main_window.h"
#include "app/skin_frame.h"
#include "image/image_scan.h"
#include "image/load_report.h"
#include "tests/app/window_harness.h"
#include "tests/image/table_builder.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

namespace zivu::test {
namespace {

QString msg(TForm1& w, const char* key)
{
    return w.messages().MessageText(QString::fromLatin1(key));
}

QString basicIso()
{
    return fixturePath(QStringLiteral("basic.iso"));
}

const QString kRich = QStringLiteral("<b><font color=\"red\">RICH</font></b>");

// ---------------------------------------------------------------- tooltips and long texts

TEST(WindowTexts, LongTextsEndInAnEllipsisAndTheirTooltipsArePlainText)
{
    WindowHarness h;
    auto w = h.open();
    // A folder named like markup: the error names it, and is far too long for the panel.
    const QString folder = h.file(kRich + QStringLiteral(" and a folder name as long as a sentence, or longer"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString missing = QDir(folder).filePath(QStringLiteral("one_sector.bin"));
    ASSERT_TRUE(h.load(*w, missing));

    const QString full = w->panelText(0);
    ASSERT_TRUE(full.contains(kRich)) << full.toStdString();
    ASSERT_TRUE(full.contains(QStringLiteral("one_sector.bin")));
    QLabel* panel = ui(*w).StatusPanels[0];
    EXPECT_TRUE(panel->text().endsWith(QChar(0x2026))) << panel->text().toStdString();
    EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->text()), panel->contentsRect().width());
    // Qt shows the tooltip as markup; what it reads as is the text, markup and all.
    EXPECT_EQ(tipText(panel->toolTip()), full);
    EXPECT_FALSE(panel->toolTip().contains(QStringLiteral("<font")));

    // A short text has no tooltip.
    w->IdFTP1Work(0, QStringLiteral("0 Kb"), {});
    EXPECT_EQ(ui(*w).StatusPanels[1]->text(), QStringLiteral("0 Kb"));
    EXPECT_TRUE(ui(*w).StatusPanels[1]->toolTip().isEmpty());

    // A long image name on its label: cut at the frame's edge with an ellipsis, whole in the tooltip.
    const QString longName = QDir(folder).filePath(
        QStringLiteral("one_sector_image_with_a_name_far_longer_than_the_window_jgpqy.iso"));
    ASSERT_TRUE(QFile::copy(basicIso(), longName));
    ASSERT_TRUE(h.load(*w, longName));
    QLabel* file = ui(*w).xISOFilenameLabel;
    EXPECT_TRUE(file->text().endsWith(QChar(0x2026)));
    EXPECT_LE(file->geometry().right(), ui(*w).suiForm1->width() - 8);
    EXPECT_TRUE(tipText(file->toolTip()).startsWith(QStringLiteral("one_sector_image_with_a_name_far_longer")));
    EXPECT_TRUE(tipText(file->toolTip()).endsWith(QStringLiteral(" Kb")));
}

TEST(WindowTexts, ModeItemTooltipsFromTheLanguageFileArePlainText)
{
    WindowHarness h;
    writeAll(h.file(QStringLiteral("language.ini")),
             "[Form1]\r\nRadioGroup_Items[1]=" + kRich.toLatin1() + " a mode item far too long for its group\r\n");
    auto w = h.open();
    QRadioButton* item = ui(*w).RadioGroupItems[1];
    ASSERT_FALSE(item->toolTip().isEmpty());
    EXPECT_EQ(tipText(item->toolTip()), w->modeItemText(1));
    EXPECT_TRUE(w->modeItemText(1).startsWith(kRich));
}

// ---------------------------------------------------------------- fonts and room

// Rectangles within the frame of the window's widgets.
QRect inFrame(TForm1& w, QWidget* c)
{
    return QRect(c->mapTo(ui(w).suiForm1, QPoint(0, 0)), c->size());
}

TEST(WindowFit, TextsFitAtTheDesignedAndLargerFonts)
{
    for (int size : {8, 10, 12}) {
        SCOPED_TRACE(size);
        WindowHarness h;
        writeAll(h.file(QStringLiteral("language.ini")),
                 "[Form1]\r\nForm1_FontSize=" + QByteArray::number(size) + "\r\n");
        auto w = h.open();
        ASSERT_EQ(w->font().pointSize(), size);

        // Status panels: tall enough for descenders and underscores, inside the bar.
        for (QLabel* p : ui(*w).StatusPanels) {
            EXPECT_GE(p->contentsRect().height(), p->fontMetrics().height()) << p->objectName().toStdString();
            EXPECT_TRUE(ui(*w).StatusBar1->rect().contains(p->geometry())) << p->objectName().toStdString();
        }
        // Buttons and the check box show their whole text or say it in the tooltip.
        for (QAbstractButton* b :
             std::initializer_list<QAbstractButton*>{ui(*w).LoadxISOButton, ui(*w).SaveButton, ui(*w).AbortButton,
                                                     ui(*w).ExtractButton, ui(*w).RenXBECheckBox}) {
            SCOPED_TRACE(b->objectName().toStdString());
            const bool whole = b->sizeHint().width() <= b->width() && b->sizeHint().height() <= b->height() + 2;
            EXPECT_TRUE(whole || !b->toolTip().isEmpty());
            EXPECT_TRUE(ui(*w).suiForm1->rect().contains(b->geometry()));
        }
        EXPECT_FALSE(ui(*w).LoadxISOButton->geometry().intersects(ui(*w).Label1->geometry()));
        EXPECT_FALSE(ui(*w).RenXBECheckBox->geometry().intersects(ui(*w).RenXBEEdit->geometry()));
        EXPECT_LE(ui(*w).RenXBEEdit->geometry().bottom(), ui(*w).Bevel2->geometry().bottom());
        // The figures: no caption runs into its value, no row into the next.
        QLabel* captions[] = {ui(*w).Label5, ui(*w).Label6, ui(*w).Label7, ui(*w).Label4};
        QLabel* values[] = {ui(*w).NumFilesLabel, ui(*w).NumFoldersLabel, ui(*w).xISOSizeLabel, ui(*w).XBETitleLabel};
        for (int i = 0; i < 4; ++i) {
            EXPECT_LT(captions[i]->geometry().right(), values[i]->x()) << i;
            if (i > 0) {
                EXPECT_GE(captions[i]->y(), captions[i - 1]->geometry().bottom()) << i;
            }
        }
        // The mode items stay inside their group, whole or in the tooltip.
        for (int i = 0; i < 2; ++i) {
            QRadioButton* item = ui(*w).RadioGroupItems[i];
            EXPECT_LE(item->sizeHint().width(), ui(*w).RadioGroup->contentsRect().width());
            EXPECT_TRUE(item->text() == w->modeItemText(i) || tipText(item->toolTip()) == w->modeItemText(i));
        }
        // The settings column beside the IP field keeps its captions whole.
        EXPECT_EQ(ui(*w).Label12->text(), QStringLiteral("Xbox 'partition/dir':"));
        EXPECT_EQ(ui(*w).Label13->text(), QStringLiteral("Game dir name:"));
        for (QLabel* l : {ui(*w).Label12, ui(*w).Label13})
            EXPECT_LE(l->sizeHint().width(), ui(*w).suiForm1->width() - 8 - l->x()) << l->objectName().toStdString();
        // Nothing above the status bar runs into it.
        for (QWidget* c : std::initializer_list<QWidget*>{ui(*w).Label16, ui(*w).AvSpeedLabel, ui(*w).ExtractButton,
                                                          ui(*w).AbortButton})
            EXPECT_LE(c->geometry().bottom(), ui(*w).StatusBar1->y()) << c->objectName().toStdString();
        EXPECT_EQ(ui(*w).StatusBar1->geometry().bottom(), ui(*w).suiForm1->height() - 1);
        EXPECT_EQ(w->height(), ui(*w).suiForm1->height());
        EXPECT_FALSE(inFrame(*w, ui(*w).XboxIPEdit).intersects(inFrame(*w, ui(*w).PartEdit)));

        // Label1 to Label3 keep their own face and size.
        for (QLabel* l : {ui(*w).Label1, ui(*w).Label2, ui(*w).Label3}) {
            EXPECT_EQ(l->font().family(), QStringLiteral("Microsoft Sans Serif")) << l->objectName().toStdString();
            EXPECT_EQ(l->font().pointSize(), 8) << l->objectName().toStdString();
        }
        EXPECT_EQ(ui(*w).Label5->font().pointSize(), size);
    }
}

TEST(WindowFit, AnyFontSizeButZeroApplies)
{
    struct Case {
        const char* value;
        int want; // points
    };
    const Case cases[] = {{"100", 100}, {"$10", 16}, {"0", 8}, {"x", 8}, {"1", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        WindowHarness h;
        writeAll(h.file(QStringLiteral("language.ini")), QByteArray("[Form1]\r\nForm1_FontSize=") + c.value + "\r\n");
        auto w = h.open();
        EXPECT_EQ(w->font().pointSize(), c.want);
        EXPECT_EQ(ui(*w).Label5->font().pointSize(), c.want);
    }
}

// ---------------------------------------------------------------- pasting

TEST(WindowEdits, APasteIsCutToTheLimit)
{
    WindowHarness h;
    auto w = h.open();
    struct Case {
        QLineEdit* edit;
        int limit;
    };
    ui(*w).RenXBEEdit->setEnabled(true);
    const Case cases[] = {
        {ui(*w).XboxIPEdit, 259}, {ui(*w).PartEdit, 255}, {ui(*w).XboxDirEdit, 255}, {ui(*w).RenXBEEdit, 40}};
    QString longText;
    for (int i = 0; longText.size() < 300; ++i)
        longText += QString::number(i % 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit->objectName().toStdString());
        c.edit->clear();
        c.edit->setFocus();
        QApplication::clipboard()->setText(longText);
        QTest::keySequence(c.edit, QKeySequence::Paste);
        EXPECT_EQ(c.edit->text(), longText.left(c.limit));

        // Into the middle: the text around stays, the paste is cut.
        c.edit->clear();
        QTest::keyClicks(c.edit, QStringLiteral("ab"));
        c.edit->setCursorPosition(1);
        QApplication::clipboard()->setText(QString(300, u'x'));
        QTest::keySequence(c.edit, QKeySequence::Paste);
        EXPECT_EQ(c.edit->text(), u'a' + QString(c.limit - 2, u'x') + u'b');
        EXPECT_EQ(c.edit->cursorPosition(), c.limit - 1);

        // A full edit takes nothing more, by paste or by key.
        QTest::keySequence(c.edit, QKeySequence::Paste);
        QTest::keyClick(c.edit, Qt::Key_Z);
        EXPECT_EQ(c.edit->text().size(), c.limit);

        // The program's own texts stay whole (a longer value from the settings file).
        c.edit->setText(longText);
        EXPECT_EQ(c.edit->text(), longText);
        c.edit->clear();
    }
}

// ---------------------------------------------------------------- the console address

TEST(ConsoleAddress, HostOrHostAndPort)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        quint16 port;
    };
    const Case cases[] = {
        {"192.168.0.2", true, "192.168.0.2", 21},
        {"192.168.0.2:2121", true, "192.168.0.2", 2121},
        {"255.255.255.255:65535", true, "255.255.255.255", 65535},
        {"xbox.local:1", true, "xbox.local", 1},
        {"", true, "", 21},
        {"10.0.0.1:", false, "", 0},
        {":21", false, "", 0},
        {"10.0.0.1:0", false, "", 0},
        {"10.0.0.1:65536", false, "", 0},
        {"10.0.0.1:99999", false, "", 0},
        {"10.0.0.1:21a", false, "", 0},
        {"10.0.0.1:+21", false, "", 0},
        {"10.0.0.1: 21", false, "", 0},
        {"10.0.0.1:21:21", false, "", 0},
        {"::1", false, "", 0},
        // The command line's rules: a host holds no space, an IPv6 address goes in brackets.
        {"a b:21", false, "", 0},
        {"[::1]:2121", true, "::1", 2121},
        {"[::1]", true, "::1", 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parseConsoleAddress(QString::fromLatin1(c.text), 21);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(got->host, QString::fromLatin1(c.host));
            EXPECT_EQ(got->port, c.port);
        }
    }
}

class WindowAddress : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(server_.port(), 0) << "pyftpdlib did not start";
        QDir(server_.root()).mkpath(QStringLiteral("E/Games"));
        WindowOptions o = h_.options();
        // Nothing listens on the default port: only the field's port can reach the server.
        o.consolePort = 1;
        w_ = h_.open(o);
        ASSERT_TRUE(h_.load(*w_, basicIso()));
        QTest::keyClicks(ui(*w_).LoginEdit, FtpServer::kUser);
        QTest::keyClicks(ui(*w_).PassEdit, FtpServer::kPassword);
        QTest::keyClicks(ui(*w_).PartEdit, QStringLiteral("/E/Games"));
        QTest::keyClicks(ui(*w_).XboxDirEdit, QStringLiteral("Basic"));
        QTest::mouseClick(ui(*w_).RadioGroupItems[1], Qt::LeftButton);
    }
    FtpServer server_;
    WindowHarness h_;
    std::unique_ptr<TForm1> w_;
};

TEST_F(WindowAddress, ThePortInTheFieldIsUsed)
{
    QTest::keyClicks(ui(*w_).XboxIPEdit, QStringLiteral("127.0.0.1:") + QString::number(server_.port()));
    ASSERT_TRUE(h_.extract(*w_));
    const Tree want = readManifest(fixturePath(QStringLiteral("basic.manifest")));
    EXPECT_EQ(diffTrees(want, readTree(QDir(server_.root()).filePath(QStringLiteral("E/Games/Basic")))), "");
    EXPECT_EQ(w_->panelText(0), msg(*w_, "Str34"));
}

TEST_F(WindowAddress, ABadAddressIsRefusedBeforeAnyConnection)
{
    for (const char* text : {"127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:2x", ":2121"}) {
        SCOPED_TRACE(text);
        ui(*w_).XboxIPEdit->setText(QString::fromLatin1(text));
        const std::size_t before = h_.boxes.size();
        QTest::mouseClick(ui(*w_).ExtractButton, Qt::LeftButton);
        EXPECT_FALSE(w_->isBusy()) << "no run starts";
        ASSERT_EQ(h_.boxes.size(), before + 1);
        EXPECT_EQ(h_.boxes.back().icon, QMessageBox::Critical);
        EXPECT_EQ(h_.boxes.back().text,
                  w_->messages().format(QStringLiteral("Str153"), {QString::fromLatin1(text)}) + u'.');
        EXPECT_TRUE(ui(*w_).XboxIPEdit->hasFocus());
        EXPECT_TRUE(w_->imageLoaded());
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(server_.root()).filePath(QStringLiteral("E/Games/Basic"))));
}

// ---------------------------------------------------------------- loads

TEST(WindowLoad, AFailedOpenClearsTheImageBefore)
{
    WindowHarness h;
    auto w = h.open();
    ASSERT_TRUE(h.load(*w, basicIso()));
    ASSERT_FALSE(ui(*w).XBETitleLabel->text().isEmpty());
    const QString missing = h.file(QStringLiteral("gone.iso"));
    ASSERT_TRUE(h.load(*w, missing));
    for (QLabel* l : {ui(*w).xISOFilenameLabel, ui(*w).HeaderIDLabel, ui(*w).TailIDLabel, ui(*w).NumFilesLabel,
                      ui(*w).NumFoldersLabel, ui(*w).xISOSizeLabel, ui(*w).XBETitleLabel})
        EXPECT_TRUE(l->text().isEmpty()) << l->objectName().toStdString() << ": " << l->text().toStdString();
    ASSERT_FALSE(h.boxes.empty());
    EXPECT_EQ(w->panelText(0) + u'.', h.boxes.back().text);
    EXPECT_TRUE(w->panelText(0).contains(QStringLiteral("gone.iso")));
}

TEST(WindowLoad, TheDialogOpensWhereTheLastImageWas)
{
    WindowHarness h;
    WindowOptions o = h.options();
    std::vector<QString> folders;
    const auto choose = o.chooseFile;
    o.chooseFile = [&](QFileDialog& d) {
        folders.push_back(d.directory().absolutePath());
        return choose(d);
    };
    auto w = h.open(o);
    const QString sub = h.file(QStringLiteral("images"));
    ASSERT_TRUE(QDir().mkpath(sub));
    const QString copy = QDir(sub).filePath(QStringLiteral("copy.iso"));
    ASSERT_TRUE(QFile::copy(basicIso(), copy));
    ASSERT_TRUE(h.load(*w, copy));
    ASSERT_TRUE(h.load(*w, basicIso()));
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[1], QFileInfo(sub).absoluteFilePath());
    EXPECT_NE(folders[1], QDir::currentPath());
}

// The size figure climbs while the walk runs only for entries of other attributes than 128.
class ScanSizeFigure : public ImageFileTest {};

TEST_F(ScanSizeFigure, FollowsOtherEntriesOnly)
{
    constexpr std::uint32_t kRoot = 33;
    struct Case {
        const char* name;
        std::vector<RawEntry> root;
        std::vector<std::optional<std::uint64_t>> shown; // after each entry
    };
    const std::vector<Case> cases = {
        {"all 128", {file("a", 3000, 50, 128), file("b", 5000, 52, 128)}, {std::nullopt, std::nullopt}},
        {"128 then 32", {file("a", 3000, 50, 128), file("b", 5000, 52, 32)}, {std::nullopt, 8000}},
        {"32 then 128", {file("a", 3000, 50, 32), file("b", 5000, 52, 128)}, {3000, 3000}},
    };
    const MessageTable texts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder b(100 * 2048);
        b.descriptor(kRoot, 2048).table(kRoot, chainTable(c.root));
        const LoadReport r = loadImage(write(b), texts);
        ASSERT_TRUE(r.image);
        std::vector<std::optional<std::uint64_t>> seen;
        const ScanResult result = ScanImage(*r.image, texts,
                                            [&](const ScanFigures& f) { seen.push_back(f.shownBytes); });
        EXPECT_EQ(seen, c.shown);
        EXPECT_EQ(result.figures.totalBytes, 8000u);
    }

    // The window shows the total at the end, also when nothing showed it before.
    WindowHarness h;
    auto w = h.open();
    ImageBuilder b(100 * 2048);
    b.descriptor(kRoot, 2048).table(kRoot, chainTable({file("a", 3000, 50, 128), file("b", 5000, 52, 128)}));
    ASSERT_TRUE(h.load(*w, write(b, QStringLiteral("plain.iso"))));
    EXPECT_EQ(ui(*w).xISOSizeLabel->text(), QStringLiteral("7 Kb"));
}

// ---------------------------------------------------------------- places

TEST(WindowPlace, KeepInsideMovesNoFurtherThanNeeded)
{
    struct Case {
        const char* name;
        QRect frame, available;
        QPoint want;
    };
    const Case cases[] = {
        {"inside", {280, 82, 497, 550}, {0, 0, 1280, 1024}, {280, 82}},
        {"off the right", {280, 82, 497, 550}, {0, 0, 640, 1024}, {143, 82}},
        {"off the bottom", {280, 82, 497, 550}, {0, 0, 1280, 600}, {280, 50}},
        {"larger than the area", {280, 82, 497, 550}, {0, 0, 400, 500}, {0, 0}},
        {"area with a panel", {280, 82, 497, 550}, {0, 30, 640, 482}, {143, 30}},
        {"off the left", {-50, 10, 100, 100}, {0, 0, 640, 480}, {0, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keepInside(c.frame, c.available), c.want);
    }
}

TEST(WindowPlace, TheWindowAndItsBoxesStayOnTheScreen)
{
    WindowHarness h;
    WindowOptions o = h.options();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // A place that runs off the right and the bottom of the screen, as the designed one
    // does on a small or scaled screen.
    o.position = screen.bottomRight() - QPoint(300, 200);
    auto w = h.open(o);
    EXPECT_TRUE(screen.contains(w->frameGeometry())) << "the window comes inside the screen";
    EXPECT_EQ(w->frameGeometry().right(), screen.right()) << "and no further";
    EXPECT_EQ(w->frameGeometry().bottom(), screen.bottom());

    // The designed place stays where the screen has room for it.
    WindowHarness roomy;
    auto designed = roomy.open();
    if (screen.contains(QRect(QPoint(280, 82), designed->frameGeometry().size()))) {
        EXPECT_EQ(designed->frameGeometry().topLeft(), QPoint(280, 82));
    }
    // The first-start box came before the window showed: centred on the screen.
    ASSERT_EQ(h.boxes.size(), 1u);
    const QRect first = h.boxes[0].geometry;
    EXPECT_TRUE(screen.contains(first));
    EXPECT_LE((first.center() - screen.center()).manhattanLength(), 2);
    // A later box is centred on the window.
    ui(*w).XboxIPEdit->setText(QStringLiteral("x:0"));
    ASSERT_TRUE(h.load(*w, basicIso()));
    QTest::mouseClick(ui(*w).RadioGroupItems[1], Qt::LeftButton);
    QTest::mouseClick(ui(*w).ExtractButton, Qt::LeftButton);
    ASSERT_EQ(h.boxes.size(), 2u);
    const QRect later = h.boxes[1].geometry;
    EXPECT_LE((later.center() - w->frameGeometry().center()).manhattanLength(), 2);
}

} // namespace
} // namespace zivu::test

namespace zivu::test {
namespace {

// Every size the language file may give: nothing overlaps, every caption shows whole, and
// a window larger than the screen's room takes the room and scrolls to all it holds.
TEST(WindowFit, AnyFontSizeKeepsControlsApartAndCaptionsWhole)
{
    for (int size : {8, 12, 14, 20}) {
        SCOPED_TRACE(size);
        WindowHarness h;
        writeAll(h.file(QStringLiteral("language.ini")),
                 "[Form1]\r\nForm1_FontSize=" + QByteArray::number(size) + "\r\n");
        auto w = h.open();
        ASSERT_TRUE(h.load(*w, basicIso()));
        w->Timer1Timer();
        w->IdFTP1Work(1, QStringLiteral("1Kb / 2Kb"), QStringLiteral("171009.82 KBps"));

        std::vector<QWidget*> shown;
        for (QWidget* c : ui(*w).suiForm1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (c->isVisible() && !qobject_cast<Bevel*>(c) && !c->size().isEmpty())
                shown.push_back(c);
        }
        for (std::size_t i = 0; i < shown.size(); ++i)
            for (std::size_t j = i + 1; j < shown.size(); ++j)
                EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
                    << shown[i]->objectName().toStdString() << " and " << shown[j]->objectName().toStdString();

        for (QLabel* l : ui(*w).suiForm1->findChildren<QLabel*>()) {
            if (l->text().isEmpty() || l->text().endsWith(QChar(0x2026)))
                continue;
            SCOPED_TRACE(l->objectName().toStdString());
            EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->contentsRect().width());
            EXPECT_GE(l->contentsRect().height(), l->fontMetrics().height());
        }
        const std::pair<QPushButton*, const char*> buttons[] = {{ui(*w).LoadxISOButton, "Load zIVU"},
                                                                {ui(*w).SaveButton, "Save"},
                                                                {ui(*w).AbortButton, "Abort"},
                                                                {ui(*w).ExtractButton, "Extract"}};
        for (const auto& [b, text] : buttons) {
            SCOPED_TRACE(b->objectName().toStdString());
            EXPECT_EQ(b->text(), QString::fromLatin1(text)) << "whole, not cut";
            EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), b->contentsRect().width());
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(ui(*w).RadioGroupItems[i]->text(), w->modeItemText(i));
            EXPECT_LE(ui(*w).RadioGroupItems[i]->geometry().right(), ui(*w).RadioGroup->contentsRect().right());
        }
        EXPECT_LE(ui(*w).RenXBECheckBox->sizeHint().width(), ui(*w).RenXBECheckBox->width());
        // The IP field is never narrower than the design's.
        EXPECT_GE(ui(*w).XboxIPEdit->width(), 89);

        // The window within the screen's room; what does not fit scrolls into view.
        const QRect room = w->screen()->availableGeometry();
        EXPECT_TRUE(room.contains(w->frameGeometry()));
        auto* vertical = w->findChild<QScrollBar*>(QStringLiteral("FormScrollV"));
        auto* horizontal = w->findChild<QScrollBar*>(QStringLiteral("FormScrollH"));
        ASSERT_TRUE(vertical && horizontal);
        const bool fits = ui(*w).suiForm1->height() <= w->height() && ui(*w).suiForm1->width() + 2 <= w->width();
        EXPECT_EQ(fits, !vertical->isVisible() && !horizontal->isVisible());
        if (size == 8) {
            EXPECT_TRUE(fits);
            EXPECT_EQ(w->size(), QSize(497, 550));
        }
        vertical->setValue(vertical->maximum());
        horizontal->setValue(horizontal->maximum());
        QRect view = w->rect();
        if (vertical->isVisible())
            view.setRight(vertical->x() - 1);
        if (horizontal->isVisible())
            view.setBottom(horizontal->y() - 1);
        // Scrolled to the end: the last button whole, the status bar's end in view.
        const QRect extract(ui(*w).ExtractButton->mapTo(w.get(), QPoint(0, 0)), ui(*w).ExtractButton->size());
        EXPECT_TRUE(view.contains(extract));
        EXPECT_TRUE(view.contains(ui(*w).StatusBar1->mapTo(w.get(), ui(*w).StatusBar1->rect().bottomRight())));
    }
}

} // namespace
} // namespace zivu::test

namespace zivu::test {
namespace {

// Return presses the focused button as Space does; elsewhere it does nothing.
TEST(WindowKeys, ReturnPressesTheFocusedButton)
{
    WindowHarness h;
    auto w = h.open();
    h.nextFile.clear();
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(int(key));
        const int before = h.dialogsShown;
        ui(*w).LoadxISOButton->setFocus();
        QTest::keyClick(ui(*w).LoadxISOButton, key);
        QTest::qWait(key == Qt::Key_Space ? 0 : 300); // a pressed look first, then the click
        EXPECT_EQ(h.dialogsShown, before + 1);
    }
    // A disabled button stays as it is.
    ASSERT_FALSE(ui(*w).ExtractButton->isEnabled());
    QTest::keyClick(ui(*w).ExtractButton, Qt::Key_Return);
    QTest::qWait(300);
    EXPECT_FALSE(w->isBusy());
    // The focus shows: the focused button is drawn otherwise than the same one without.
    ui(*w).SaveButton->clearFocus();
    QTest::qWait(50);
    const QImage plain = ui(*w).SaveButton->grab().toImage();
    ui(*w).SaveButton->setFocus();
    QTest::qWait(50);
    EXPECT_NE(ui(*w).SaveButton->grab().toImage(), plain);
}

// A host name as long as DNS allows, with its port: taken whole, the field as wide as ever.
TEST(WindowEdits, TheIpFieldTakesALongHostName)
{
    WindowHarness h;
    auto w = h.open();
    const int width = ui(*w).XboxIPEdit->width();
    QString host;
    while (host.size() < 253)
        host += QStringLiteral("xbox-living-room.home.arpa.").left(253 - host.size());
    ui(*w).XboxIPEdit->setFocus();
    QTest::keyClicks(ui(*w).XboxIPEdit, host + QStringLiteral(":2121"));
    EXPECT_EQ(ui(*w).XboxIPEdit->text(), host + QStringLiteral(":2121"));
    QTest::keyClick(ui(*w).XboxIPEdit, Qt::Key_X);
    EXPECT_EQ(ui(*w).XboxIPEdit->text().size(), 259);
    EXPECT_EQ(ui(*w).XboxIPEdit->width(), width);
    ui(*w).XboxIPEdit->setText(QStringLiteral("xbox-living-room.home.arpa:2121"));
    const auto address = parseConsoleAddress(ui(*w).XboxIPEdit->text(), 21);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, QStringLiteral("xbox-living-room.home.arpa"));
    EXPECT_EQ(address->port, 2121);
}

} // namespace
} // namespace zivu::test
