// SPDX-License-Identifier: MIT
// Writes the program's icon as PNG files for the hicolor theme, at build time:
// icon_render DIR SIZE... gives DIR/<SIZE>x<SIZE>/apps/zivu-vexlo.png.
#include "app/app_icon.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

int main(int argc, char** argv)
{
    // Drawing needs a GUI application object, never a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fputs("usage: icon_render DIR SIZE...\n", stderr);
        return 2;
    }
    const QDir top(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLatin1(argv[i]).toInt(&ok);
        if (!ok || size < 8 || size > 1024) {
            std::fprintf(stderr, "icon_render: bad size %s\n", argv[i]);
            return 2;
        }
        const QString sub = QStringLiteral("%1x%1/apps").arg(size);
        const QString file = top.filePath(sub + QStringLiteral("/zivu-vexlo.png"));
        if (!top.mkpath(sub) || !zivu::appIconImage(size).save(file, "PNG")) {
            std::fprintf(stderr, "icon_render: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
