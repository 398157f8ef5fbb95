// SPDX-License-Identifier: MIT
// The window refuses a run whose names it would meet on the way, before it connects.
#include "app/main_window.h"
#include "tests/app/window_harness.h"
#include "tests/image/table_builder.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zivu::test {
namespace {

using NamedFiles = std::vector<std::pair<std::string, QByteArray>>;

QString basicIso()
{
    return fixturePath(QStringLiteral("basic.iso"));
}

// Files in the root of a built image.
QString namesImage(const QString& path, const NamedFiles& files)
{
    // Room for 100 sectors of 2048 bytes. File data starts at sector 60 and each file gets one
    // sector, so an entry's bytes must fit in 2048 and at most 40 entries fit.
    ImageBuilder b(100 * 2048);
    std::vector<RawEntry> root;
    std::uint32_t sector = 60;
    for (const auto& [name, bytes] : files) {
        // put is given a byte offset, so the sector is multiplied by its size: sector 60 lies at
        // 60 * 2048 = 122880.
        b.put(sector * 2048ull, bytes);
        // The entry must name the sector just filled, so the counter moves on only after its old
        // value has been taken.
        root.push_back(file(name, static_cast<std::uint32_t>(bytes.size()), sector++));
    }
    // The descriptor points at sector 33 for a root table of 2048 bytes, and the table is then
    // placed in that same sector; the two have to agree.
    b.descriptor(33, 2048).table(33, chainTable(root));
    b.writeTo(path);
    return path;
}

// A scripted console whose log shows every connection, so a refused run can be seen not to
// have connected at all.
class WindowNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = images_.filePath(QStringLiteral("console.log"));
        port_ = console_.start(QStringLiteral("tests/support/console_ftpd.py"),
                               {QStringLiteral("--log"), log_, QStringLiteral("--password"), QStringLiteral("pw"),
                                QStringLiteral("--time-limit"), QStringLiteral("60")});
        // Port 0 means the console did not start. The fatal failure keeps the test body from
        // running with w_ still null.
        ASSERT_NE(port_, 0);
        WindowOptions o = h_.options();
        o.consolePort = port_;
        w_ = h_.open(o);
        QTest::keyClicks(ui(*w_).XboxIPEdit, QStringLiteral("127.0.0.1"));
        QTest::keyClicks(ui(*w_).LoginEdit, QStringLiteral("xbox"));
        QTest::keyClicks(ui(*w_).PassEdit, QStringLiteral("pw"));
        QTest::keyClicks(ui(*w_).PartEdit, QStringLiteral("/E"));
        caseImage_ = namesImage(images_.filePath(QStringLiteral("case.iso")),
                                {{"Game.xbe", "first"}, {"GAME.XBE", "second"}});
        // Two of the three names are unusable; "fine" is there to show that a good name is not
        // counted among them.
        unsafeImage_ = namesImage(images_.filePath(QStringLiteral("unsafe.iso")),
                                  {{"fine", "x"}, {"..", "up"}, {"new\nline", "y"}});
    }
    void setGameFolder(const QString& name)
    {
        // keyClicks types into whatever text is there, so the folder of the previous case has to
        // go first. An empty name leaves the field empty.
        ui(*w_).XboxDirEdit->clear();
        QTest::keyClicks(ui(*w_).XboxDirEdit, name);
    }
    // A log that does not exist yet reads as empty, the same as a console nobody has reached.
    QByteArray logged() const { return QFileInfo::exists(log_) ? readAll(log_) : QByteArray(); }
    QStringList tempEntries() const
    {
        return QDir(h_.tempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Members are destroyed in reverse order: the window goes before its harness, then the
    // console, and last the folder that holds the log and the images.
    QTemporaryDir images_;
    ScriptServer console_;
    quint16 port_ = 0;
    QString log_;
    QString caseImage_, unsafeImage_;
    WindowHarness h_;
    std::unique_ptr<TForm1> w_;
};

TEST_F(WindowNames, FindingsShowInTheErrorBoxBeforeAnyConnection)
{
    struct Case {
        const char* what;
        QString image;
        int mode;
        QString gameFolder;
        QString shown;      // part of the box's text
        bool focusOnFolder; // else the focus stays on Extract
    };
    // The first four cases fault the game folder, the rest the image's names. 43 one-byte letters
    // are one over the limit of 42. For unsafe.iso the box gives the count, 2, and shows the line
    // break as a backslash and an n.
    const std::vector<Case> cases = {
        {"empty game folder", basicIso(), 1, QString(), QStringLiteral("The game folder name is empty."), true},
        {"game folder with a colon", basicIso(), 1, QStringLiteral("Halo: CE"),
         QStringLiteral("The game folder name Halo: CE cannot be stored on the console"), true},
        {"game folder of 43 bytes", basicIso(), 1, QString(43, u'g'), QStringLiteral("longer than 42 bytes"), true},
        {"game folder ..", basicIso(), 1, QStringLiteral(".."), QStringLiteral("not usable as a file name"), true},
        {"names equal but for case", caseImage_, 1, QStringLiteral("Game"),
         QStringLiteral("GAME.XBE (equal to Game.xbe when case is ignored)"), false},
        {"unsafe names, Vexlo", unsafeImage_, 1, QStringLiteral("Game"),
         QStringLiteral("(2): .. (not usable as a file name), new\\nline (not usable"), false},
        {"unsafe names, Local", unsafeImage_, 0, QStringLiteral("Game"),
         QStringLiteral(".. (not usable as a file name)"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(h_.load(*w_, c.image));
        ASSERT_TRUE(w_->imageLoaded());
        QTest::mouseClick(ui(*w_).RadioGroupItems[c.mode], Qt::LeftButton);
        setGameFolder(c.gameFolder);
        // Boxes pile up in the harness across cases, so each case counts from here; exactly one
        // more makes boxes.back() this run's box.
        const std::size_t before = h_.boxes.size();
        ASSERT_TRUE(h_.extract(*w_, 10000));
        ASSERT_EQ(h_.boxes.size(), before + 1);
        EXPECT_EQ(h_.boxes.back().icon, QMessageBox::Critical);
        EXPECT_TRUE(h_.boxes.back().text.contains(c.shown)) << h_.boxes.back().text.toStdString();
        if (c.focusOnFolder) {
            EXPECT_TRUE(ui(*w_).XboxDirEdit->hasFocus());
        } else {
            EXPECT_FALSE(ui(*w_).XboxDirEdit->hasFocus());
        }
        EXPECT_FALSE(ui(*w_).Timer1->isActive()) << "the run's clock started";
        EXPECT_TRUE(w_->imageLoaded()) << "Extract may be pressed again once mended";
        EXPECT_TRUE(ui(*w_).ExtractButton->isEnabled());
        EXPECT_EQ(tempEntries(), QStringList()) << "written before the refusal";
        // One console serves all the cases and its log is never cleared, so an empty log also
        // vouches for the cases before.
        EXPECT_EQ(logged(), QByteArray()) << "the console heard from the window";
    }

    // The same window goes ahead once the name is mended: the console hears from it.
    ASSERT_TRUE(h_.load(*w_, basicIso()));
    QTest::mouseClick(ui(*w_).RadioGroupItems[1], Qt::LeftButton);
    setGameFolder(QStringLiteral("Basic"));
    ASSERT_TRUE(h_.extract(*w_, 30000));
    EXPECT_TRUE(logged().contains("-- connected"));
    EXPECT_TRUE(logged().contains("MKD Basic"));
}

TEST_F(WindowNames, TwinNamesAreADamagedTreeAndNothingMayRun)
{
    // The equal names are the first and third entries, with another between them, so comparing
    // neighbours in the list would not find them.
    const QString twins = namesImage(images_.filePath(QStringLiteral("twins.iso")),
                                     {{"same", "1"}, {"other", "2"}, {"same", "3"}});
    // A true result says only that the load came to its end; whether the image was accepted is
    // asked of imageLoaded.
    ASSERT_TRUE(h_.load(*w_, twins));
    EXPECT_FALSE(w_->imageLoaded());
    EXPECT_FALSE(ui(*w_).RadioGroup->isEnabled());
    EXPECT_EQ(w_->panelText(0), QStringLiteral("Damaged image at same: a name occurs twice in one folder"));
}

TEST_F(WindowNames, LocalRunKeepsNamesEqualButForCase)
{
    ASSERT_TRUE(h_.load(*w_, caseImage_));
    QTest::mouseClick(ui(*w_).RadioGroupItems[0], Qt::LeftButton);
    const std::size_t before = h_.boxes.size();
    ASSERT_TRUE(h_.extract(*w_));
    ASSERT_EQ(h_.boxes.size(), before + 1);
    EXPECT_EQ(h_.boxes.back().icon, QMessageBox::Information) << h_.boxes.back().text.toStdString();
    // Both files can exist side by side only where the file system tells case apart. Different
    // contents show that neither overwrote the other.
    EXPECT_EQ(readAll(QDir(h_.tempFolder()).filePath(QStringLiteral("Game.xbe"))), "first");
    EXPECT_EQ(readAll(QDir(h_.tempFolder()).filePath(QStringLiteral("GAME.XBE"))), "second");
}

} // namespace
} // namespace zivu::test
