// SPDX-License-Identifier: MIT
// Abort against consoles that stop answering or take their data slowly: a wait for the
// console ends at once, a transfer that moves goes on to its end.
#include "app/main_window.h"
#include "image/image_writer.h"
#include "tests/app/window_harness.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace zivu::test {
namespace {

QString msg(TForm1& w, const char* key)
{
    return w.messages().MessageText(QString::fromLatin1(key));
}

// A window, its program folder and a scripted console, for one run.
struct AbortRig {
    // An image of one file of `bytes`, then a small one.
    QString image(int bytes)
    {
        const QString root = work_.filePath(QStringLiteral("tree"));
        QDir().mkpath(root + QStringLiteral("/sub"));
        writeAll(root + QStringLiteral("/sub/a_first.bin"), QByteArray(bytes, 'a'));
        writeAll(root + QStringLiteral("/sub/b_next.bin"), "next");
        const QString path = work_.filePath(QStringLiteral("image.iso"));
        packImage(root, path);
        return path;
    }
    // A Vexlo run against the scripted console with faults; the window is left running.
    void start(const QStringList& faults, const QString& imagePath)
    {
        log_ = work_.filePath(QStringLiteral("console.log"));
        const quint16 port = server_.start(QStringLiteral("tests/support/console_ftpd.py"),
                                           QStringList{QStringLiteral("--log"), log_, QStringLiteral("--password"),
                                                       QStringLiteral("pw"), QStringLiteral("--time-limit"),
                                                       QStringLiteral("90")} +
                                               faults);
        ASSERT_NE(port, 0);
        w_ = h_.open();
        ASSERT_TRUE(h_.load(*w_, imagePath));
        ui(*w_).XboxIPEdit->setText(QStringLiteral("127.0.0.1:%1").arg(port));
        ui(*w_).LoginEdit->setText(QStringLiteral("xbox"));
        ui(*w_).PassEdit->setText(QStringLiteral("pw"));
        ui(*w_).PartEdit->setText(QStringLiteral("/E/Games"));
        ui(*w_).XboxDirEdit->setText(QStringLiteral("Game"));
        QTest::mouseClick(ui(*w_).RadioGroupItems[1], Qt::LeftButton);
        boxesBefore_ = h_.boxes.size();
        QTest::mouseClick(ui(*w_).ExtractButton, Qt::LeftButton);
        ASSERT_TRUE(w_->isBusy());
    }
    QList<QByteArray> commands() const
    {
        QList<QByteArray> got;
        for (const QByteArray& line : readAll(log_).split('\n'))
            if (!line.trimmed().isEmpty() && !line.startsWith("--"))
                got << line.trimmed();
        return got;
    }
    // The abort ending as the window shows it, once the run is over.
    void expectAbortEnding()
    {
        ASSERT_GE(h_.boxes.size(), boxesBefore_ + 1);
        EXPECT_EQ(h_.boxes.back().text, msg(*w_, "Str6") + u'\n' + msg(*w_, "Str7"));
        EXPECT_EQ(w_->panelText(0), msg(*w_, "Str41"));
        EXPECT_EQ(w_->panelText(1), msg(*w_, "Str41"));
        EXPECT_FALSE(ui(*w_).Timer1->isActive()) << "the clock stops";
        EXPECT_EQ(ui(*w_).ProgressBar1->positionKb(), 0u);
        EXPECT_EQ(ui(*w_).ProgressBar2->positionKb(), 0u);
        EXPECT_EQ(ui(*w_).ProgressBar3->positionKb(), 0u);
        EXPECT_TRUE(ui(*w_).ExtractButton->isEnabled()) << "confirmed, with the image still open";
        // Nothing the run made is left in temp.
        EXPECT_TRUE(QDir(h_.tempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << QDir(h_.tempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u' ').toStdString();
    }

    QTemporaryDir work_;
    QString log_;
    ScriptServer server_;
    WindowHarness h_;
    std::unique_ptr<TForm1> w_;
    std::size_t boxesBefore_ = 0;
};

// The console stops answering: at a reply, or with a data connection it never reads.
TEST(WindowAbort, AnAbortCutsAWaitForTheConsoleAtOnce)
{
    struct Case {
        const char* name;
        QStringList faults;
        bool uploading; // the wait comes during a STOR
    };
    const Case cases[] = {
        {"a reply that never comes", {QStringLiteral("--silent"), QStringLiteral("MKD")}, false},
        {"a data connection never read", {QStringLiteral("--stall-stor")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AbortRig r;
        r.start(c.faults, r.image(256 * 1024));
        ASSERT_FALSE(HasFatalFailure());
        // Until the run waits: a while after the MKD, or the upload stuck a while.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return r.commands().contains(c.uploading ? "STOR a_first.bin" : "MKD Game"); }, 10000));
        QTest::qWait(c.uploading ? 3000 : 500);
        ASSERT_TRUE(r.w_->isBusy());
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(ui(*r.w_).AbortButton, Qt::LeftButton);
        ASSERT_TRUE(WindowHarness::waitIdle(*r.w_, 25000));
        // Well inside the 30-s limit: at once, or after the DELE of a file the console began.
        EXPECT_LT(t.elapsed(), 5000);
        r.expectAbortEnding();
        if (c.uploading) {
            EXPECT_TRUE(r.commands().contains("DELE a_first.bin")) << "the console's part of the file goes";
        }
        EXPECT_FALSE(r.commands().contains("STOR b_next.bin"));
    }
}

// A slow console still takes the data: the file goes to its end, then the abort ending.
TEST(WindowAbort, AnAbortDuringAMovingTransferLetsTheFileFinish)
{
    AbortRig r;
    r.start({QStringLiteral("--read-rate"), QStringLiteral("400000")}, r.image(1600 * 1024));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui(*r.w_).ProgressBar2->positionKb() >= 200; }, 15000));
    QTest::mouseClick(ui(*r.w_).AbortButton, Qt::LeftButton);
    EXPECT_EQ(r.w_->panelText(0), msg(*r.w_, "Str220"));
    ASSERT_TRUE(WindowHarness::waitIdle(*r.w_, 25000));
    r.expectAbortEnding();
    const QList<QByteArray> got = r.commands();
    EXPECT_TRUE(got.contains("STOR a_first.bin"));
    EXPECT_FALSE(got.contains("DELE a_first.bin")) << "the file went to its end";
    EXPECT_FALSE(got.contains("STOR b_next.bin")) << "nothing after the abort";
}

} // namespace
} // namespace zivu::test

