#include "app/main_window.h"
#include "app/skin_style.h"

#include <QApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: zivu-vexlo [IMAGE]\n"
    "The zIVU Vexlo window; IMAGE, when given, is loaded as by its Load button.\n"
    "  --version  print the version\n"
    "  --help     print this\n";

} // namespace

int main(int argc, char** argv)
{
    // Answered before Qt starts, so neither needs a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("zivu-vexlo " ZIVU_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zivu-vexlo"));
    // No display name: Qt would append it to every native title, the main window's (which
    // is the application title already) and the boxes' alike.
    zivu::applySkin(app);

    // Qt has taken its own options out of the arguments by now.
    const QStringList args = QApplication::arguments().mid(1);
    if (args.size() > 1 || (!args.isEmpty() && args[0].startsWith(u'-'))) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    zivu::TForm1 window;
    window.show();
    if (!args.isEmpty())
        window.openImage(QFileInfo(args[0]).absoluteFilePath());
    return app.exec();
}
