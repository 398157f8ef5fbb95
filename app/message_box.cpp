#include "app/message_box.h"

#include "app/main_window.h"

#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <algorithm>

namespace zivu {

namespace {

// Qt wraps a box's text at half the screen's width, which on a small or scaled screen is
// far less than the box's usual widest.
constexpr int kWidest = 500;
constexpr int kScreenEdge = 8;

int unwrappedWidth(const QLabel& label)
{
    const QFontMetrics fm(label.font());
    int widest = 0;
    for (const QString& line : label.text().split(u'\n'))
        widest = std::max(widest, fm.horizontalAdvance(line));
    return widest + 2 * label.margin() + 2;
}

void widenWrapped(QMessageBox& box, const QRect& available)
{
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    QLayout* layout = box.layout();
    if (!label || !layout || !label->wordWrap())
        return;
    const int room = std::min(kWidest, available.width() - 2 * kScreenEdge);
    const int want = std::min(room, box.width() + unwrappedWidth(*label) - label->width());
    if (want <= box.width())
        return;
    layout->activate();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(want)
                                                   : layout->totalMinimumSize().height();
    box.setFixedSize(want, height);
}

void place(QMessageBox& box)
{
    QWidget* parent = box.parentWidget() ? box.parentWidget()->window() : nullptr;
    QScreen* s = parent ? parent->screen() : box.screen();
    const QRect available = s ? s->availableGeometry() : QRect();
    if (available.isValid())
        widenWrapped(box, available);
    QRect r(QPoint(), box.frameGeometry().size());
    if (parent && parent->isVisible())
        r.moveCenter(parent->frameGeometry().center());
    else if (available.isValid())
        r.moveCenter(available.center());
    else
        return;
    const QPoint frameAt = available.isValid() ? keepInside(r, available) : r.topLeft();
    // move() places the frame's corner once the window manager framed the box; before, the
    // frame is the box.
    box.move(frameAt);
}

} // namespace

PlacedBox::PlacedBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons, QWidget* parent)
    : QMessageBox(icon, title, text, buttons, parent)
{
    setTextFormat(Qt::PlainText);
}

void PlacedBox::showEvent(QShowEvent* e)
{
    QMessageBox::showEvent(e); // the box's own sizing
    place(*this);
    update();
    // Once mapped, painted whole again: the server may have exposed it at another size.
    QTimer::singleShot(0, this, [this] { update(); });
}

void PlacedBox::resizeEvent(QResizeEvent* e)
{
    QMessageBox::resizeEvent(e);
    update();
}

void placeShownBox(QMessageBox& box)
{
    place(box);
    box.update();
}

bool BoxWatch::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::Show && !dynamic_cast<PlacedBox*>(watched)) {
        if (auto* box = qobject_cast<QMessageBox*>(watched)) {
            // After the box's own show handling, which sizes it.
            QPointer<QMessageBox> guard(box);
            QTimer::singleShot(0, box, [guard] {
                if (guard)
                    placeShownBox(*guard);
            });
        }
    }
    return QObject::eventFilter(watched, e);
}

} // namespace zivu
