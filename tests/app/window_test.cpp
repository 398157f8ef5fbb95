// SPDX-License-Identifier: MIT
// The window driven as a user drives it: clicks, the open dialog and the message boxes
// answered through the window's hooks, a real pyftpdlib for Vexlo runs.
#include "app/main_window.h"
#include "app/skin_frame.h"
#include "tests/app/window_harness.h"
#include "tests/support/test_support.h"
#include "text/progress_text.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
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

std::uint64_t manifestBytes(const Tree& tree)
{
    std::uint64_t sum = 0;
    for (const auto& [path, item] : tree)
        sum += item.isDir ? 0 : item.size;
    return sum;
}

// The keys of section [Form1], in file order.
QStringList iniKeys(const QString& path)
{
    QStringList keys;
    bool inForm = false;
    for (const QByteArray& raw : readAll(path).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            inForm = line == "[Form1]";
        else if (inForm && line.contains('='))
            keys << QString::fromLatin1(line.left(line.indexOf('=')));
    }
    return keys;
}

// ---------------------------------------------------------------- start

TEST(WindowStart, FirstStartShowsTheBoxAndWritesACompleteLanguageFile)
{
    WindowHarness h;
    auto w = h.open();

    ASSERT_EQ(h.boxes.size(), 1u);
    EXPECT_EQ(h.boxes[0].title, QStringLiteral("Information"));
    EXPECT_EQ(h.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(h.boxes[0].text, msg(*w, "Str52") + u'\n' + msg(*w, "Str53"));
    EXPECT_EQ(w->panelText(0), msg(*w, "Str54"));
    EXPECT_EQ(w->panelText(1), QStringLiteral("..:: zIVU Vexlo ::.."));
    EXPECT_TRUE(w->caption().startsWith(QStringLiteral(".::  zIVU Vexlo v0.5b  ::.")));
    EXPECT_EQ(ui(*w).suiForm1->caption(), w->caption());
    // The task bar shows the application title, once.
    EXPECT_EQ(w->windowTitle(), QStringLiteral("..:: zIVU Vexlo v0.5b ::.."));
    EXPECT_EQ(w->windowHandle()->title(), w->windowTitle());
    // A new language file holds the caption the window is built with.
    EXPECT_EQ(iniLine(h.file(QStringLiteral("language.ini")), "Form1_Caption"),
              "Form1_Caption=" + w->caption().toLatin1());
    EXPECT_EQ(iniLine(h.file(QStringLiteral("language.ini")), "suiForm1_Caption"),
              "suiForm1_Caption=" + w->caption().toLatin1());
    for (QLineEdit* e : {ui(*w).XboxIPEdit, ui(*w).LoginEdit, ui(*w).PassEdit, ui(*w).PartEdit, ui(*w).XboxDirEdit})
        EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();

    // Font, then the window's texts in window order, then the messages in table order.
    QStringList want = {QStringLiteral("Form1_FontName"), QStringLiteral("Form1_FontSize")};
    want << formTextKeys();
    for (const MessageTable::Entry& e : w->messages().entries())
        want << e.key;
    EXPECT_EQ(iniKeys(h.file(QStringLiteral("language.ini"))), want);
    EXPECT_EQ(iniLine(h.file(QStringLiteral("language.ini")), "Str90"), "Str90=" + msg(*w, "Str90").toLatin1());
    EXPECT_FALSE(QFileInfo::exists(h.file(QStringLiteral("settings.txt")))) << "nothing is saved at start";
}

TEST(WindowStart, ControlsHaveTheirPlacesLimitsAndStartStates)
{
    WindowHarness h;
    auto w = h.open();
    struct Control {
        const char* name;
        QRect geometry; // within suiForm1
        bool enabled;
        int maxLength; // edits; 0: none checked
    };
    const Control table[] = {
        {"LoadxISOButton", {16, 56, 80, 27}, true, 0},
        {"SaveButton", {400, 328, 80, 27}, true, 0},
        {"AbortButton", {16, 496, 80, 27}, false, 0},
        {"ExtractButton", {400, 496, 80, 27}, false, 0},
        {"RenXBECheckBox", {24, 200, 97, 17}, false, 0},
        {"RenXBEEdit", {136, 200, 337, 19}, false, 40},
        {"RadioGroup", {16, 250, 209, 106}, false, 0},
        // Wider than designed, to show its longest address; the column beside it moves over.
        // A host name of up to 253, ":" and a port.
        {"XboxIPEdit", {232, 256, ui(*w).XboxIPEdit->width(), 19}, true, 259},
        {"PartEdit", {ui(*w).PartEdit->x(), 256, 481 - ui(*w).PartEdit->x(), 19}, true, 255},
        {"LoginEdit", {232, 296, 89, 19}, true, 0},
        {"XboxDirEdit", {ui(*w).PartEdit->x(), 296, 481 - ui(*w).PartEdit->x(), 19}, true, 255},
        {"PassEdit", {232, 336, 89, 19}, true, 0},
        {"ProgressBar1", {16, 384, 465, 12}, true, 0},
        {"ProgressBar2", {16, 440, 465, 12}, true, 0},
        {"ProgressBar3", {16, 472, 465, 12}, true, 0},
        {"Bevel1", {16, 40, 465, 9}, true, 0},
        {"Bevel2", {16, 120, 465, 106}, true, 0},
        {"StatusBar1", {0, 531, 495, 19}, true, 0},
    };
    for (const Control& c : table) {
        SCOPED_TRACE(c.name);
        auto* widget = ui(*w).suiForm1->findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), c.geometry);
        EXPECT_EQ(widget->isEnabled(), c.enabled);
        if (c.maxLength > 0) {
            auto* e = qobject_cast<QLineEdit*>(widget);
            e->setEnabled(true);
            e->clear();
            QTest::keyClicks(e, QString(c.maxLength + 3, u'x'));
            EXPECT_EQ(e->text().size(), c.maxLength);
            e->clear();
            e->setEnabled(c.enabled);
        }
    }
    // The IP field shows a whole address with its port, and leaves the column beside it room.
    {
        QLineEdit* ip = ui(*w).XboxIPEdit;
        ip->setText(QStringLiteral("255.255.255.255:65535"));
        ip->setCursorPosition(0);
        EXPECT_GE(ip->width(), 89);
        EXPECT_LE(ip->fontMetrics().horizontalAdvance(ip->text()),
                  ip->contentsRect().width() - ip->textMargins().left() - ip->textMargins().right() - 4);
        EXPECT_GE(ui(*w).PartEdit->x(), ip->geometry().right() + 4);
        EXPECT_GE(ui(*w).PartEdit->width(), 100);
        EXPECT_EQ(ui(*w).Label12->x(), ui(*w).PartEdit->x());
        EXPECT_EQ(ui(*w).Label13->x(), ui(*w).PartEdit->x());
        ip->clear();
    }
    EXPECT_EQ(w->objectName(), QStringLiteral("Form1"));
    EXPECT_EQ(ui(*w).suiForm1->geometry(), QRect(1, 0, 495, 550));
    EXPECT_EQ(ui(*w).PassEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w->extractionMode(), -1);
    EXPECT_EQ(ui(*w).StatusPanels[0]->width(), 300);
    EXPECT_EQ(ui(*w).StatusPanels[1]->width(), 150);
    EXPECT_EQ(w->modeItemText(0), QStringLiteral("Local - Extract to Vexlo 'temp' folder"));
    EXPECT_EQ(w->modeItemText(1), QStringLiteral("Vexlo - Extract and transfer 'on-the-fly'"));
    for (QRadioButton* item : ui(*w).RadioGroupItems)
        EXPECT_LE(item->geometry().right(), ui(*w).RadioGroup->width() - 2) << "the item stays inside the group";
    EXPECT_LE(ui(*w).RenXBECheckBox->sizeHint().width(), ui(*w).RenXBECheckBox->width());
    // Every image the window reads first, whatever the case of its name.
    EXPECT_EQ(
        ui(*w).OpenDialog1->nameFilters(),
        QStringList({QStringLiteral("All images (*.iso *.xiso *.cci *.cso)"), QStringLiteral("Xbox ISO (zIVU) (*.iSO)"),
                     QStringLiteral("Other images (*.xiso *.cci *.cso)"), QStringLiteral("All files (*)")}));
    EXPECT_FALSE(ui(*w).OpenDialog1->filter() & QDir::CaseSensitive);
    // The Load button's hint survives the fitting of its text.
    EXPECT_EQ(ui(*w).LoadxISOButton->toolTip(), QStringLiteral("Choose the zIVU to extract"));
    EXPECT_EQ(ui(*w).Timer1->interval(), 100);
    EXPECT_FALSE(ui(*w).Timer1->isActive());
    for (KbProgressBar* bar : {ui(*w).ProgressBar1, ui(*w).ProgressBar2, ui(*w).ProgressBar3})
        EXPECT_EQ(bar->positionKb(), 0u);

    // Tab order of the buttons, the edits and the check box.
    const QWidget* order[] = {ui(*w).LoadxISOButton, ui(*w).XboxIPEdit,     ui(*w).LoginEdit,  ui(*w).PassEdit,
                              ui(*w).PartEdit,       ui(*w).XboxDirEdit,    ui(*w).SaveButton, ui(*w).AbortButton,
                              ui(*w).ExtractButton,  ui(*w).RenXBECheckBox, ui(*w).RenXBEEdit};
    std::vector<const QWidget*> chain;
    const QWidget* at = order[0];
    for (int guard = 0; guard < 500 && chain.size() < std::size(order); ++guard, at = at->nextInFocusChain()) {
        if (std::find(std::begin(order), std::end(order), at) != std::end(order))
            chain.push_back(at);
    }
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), std::begin(order), std::end(order)));

    // Texts from images and servers never turn into markup.
    for (QLabel* l : ui(*w).suiForm1->findChildren<QLabel*>())
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
}