namespace zivu::test {
namespace {

// Closing the window cuts the upload; the local copy of the file goes with the console's.
TEST(WindowClose, ClosingDuringAnUploadLeavesNothingInTemp)
{
    // A big file goes up while it is copied, still unnamed; a smaller one is named first.
    for (const int bytes : {12 << 20, 2 << 20}) {
        SCOPED_TRACE(bytes);
        AbortRig r;
        r.start({QStringLiteral("--stall-stor")}, r.image(bytes));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(QTest::qWaitFor([&] { return r.commands().contains("STOR a_first.bin"); }, 15000));
        QTest::qWait(300);
        r.w_->close();
        ASSERT_TRUE(WindowHarness::waitIdle(*r.w_, 40000));
        EXPECT_FALSE(r.w_->isVisible());
        EXPECT_TRUE(r.commands().contains("DELE a_first.bin"));
        const QDir temp(r.h_.tempFolder());
        EXPECT_TRUE(temp.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << temp.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(u' ').toStdString();
    }
}

// A run ended by an error is over too: the clock stops, the status line says why.
TEST(WindowClock, StopsAtEveryEnding)
{
    AbortRig r;
    r.start({QStringLiteral("--silent"), QStringLiteral("NOOP")}, r.image(1024));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WindowHarness::waitIdle(*r.w_));
    // A Vexlo run that ends well, then one the console refuses (the game folder exists now).
    ASSERT_GE(r.h_.boxes.size(), r.boxesBefore_ + 1);
    EXPECT_FALSE(ui(*r.w_).Timer1->isActive());
    ASSERT_TRUE(r.h_.load(*r.w_, r.work_.filePath(QStringLiteral("image.iso"))));
    QTest::mouseClick(ui(*r.w_).RadioGroupItems[1], Qt::LeftButton);
    ui(*r.w_).PassEdit->setText(QStringLiteral("wrong"));
    const std::size_t before = r.h_.boxes.size();
    ASSERT_TRUE(r.h_.extract(*r.w_));
    ASSERT_EQ(r.h_.boxes.size(), before + 1);
    EXPECT_EQ(r.h_.boxes.back().icon, QMessageBox::Critical);
    EXPECT_FALSE(ui(*r.w_).Timer1->isActive()) << "the clock stops at an error";
    const QString shown = ui(*r.w_).ElapsedLabel->text();
    QTest::qWait(1200);
    EXPECT_EQ(ui(*r.w_).ElapsedLabel->text(), shown);
    EXPECT_NE(r.w_->panelText(0), QStringLiteral("Connecting to Xbox..."));
    EXPECT_EQ(r.w_->panelText(0) + u'.', r.h_.boxes.back().text);
}

} // namespace
} // namespace zivu::test
