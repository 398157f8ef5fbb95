// Images that reach the window without its open dialog: dropped on it, or given to the
// program as its argument.
#include "app/main_window.h"
#include "tests/app/window_harness.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

namespace zivu::test {
namespace {

QString basicIso() { return fixturePath(QStringLiteral("basic.iso")); }

// What the window shows of a loaded image.
QStringList figures(const TForm1& w)
{
    return {w.xISOFilenameLabel->text(), w.HeaderIDLabel->text(), w.NumFilesLabel->text(),
            w.NumFoldersLabel->text(), w.xISOSizeLabel->text(), w.XBETitleLabel->text()};
}

// A drag that enters over one of the window's labels and is dropped there, as a file
// manager does it; returns whether the enter was accepted.
bool dragAndDrop(TForm1& w, const QMimeData& data)
{
    QWidget* target = w.Label1;
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    const bool accepted = enter.isAccepted();
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return accepted;
}

TEST(WindowOpen, ADroppedImageLoadsAsTheLoadButtonLoadsIt)
{
    WindowHarness viaButton;
    auto reference = viaButton.open();
    ASSERT_TRUE(viaButton.load(*reference, basicIso()));
    ASSERT_TRUE(reference->imageLoaded());

    WindowHarness h;
    auto w = h.open();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(basicIso())});
    EXPECT_TRUE(dragAndDrop(*w, data));
    ASSERT_TRUE(WindowHarness::waitIdle(*w));
    EXPECT_TRUE(w->imageLoaded());
    EXPECT_EQ(h.dialogsShown, 0);
    EXPECT_EQ(figures(*w), figures(*reference));
    EXPECT_TRUE(w->RadioGroup->isEnabled());
}

TEST(WindowOpen, DropsThatAreNotOneLocalFileAreRefused)
{
    struct Case {
        const char* what;
        QList<QUrl> urls; // none: text only
    };
    const Case cases[] = {
        {"two files", {QUrl::fromLocalFile(basicIso()), QUrl::fromLocalFile(fixturePath("deep.iso"))}},
        {"a remote file", {QUrl(QStringLiteral("ftp://127.0.0.1/basic.iso"))}},
        {"text", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHarness h;
        auto w = h.open();
        QMimeData data;
        if (c.urls.isEmpty())
            data.setText(basicIso());
        else
            data.setUrls(c.urls);
        EXPECT_FALSE(dragAndDrop(*w, data));
        EXPECT_FALSE(w->isBusy());
        ASSERT_TRUE(WindowHarness::waitIdle(*w));
        EXPECT_FALSE(w->imageLoaded());
        EXPECT_TRUE(w->xISOFilenameLabel->text().isEmpty());
    }
}

TEST(WindowOpen, AnOpenedImageIsTheOneACancelledDialogLoadsAgain)
{
    WindowHarness h;
    auto w = h.open();
    w->openImage(fixturePath(QStringLiteral("deep.iso")));
    ASSERT_TRUE(WindowHarness::waitIdle(*w));
    ASSERT_TRUE(w->imageLoaded());
    EXPECT_EQ(w->NumFilesLabel->text(), QStringLiteral("40"));

    // The window forgets the figures as a load begins, so a reload shows them anew.
    ASSERT_TRUE(h.load(*w, QString()));
    EXPECT_EQ(h.dialogsShown, 1);
    EXPECT_TRUE(w->imageLoaded());
    EXPECT_TRUE(w->xISOFilenameLabel->text().startsWith(QStringLiteral("deep.iso, ")));
}

TEST(WindowOpen, AMissingImageGivesTheLoadButtonsErrorBox)
{
    WindowHarness h;
    auto w = h.open();
    const std::size_t before = h.boxes.size();
    w->openImage(h.file(QStringLiteral("missing.iso")));
    ASSERT_TRUE(WindowHarness::waitIdle(*w));
    EXPECT_FALSE(w->imageLoaded());
    ASSERT_EQ(h.boxes.size(), before + 1);
    EXPECT_EQ(h.boxes.back().icon, QMessageBox::Critical);
    EXPECT_TRUE(h.boxes.back().text.contains(QStringLiteral("missing.iso")));
}

struct ProgramRun {
    int code = -1;
    QByteArray out, err;
};

ProgramRun window(const QStringList& args, const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(binaryPath(QStringLiteral("app/zivu-vexlo")), args);
    ProgramRun r;
    if (!p.waitForStarted(10000))
        return r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

TEST(WindowProgram, VersionAndHelpNeedNoDisplay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const ProgramRun version = window({QStringLiteral("--version")}, env);
    EXPECT_EQ(version.code, 0) << version.err.toStdString();
    EXPECT_EQ(version.out, QByteArray("zivu-vexlo " ZIVU_VERSION "\n"));
    const ProgramRun help = window({QStringLiteral("--help")}, env);
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("usage: zivu-vexlo [IMAGE]")) << help.out.toStdString();
}

TEST(WindowProgram, MoreThanOneImageOrAnUnknownOptionIsBadUsage)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QStringList& args : {QStringList{basicIso(), basicIso()}, QStringList{QStringLiteral("--bogus")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const ProgramRun r = window(args, env);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.contains("usage: zivu-vexlo [IMAGE]")) << r.err.toStdString();
    }
}

} // namespace
} // namespace zivu::test