// ---------------------------------------------------------------- load

TEST(WindowLoad, BasicImageShowsItsFiguresAndWaitsForAMode)
{
    WindowHarness h;
    auto w = h.open();
    ASSERT_TRUE(h.load(*w, basicIso()));
    const Tree tree = readManifest(fixturePath(QStringLiteral("basic.manifest")));
    const std::uint64_t bytes = manifestBytes(tree);

    EXPECT_EQ(ui(*w).xISOFilenameLabel->text(),
              QStringLiteral("basic.iso, %1 Kb").arg(QFileInfo(basicIso()).size() / 1024));
    EXPECT_EQ(ui(*w).HeaderIDLabel->text(), msg(*w, "Str15"));
    EXPECT_EQ(ui(*w).TailIDLabel->text(), msg(*w, "Str15"));
    EXPECT_EQ(ui(*w).NumFilesLabel->text(), QStringLiteral("15"));
    EXPECT_EQ(ui(*w).NumFoldersLabel->text(), QStringLiteral("5"));
    EXPECT_EQ(ui(*w).xISOSizeLabel->text(), sizeKbText(bytes));
    EXPECT_EQ(ui(*w).XBETitleLabel->text(), QStringLiteral("Basic Fixture"));
    EXPECT_EQ(w->panelText(0), msg(*w, "Str4"));
    EXPECT_EQ(ui(*w).ProgressBar1->maximumKb(), bytes / 1024);
    EXPECT_EQ(ui(*w).ProgressBar3->maximumKb(), bytes / 1024);
    EXPECT_TRUE(ui(*w).RadioGroup->isEnabled());
    EXPECT_EQ(w->extractionMode(), -1);
    EXPECT_TRUE(ui(*w).RenXBECheckBox->isEnabled());
    EXPECT_FALSE(ui(*w).RenXBEEdit->isEnabled());
    EXPECT_FALSE(ui(*w).ExtractButton->isEnabled());

    // A mode click enables Extract, also a click on the item already chosen.
    QTest::mouseClick(ui(*w).RadioGroupItems[1], Qt::LeftButton);
    EXPECT_TRUE(ui(*w).ExtractButton->isEnabled());
    EXPECT_EQ(w->extractionMode(), 1);
    QTest::mouseClick(ui(*w).RadioGroupItems[1], Qt::LeftButton);
    EXPECT_TRUE(ui(*w).ExtractButton->isEnabled());

    // An image without DEFAULT.XBE shows no title, not the one of the image before.
    ASSERT_TRUE(h.load(*w, fixturePath(QStringLiteral("deep.iso"))));
    EXPECT_EQ(ui(*w).XBETitleLabel->text(), QString());
    EXPECT_EQ(ui(*w).NumFilesLabel->text(), QStringLiteral("40"));

    // Loading again clears the mode without a click, so Extract waits for one again.
    ASSERT_TRUE(h.load(*w, basicIso()));
    EXPECT_EQ(w->extractionMode(), -1);
    EXPECT_FALSE(ui(*w).ExtractButton->isEnabled());

    // The rename edit follows the box and keeps its text.
    QTest::mouseClick(ui(*w).RenXBECheckBox, Qt::LeftButton);
    ASSERT_TRUE(ui(*w).RenXBEEdit->isEnabled());
    QTest::keyClicks(ui(*w).RenXBEEdit, QStringLiteral("New title"));
    QTest::mouseClick(ui(*w).RenXBECheckBox, Qt::LeftButton);
    EXPECT_FALSE(ui(*w).RenXBEEdit->isEnabled());
    EXPECT_EQ(ui(*w).RenXBEEdit->text(), QStringLiteral("New title"));
    QTest::mouseClick(ui(*w).RenXBECheckBox, Qt::LeftButton);
    EXPECT_TRUE(ui(*w).RenXBEEdit->isEnabled());
    EXPECT_EQ(ui(*w).RenXBEEdit->text(), QStringLiteral("New title"));
}

