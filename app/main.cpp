// SPDX-License-Identifier: MIT
#include "app/main_window.h"
#include "app/skin_style.h"

#include <QApplication>
#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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

    // Qt has taken its own options out of argc and argv by now. The image is taken as the
    // bytes given: arguments() decodes them, and a name that is not UTF-8 would not open.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    zivu::TForm1 window;
    window.show();
    if (argc == 2 && argv[1][0] != '\0') {
        QByteArray image(argv[1]);
        if (!image.startsWith('/')) {
            while (image.startsWith("./"))
                image.remove(0, 2);
            // The folder's own bytes too, whatever they are.
            if (char* here = ::getcwd(nullptr, 0)) {
                image = QByteArray(here) + (QByteArray(here).endsWith('/') ? "" : "/") + image;
                std::free(here);
            }
        }
        window.openImageNative(image);
    }
    return app.exec();
}
