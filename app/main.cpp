#include "app/main_window.h"
#include "app/skin_style.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zivu-vexlo"));
    // No display name: Qt would append it to every native title, the main window's (which
    // is the application title already) and the boxes' alike.
    zivu::applySkin(app);

    zivu::TForm1 window;
    window.show();
    return app.exec();
}