TEST(WindowLoad, CancelReloadsTheEarlierImageAndFirstCancelChangesNothing)
{
    WindowHarness h;
    auto w = h.open();
    ASSERT_TRUE(h.load(*w, QString()));
    EXPECT_EQ(h.dialogsShown, 1);
    EXPECT_TRUE(ui(*w).xISOFilenameLabel->text().isEmpty());
    EXPECT_FALSE(ui(*w).RadioGroup->isEnabled());
    EXPECT_EQ(w->panelText(0), msg(*w, "Str54"));

    ASSERT_TRUE(h.load(*w, basicIso()));
    QTest::mouseClick(ui(*w).RadioGroupItems[0], Qt::LeftButton);
    ASSERT_TRUE(ui(*w).ExtractButton->isEnabled());
    ASSERT_TRUE(h.load(*w, QString())); // cancel: the dialog keeps the last name
    EXPECT_EQ(w->panelText(0), msg(*w, "Str4"));
    EXPECT_EQ(w->extractionMode(), -1);
    EXPECT_FALSE(ui(*w).ExtractButton->isEnabled());
    EXPECT_TRUE(ui(*w).RadioGroup->isEnabled());
}

// Bad images after a good one: the load ends where the check fails, and no run can start
// on the bad image with the good one's figures.
TEST(WindowLoad, FailedLoadsLeaveModeAndExtractOff)
{
    WindowHarness h;
    const QByteArray good = readAll(basicIso());
    auto patched = [&](std::size_t at, const QByteArray& bytes) {
        QByteArray b = good;
        b.replace(static_cast<qsizetype>(at), bytes.size(), bytes);
        return b;
    };
    struct Case {
        const char* name;
        QByteArray bytes;   // null: the file does not exist
        const char* header; // key expected on the header label, null: unchanged
        const char* status; // key expected in panel 0, null: see below
        bool errorBox;
        bool damaged;
    };
    const Case cases[] = {
        {"too_small.iso", good.left(67528), "Str21", "Str23", false, false},
        {"lower_case_id.iso", patched(65536, "microsoft*xbox*media"), "Str14", nullptr, false, false},
        {"missing.iso", QByteArray(), nullptr, nullptr, true, false},
        {"root_beyond_end.iso", patched(65556, QByteArray("\x00\xff\xff\x00", 4)), nullptr, nullptr, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = h.open();
        ASSERT_TRUE(h.load(*w, basicIso()));
        QTest::mouseClick(ui(*w).RadioGroupItems[0], Qt::LeftButton);
        ASSERT_TRUE(ui(*w).ExtractButton->isEnabled());

        const QString path = h.file(QString::fromLatin1(c.name));
        if (!c.bytes.isNull())
            writeAll(path, c.bytes);
        const std::size_t boxesBefore = h.boxes.size();
        ASSERT_TRUE(h.load(*w, path));

        EXPECT_FALSE(ui(*w).RadioGroup->isEnabled());
        EXPECT_FALSE(ui(*w).ExtractButton->isEnabled());
        EXPECT_EQ(w->extractionMode(), -1);
        if (c.header) {
            EXPECT_EQ(ui(*w).HeaderIDLabel->text(), msg(*w, c.header));
        }
        if (c.status) {
            EXPECT_EQ(w->panelText(0), msg(*w, c.status));
        }
        if (std::string(c.name) == "too_small.iso") {
            EXPECT_EQ(ui(*w).TailIDLabel->text(), msg(*w, "Str21"));
            EXPECT_FALSE(ui(*w).AbortButton->isEnabled());
        }
        ASSERT_EQ(h.boxes.size(), boxesBefore + (c.errorBox ? 1 : 0));
        if (c.errorBox) {
            EXPECT_EQ(h.boxes.back().icon, QMessageBox::Critical);
            EXPECT_EQ(h.boxes.back().title, kApplicationTitle);
            EXPECT_TRUE(h.boxes.back().text.endsWith(u'.'));
            // The box of a failed open, for a missing file and a damaged one alike; nothing of
            // the image stays on screen.
            EXPECT_EQ(h.boxes.back().text, w->panelText(0) + (w->panelText(0).endsWith(u'.') ? "" : "."));
            for (QLabel* l : {ui(*w).xISOFilenameLabel, ui(*w).HeaderIDLabel, ui(*w).TailIDLabel, ui(*w).NumFilesLabel,
                              ui(*w).NumFoldersLabel, ui(*w).xISOSizeLabel, ui(*w).XBETitleLabel})
                EXPECT_TRUE(l->text().isEmpty()) << l->objectName().toStdString();
        }
        if (std::string(c.name) == "missing.iso") {
            EXPECT_TRUE(h.boxes.back().text.contains(QStringLiteral("missing.iso")));
        }
        if (c.damaged) {
            EXPECT_NE(w->panelText(0), msg(*w, "Str4"));
            EXPECT_NE(w->panelText(0), msg(*w, "Str19"));
            EXPECT_FALSE(w->panelText(0).isEmpty());
        }
        // Extract on a refused image starts nothing.
        QTest::mouseClick(ui(*w).ExtractButton, Qt::LeftButton);
        EXPECT_FALSE(w->isBusy());
    }
}

// ---------------------------------------------------------------- Local run

TEST(WindowRun, LocalRunRebuildsTheTreeUnderTemp)
{
    WindowHarness h;
    auto w = h.open();
    ASSERT_TRUE(h.load(*w, basicIso()));
    QTest::mouseClick(ui(*w).RadioGroupItems[0], Qt::LeftButton);
    const std::size_t before = h.boxes.size();
    ASSERT_TRUE(h.extract(*w));

    const Tree want = readManifest(fixturePath(QStringLiteral("basic.manifest")));
    EXPECT_EQ(diffTrees(want, readTree(h.tempFolder())), "");
    ASSERT_EQ(h.boxes.size(), before + 1);
    EXPECT_EQ(h.boxes.back().text, msg(*w, "Str31"));
    EXPECT_EQ(h.boxes.back().icon, QMessageBox::Information);
    EXPECT_EQ(w->panelText(0), msg(*w, "Str32"));
    EXPECT_EQ(ui(*w).ProgressBar1->positionKb(), 0u);
    EXPECT_EQ(ui(*w).ProgressBar3->positionKb(), 0u);
    EXPECT_FALSE(ui(*w).Timer1->isActive());
    EXPECT_TRUE(ui(*w).ExtractButton->isEnabled());
    EXPECT_TRUE(ui(*w).AbortButton->isEnabled());
    EXPECT_FALSE(w->imageLoaded());

    // The image is closed now: Extract only says so.
    const QString elapsed = ui(*w).ElapsedLabel->text();
    QTest::mouseClick(ui(*w).ExtractButton, Qt::LeftButton);
    EXPECT_FALSE(w->isBusy());
    EXPECT_EQ(w->panelText(0), msg(*w, "Str90"));
    EXPECT_EQ(h.boxes.size(), before + 1);
    EXPECT_EQ(ui(*w).ElapsedLabel->text(), elapsed);
    EXPECT_EQ(diffTrees(want, readTree(h.tempFolder())), "");

    // Abort after a normal end still sets the flag and turns both buttons off.
    QTest::mouseClick(ui(*w).AbortButton, Qt::LeftButton);
    EXPECT_FALSE(ui(*w).ExtractButton->isEnabled());
    EXPECT_FALSE(ui(*w).AbortButton->isEnabled());
}

// ---------------------------------------------------------------- Vexlo run

class VexloRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(server_.port(), 0) << "pyftpdlib did not start";
        QDir(server_.root()).mkpath(QStringLiteral("E/Games"));
        WindowOptions o = h_.options();
        o.consolePort = server_.port();
        const auto answer = o.answerBox;
        o.answerBox = [this, answer](QMessageBox& box) {
            if (onBox_)
                onBox_(box);
            return answer(box);
        };
        w_ = h_.open(o);
        QTest::keyClicks(ui(*w_).XboxIPEdit, QStringLiteral("127.0.0.1"));
        QTest::keyClicks(ui(*w_).LoginEdit, FtpServer::kUser);
        QTest::keyClicks(ui(*w_).PassEdit, FtpServer::kPassword);
        QTest::keyClicks(ui(*w_).PartEdit, QStringLiteral("/E/Games"));
        QTest::keyClicks(ui(*w_).XboxDirEdit, QStringLiteral("Basic"));
        ASSERT_TRUE(h_.load(*w_, basicIso()));
        QTest::mouseClick(ui(*w_).RadioGroupItems[1], Qt::LeftButton);
    }
    QString gameFolder() const { return QDir(server_.root()).filePath(QStringLiteral("E/Games/Basic")); }

    FtpServer server_;
    WindowHarness h_;
    std::unique_ptr<TForm1> w_;
    std::function<void(QMessageBox&)> onBox_; // before each box is answered
};

