#include "app/main_window.h"
#include "app/skin_style.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zivu-vexlo"));
    QApplication::setApplicationDisplayName(zivu::kApplicationTitle);
    zivu::applySkin(app);

    zivu::TForm1 window;
    window.show();
    return app.exec();
}
