// SPDX-License-Identifier: MIT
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
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace zivu::test {
namespace {

QString basicIso()
{
    return fixturePath(QStringLiteral("basic.iso"));
}

// What the window shows of a loaded image.
QStringList figures(const TForm1& w)
{
    return {ui(w).xISOFilenameLabel->text(), ui(w).HeaderIDLabel->text(), ui(w).NumFilesLabel->text(),
            ui(w).NumFoldersLabel->text(),   ui(w).xISOSizeLabel->text(), ui(w).XBETitleLabel->text()};
}

// A drag that enters over one of the window's labels and is dropped there, as a file
// manager does it; returns whether the enter was accepted.
bool dragAndDrop(TForm1& w, const QMimeData& data)
{
    QWidget* target = ui(w).Label1;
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
    EXPECT_TRUE(ui(*w).RadioGroup->isEnabled());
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
        EXPECT_TRUE(ui(*w).xISOFilenameLabel->text().isEmpty());
    }
}

TEST(WindowOpen, AnOpenedImageIsTheOneACancelledDialogLoadsAgain)
{
    WindowHarness h;
    auto w = h.open();
    w->openImage(fixturePath(QStringLiteral("deep.iso")));
    ASSERT_TRUE(WindowHarness::waitIdle(*w));
    ASSERT_TRUE(w->imageLoaded());
    EXPECT_EQ(ui(*w).NumFilesLabel->text(), QStringLiteral("40"));

    // The window forgets the figures as a load begins, so a reload shows them anew.
    ASSERT_TRUE(h.load(*w, QString()));
    EXPECT_EQ(h.dialogsShown, 1);
    EXPECT_TRUE(w->imageLoaded());
    EXPECT_TRUE(ui(*w).xISOFilenameLabel->text().startsWith(QStringLiteral("deep.iso, ")));
}

// "café.iso" in Latin-1: its bytes are no UTF-8, so no QString holds the name as it is.
const QByteArray kLatin1Name("caf\xe9.iso");

// Removes the file by its bytes: the temporary folders' own clean-up goes by QString names.
struct Unlink {
    QByteArray path;
    ~Unlink() { ::unlink(path.constData()); }
};

QByteArray latin1Copy(const WindowHarness& h)
{
    const QByteArray path = QFile::encodeName(h.folder()) + '/' + kLatin1Name;
    std::FILE* f = std::fopen(path.constData(), "wb");
    const QByteArray bytes = readAll(basicIso());
    EXPECT_TRUE(f && std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), f) ==
                         static_cast<std::size_t>(bytes.size()));
    if (f)
        std::fclose(f);
    return path;
}

TEST(WindowOpen, ANameThatIsNotUtf8OpensDroppedAndAgainFromTheDialog)
{
    WindowHarness viaButton;
    auto reference = viaButton.open();
    ASSERT_TRUE(viaButton.load(*reference, basicIso()));

    WindowHarness h;
    const QByteArray path = latin1Copy(h);
    const Unlink remove{path};
    auto w = h.open();
    const std::size_t boxesBefore = h.boxes.size();
    QMimeData data;
    // As a file manager sends it: the name's bytes percent-encoded.
    data.setUrls({QUrl::fromEncoded("file://" + path.toPercentEncoding("/"))});
    EXPECT_TRUE(dragAndDrop(*w, data));
    ASSERT_TRUE(WindowHarness::waitIdle(*w));
    ASSERT_TRUE(w->imageLoaded()) << h.boxes.size();
    EXPECT_EQ(ui(*w).xISOFilenameLabel->text(), u"caf\u00e9.iso, 640 Kb"_qs) << "shown as Latin-1";
    QStringList want = figures(*reference), got = figures(*w);
    want.removeFirst();
    got.removeFirst();
    EXPECT_EQ(got, want);

    // A cancelled dialog loads the same file again, by its bytes.
    ASSERT_TRUE(h.load(*w, QString()));
    EXPECT_TRUE(w->imageLoaded());
    EXPECT_EQ(ui(*w).xISOFilenameLabel->text(), u"caf\u00e9.iso, 640 Kb"_qs);
    EXPECT_EQ(h.boxes.size(), boxesBefore) << h.boxes.back().text.toStdString();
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

// The real program given a name that is not UTF-8, relative to its working folder: it
// opens the image, and keeps it open as a loaded image.
TEST(WindowProgram, AnImageArgumentThatIsNotUtf8Opens)
{
    QTemporaryDir dir;
    // A portable copy: its settings beside it, a password in them, so no box waits for OK.
    const QString program = dir.filePath("prog/zivu-vexlo");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("prog")));
    ASSERT_TRUE(QFile::copy(binaryPath(QStringLiteral("app/zivu-vexlo")), program));
    writeAll(dir.filePath("prog/settings.txt"), "10.0.0.1\r\nxbox\r\nxbox\r\n/E\r\n");
    const QByteArray image = QFile::encodeName(dir.path()) + '/' + kLatin1Name;
    const Unlink remove{image};
    {
        std::FILE* f = std::fopen(image.constData(), "wb");
        ASSERT_TRUE(f);
        const QByteArray bytes = readAll(basicIso());
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), f);
        std::fclose(f);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), dir.path());
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    // QProcess would encode the name as UTF-8: the shell's printf gives the bytes.
    p.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("exec \"$1\" \"$(printf './caf\\351.iso')\""), QStringLiteral("sh"),
             program});
    ASSERT_TRUE(p.waitForStarted(10000));
    const QString fds = QStringLiteral("/proc/%1/fd").arg(p.processId());
    bool opened = false;
    for (int i = 0; i < 200 && !opened && p.state() == QProcess::Running; ++i) {
        QThread::msleep(50);
        for (const QString& fd : QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(fds + '/' + fd).constData(), target, sizeof target);
            if (n > 0 && QByteArray(target, static_cast<qsizetype>(n)) == image)
                opened = true;
        }
    }
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    EXPECT_TRUE(opened) << "the image was not opened: " << p.readAllStandardError().toStdString();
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