TEST_F(VexloRun, UploadsTheTreeAndReports)
{
    const std::size_t before = h_.boxes.size();
    bool sawUpload = false;
    QObject::connect(ui(*w_).ProgressBar2, &QProgressBar::valueChanged, [&](int) { sawUpload = true; });
    ASSERT_TRUE(h_.extract(*w_));

    const Tree want = readManifest(fixturePath(QStringLiteral("basic.manifest")));
    EXPECT_EQ(diffTrees(want, readTree(gameFolder())), "");
    ASSERT_EQ(h_.boxes.size(), before + 1);
    EXPECT_EQ(h_.boxes.back().text, msg(*w_, "Str38"));
    EXPECT_EQ(w_->panelText(0), msg(*w_, "Str34"));
    EXPECT_EQ(w_->panelText(1), msg(*w_, "Str33"));
    EXPECT_EQ(ui(*w_).ProgressBar1->positionKb(), 0u);
    EXPECT_EQ(ui(*w_).ProgressBar2->positionKb(), 0u);
    EXPECT_EQ(ui(*w_).ProgressBar3->positionKb(), 0u);
    EXPECT_TRUE(ui(*w_).AvSpeedLabel->text().isEmpty());
    EXPECT_FALSE(ui(*w_).Timer1->isActive());
    EXPECT_FALSE(ui(*w_).ElapsedLabel->text().isEmpty());
    EXPECT_TRUE(sawUpload);
    // Every local copy went once it was uploaded.
    EXPECT_EQ(diffTrees({}, readTree(h_.tempFolder())), "");
}

