// Renders the window to PNG files: at start, after loading basic.iso, and during a Vexlo
// run against a local pyftpdlib. Usage: zivu-vexlo-screenshot OUTPUT_FOLDER
#include "app/main_window.h"
#include "app/skin_style.h"
#include "tests/app/window_harness.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <cstdio>

using namespace zivu;

namespace {

bool save(QWidget& w, const QString& folder, const char* name)
{
    QApplication::processEvents();
    const QString path = QDir(folder).filePath(QString::fromLatin1(name));
    if (!w.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zivu-vexlo-screenshot"));
    applySkin(app);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    test::FtpServer server;
    if (server.port() == 0) {
        std::fprintf(stderr, "pyftpdlib did not start\n");
        return 1;
    }
    QDir(server.root()).mkpath(QStringLiteral("E/Games"));

    test::WindowHarness h;
    WindowOptions o = h.options();
    o.consolePort = server.port();
    auto w = h.open(o);
    bool ok = save(*w, out, "window-start.png");

    ok = h.load(*w, test::fixturePath(QStringLiteral("basic.iso"))) && ok;
    w->XboxIPEdit->setText(QStringLiteral("127.0.0.1"));
    w->LoginEdit->setText(test::FtpServer::kUser);
    w->PassEdit->setText(test::FtpServer::kPassword);
    w->PartEdit->setText(QStringLiteral("/E/Games"));
    w->XboxDirEdit->setText(QStringLiteral("Basic Fixture"));
    QTest::mouseClick(w->RadioGroupItems[1], Qt::LeftButton);
    ok = save(*w, out, "window-loaded.png") && ok;

    QTest::mouseClick(w->ExtractButton, Qt::LeftButton);
    // Mid-run: some files up, the clock going.
    const bool midRun = QTest::qWaitFor([&] { return w->ProgressBar3->positionKb() >= 4 && !w->ElapsedLabel->text().isEmpty(); }, 20000);
    ok = midRun && save(*w, out, "window-run.png") && ok;
    ok = test::WindowHarness::waitIdle(*w) && ok;
    ok = save(*w, out, "window-done.png") && ok;
    return ok ? 0 : 1;
}
