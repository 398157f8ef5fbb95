// SPDX-License-Identifier: MIT
// Renders the window to PNG files: at start, after loading basic.iso, and during a Vexlo
// run against a local pyftpdlib. Usage:
//   zivu-vexlo-screenshot OUTPUT_FOLDER [--font-size N] [--long-names]
// --font-size writes Form1_FontSize into the language file first; --long-names loads the
// image from a folder and under a file name far longer than the window. On a real X server
// (QT_QPA_PLATFORM=xcb) the whole screen is saved too, with the first-start box shown.
#include "app/main_window.h"
#include "app/skin_frame.h"
#include "app/skin_style.h"
#include "tests/app/window_harness.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <cstdio>

using namespace zivu;

namespace {

bool onRealScreen()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

bool savePixmap(const QPixmap& p, const QString& folder, const QString& name)
{
    const QString path = QDir(folder).filePath(name);
    if (!p.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

bool save(QWidget& w, const QString& folder, const char* name)
{
    QTest::qWait(200);
    QApplication::processEvents();
    bool ok = savePixmap(w.grab(), folder, QString::fromLatin1(name));
    // All of it, also where the screen is too small and the window scrolls.
    if (auto* form = qobject_cast<TForm1*>(&w); form && test::ui(*form).suiForm1->size() != form->size() - QSize(2, 0))
        ok = savePixmap(test::ui(*form).suiForm1->grab(), folder,
                        QStringLiteral("content-") + QString::fromLatin1(name)) &&
             ok;
    if (onRealScreen())
        ok = savePixmap(QGuiApplication::primaryScreen()->grabWindow(0), folder,
                        QStringLiteral("screen-") + QString::fromLatin1(name)) &&
             ok;
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zivu-vexlo-screenshot"));
    applySkin(app);
    QString out;
    int fontSize = 0;
    bool longNames = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--font-size" && i + 1 < argc)
            fontSize = QByteArray(argv[++i]).toInt();
        else if (a == "--long-names")
            longNames = true;
        else if (out.isEmpty() && !a.startsWith("--"))
            out = QString::fromLocal8Bit(a);
        else
            out.clear(), argc = 0;
    }
    if (out.isEmpty()) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--font-size N] [--long-names]\n", argv[0]);
        return 2;
    }
    QDir().mkpath(out);

    test::FtpServer server;
    if (server.port() == 0) {
        std::fprintf(stderr, "pyftpdlib did not start\n");
        return 1;
    }
    QDir(server.root()).mkpath(QStringLiteral("E/Games"));

    test::WindowHarness h;
    if (fontSize != 0)
        test::writeAll(h.file(QStringLiteral("language.ini")),
                       "[Form1]\r\nForm1_FontSize=" + QByteArray::number(fontSize) + "\r\n");
    QString image = test::fixturePath(QStringLiteral("basic.iso"));
    if (longNames) {
        const QString folder = h.file(
            QStringLiteral("<b><font color=\"red\">RICH</font></b> and a folder name as long as a sentence"));
        QDir().mkpath(folder);
        const QString copy = QDir(folder).filePath(
            QStringLiteral("one_sector_image_with_a_name_far_longer_than_the_window_has_room_for_jgpqy.iso"));
        QFile::copy(image, copy);
        image = copy;
    }
    WindowOptions o = h.options();
    o.consolePort = server.port();
    const auto answer = o.answerBox;
    o.answerBox = [&](QMessageBox& box) {
        // On a real screen the box shows for a moment, where the user would see it.
        if (onRealScreen()) {
            box.show();
            QTest::qWait(400);
            savePixmap(QGuiApplication::primaryScreen()->grabWindow(0), out,
                       QStringLiteral("screen-box-%1.png").arg(h.boxes.size()));
            box.hide();
        }
        return answer(box);
    };
    auto w = h.open(o);
    bool ok = save(*w, out, "window-start.png");

    ok = h.load(*w, image) && ok;
    test::ui(*w).XboxIPEdit->setText(QStringLiteral("127.0.0.1:") + QString::number(server.port()));
    test::ui(*w).LoginEdit->setText(test::FtpServer::kUser);
    test::ui(*w).PassEdit->setText(test::FtpServer::kPassword);
    test::ui(*w).PartEdit->setText(QStringLiteral("/E/Games"));
    test::ui(*w).XboxDirEdit->setText(QStringLiteral("Basic Fixture"));
    QTest::mouseClick(test::ui(*w).RadioGroupItems[1], Qt::LeftButton);
    ok = save(*w, out, "window-loaded.png") && ok;

    QTest::mouseClick(test::ui(*w).ExtractButton, Qt::LeftButton);
    // Mid-run: some files up, the clock going.
    const bool midRun = QTest::qWaitFor(
        [&] { return test::ui(*w).ProgressBar3->positionKb() >= 4 && !test::ui(*w).ElapsedLabel->text().isEmpty(); },
        20000);
    ok = midRun && save(*w, out, "window-run.png") && ok;
    ok = test::WindowHarness::waitIdle(*w) && ok;
    ok = save(*w, out, "window-done.png") && ok;
    return ok ? 0 : 1;
}