TEST_F(VexloRun, PressesDuringTheRunAreIgnored)
{
    QTest::mouseClick(ui(*w_).ExtractButton, Qt::LeftButton);
    ASSERT_TRUE(w_->isBusy());
    const int dialogs = h_.dialogsShown;
    QTest::mouseClick(ui(*w_).LoadxISOButton, Qt::LeftButton);
    QTest::mouseClick(ui(*w_).ExtractButton, Qt::LeftButton);
    EXPECT_EQ(h_.dialogsShown, dialogs);
    ASSERT_TRUE(WindowHarness::waitIdle(*w_));
    EXPECT_EQ(w_->panelText(0), msg(*w_, "Str34"));
    const Tree want = readManifest(fixturePath(QStringLiteral("basic.manifest")));
    EXPECT_EQ(diffTrees(want, readTree(gameFolder())), "");
}

// Abort while the run waits between folders; the box's answer decides whether Extract
// comes back.
TEST_F(VexloRun, AbortEndsTheRunWithTheAbortBox)
{
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "closed otherwise");
        if (!ok) {
            // A second round on a fresh game folder.
            QDir(gameFolder()).removeRecursively();
            ASSERT_TRUE(h_.load(*w_, basicIso()));
            QTest::mouseClick(ui(*w_).RadioGroupItems[1], Qt::LeftButton);
        }
        const std::size_t before = h_.boxes.size();
        h_.boxAnswers = {ok};
        QTest::mouseClick(ui(*w_).ExtractButton, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w_->panelText(1).startsWith(QStringLiteral("PWD: ")); }, 10000));
        QTest::mouseClick(ui(*w_).AbortButton, Qt::LeftButton);
        EXPECT_FALSE(ui(*w_).ExtractButton->isEnabled());
        EXPECT_FALSE(ui(*w_).AbortButton->isEnabled());
        ASSERT_TRUE(WindowHarness::waitIdle(*w_));

        ASSERT_EQ(h_.boxes.size(), before + 1);
        EXPECT_EQ(h_.boxes.back().text, msg(*w_, "Str6") + u'\n' + msg(*w_, "Str7"));
        EXPECT_EQ(w_->panelText(0), msg(*w_, "Str41"));
        EXPECT_EQ(w_->panelText(1), msg(*w_, "Str41"));
        for (KbProgressBar* bar : {ui(*w_).ProgressBar1, ui(*w_).ProgressBar2, ui(*w_).ProgressBar3})
            EXPECT_EQ(bar->positionKb(), 0u);
        EXPECT_FALSE(ui(*w_).Timer1->isActive());
        EXPECT_TRUE(w_->imageLoaded());
        EXPECT_EQ(ui(*w_).ExtractButton->isEnabled(), ok);
        EXPECT_FALSE(ui(*w_).AbortButton->isEnabled());
        // Not the whole tree went up.
        const Tree want = readManifest(fixturePath(QStringLiteral("basic.manifest")));
        EXPECT_NE(diffTrees(want, readTree(gameFolder())), "");
    }
}

TEST_F(VexloRun, ClosingDuringTheRunStopsItAndCloses)
{
    QTest::mouseClick(ui(*w_).ExtractButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w_->panelText(1).startsWith(QStringLiteral("PWD: ")); }, 10000));
    const std::size_t before = h_.boxes.size();
    EXPECT_FALSE(w_->close()) << "the window waits for the run";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w_->isVisible(); }, 10000));
    EXPECT_FALSE(w_->isBusy());
    EXPECT_EQ(h_.boxes.size(), before) << "no box once the window closes";
}

TEST_F(VexloRun, RunErrorShowsTheErrorBoxAndKeepsTheImage)
{
    // The game folder is there already: its MKD is refused, the question whether to send
    // only what is missing gets No, and the run ends with the MKD's error.
    QDir(server_.root()).mkpath(QStringLiteral("E/Games/Basic"));
    const std::size_t before = h_.boxes.size();
    h_.boxAnswers = {false};
    ASSERT_TRUE(h_.extract(*w_));
    ASSERT_EQ(h_.boxes.size(), before + 2);
    EXPECT_EQ(h_.boxes[before].icon, QMessageBox::Question);
    EXPECT_EQ(h_.boxes[before].text, msg(*w_, "Str160"));
    EXPECT_TRUE(h_.boxes.back().text.contains(QStringLiteral("MKD Basic: 550"))) << h_.boxes.back().text.toStdString();
    EXPECT_TRUE(QDir(gameFolder()).isEmpty()) << "No sends nothing";
    EXPECT_EQ(h_.boxes.back().icon, QMessageBox::Critical);
    EXPECT_EQ(h_.boxes.back().title, kApplicationTitle);
    EXPECT_FALSE(h_.boxes.back().text.isEmpty());
    EXPECT_TRUE(w_->imageLoaded());
    EXPECT_TRUE(ui(*w_).ExtractButton->isEnabled());
    EXPECT_TRUE(ui(*w_).AbortButton->isEnabled());
    EXPECT_NE(w_->panelText(0), msg(*w_, "Str34"));
}

// An upload cut short, run again: Yes to the question sends only what the console lacks
// (a file missing, one of another size) and the end box says what was skipped and sent.
TEST_F(VexloRun, ExistingGameFolderAskedYesSendsOnlyWhatIsMissing)
{
    ASSERT_TRUE(h_.extract(*w_));
    const Tree want = readManifest(fixturePath(QStringLiteral("basic.manifest")));
    ASSERT_EQ(diffTrees(want, readTree(gameFolder())), "");
    ASSERT_TRUE(QFile::remove(gameFolder() + QStringLiteral("/media/zeta.dat")));
    writeAll(gameFolder() + QStringLiteral("/odd.bin"), "cut");
    std::uint64_t files = 0, bytes = 0;
    for (const auto& [path, item] : want)
        if (!item.isDir) {
            ++files;
            bytes += item.size;
        }

    ASSERT_TRUE(h_.load(*w_, basicIso()));
    QTest::mouseClick(ui(*w_).RadioGroupItems[1], Qt::LeftButton);
    const std::size_t before = h_.boxes.size();
    h_.boxAnswers = {true, true};
    ASSERT_TRUE(h_.extract(*w_));
    ASSERT_EQ(h_.boxes.size(), before + 2);
    EXPECT_EQ(h_.boxes[before].icon, QMessageBox::Question);
    EXPECT_EQ(h_.boxes[before].text, msg(*w_, "Str160"));
    const QString figures = w_->messages().format(
        QStringLiteral("Str163"),
        {QString::number(files - 2), QString::number(bytes - 6200), QStringLiteral("2"), QStringLiteral("6200")});
    EXPECT_EQ(h_.boxes.back().text, msg(*w_, "Str38") + u'\n' + figures);
    EXPECT_EQ(w_->panelText(0), msg(*w_, "Str34") + u' ' + figures);
    EXPECT_EQ(diffTrees(want, readTree(gameFolder())), "");
    EXPECT_EQ(diffTrees({}, readTree(h_.tempFolder())), "") << "no local copy stays";
}

// A resume: what the console holds already counts on the total bar as sent, and the clock
// counts from Extract, the question's time included.
TEST_F(VexloRun, AResumeCountsWhatTheConsoleHoldsAndTimesFromExtract)
{
    std::uint64_t totalAtEnd = 0;
    onBox_ = [&](QMessageBox& box) {
        if (box.icon() == QMessageBox::Question)
            QTest::qWait(1200); // the user thinks it over
        else
            totalAtEnd = ui(*w_).ProgressBar3->positionKb();
    };
    ASSERT_TRUE(h_.extract(*w_));
    const std::uint64_t whole = totalAtEnd; // every file sent
    ASSERT_GT(whole, 0u);
    ASSERT_TRUE(QFile::remove(gameFolder() + QStringLiteral("/media/zeta.dat")));
    ASSERT_TRUE(h_.load(*w_, basicIso()));
    QTest::mouseClick(ui(*w_).RadioGroupItems[1], Qt::LeftButton);
    totalAtEnd = 0;
    h_.boxAnswers = {true, true};
    ASSERT_TRUE(h_.extract(*w_));
    EXPECT_EQ(totalAtEnd, whole) << "the files found on the console count as done";
    EXPECT_NE(ui(*w_).ElapsedLabel->text(), elapsedText(0, w_->locale())) << "the clock ran while the question was up";
}

} // namespace
} // namespace zivu::test
