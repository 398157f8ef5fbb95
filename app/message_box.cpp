// SPDX-License-Identifier: MIT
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

// A box sizes itself again after it shows, as its style or screen settles (a scaled screen,
// the style sheet it inherits): it takes its size and place again once that has run, and
// paints itself whole at its new size.
static void placeLater(QMessageBox& box)
{
    if (box.property("zivuPlacing").toBool())
        return;
    box.setProperty("zivuPlacing", true);
    QPointer<QMessageBox> guard(&box);
    QTimer::singleShot(0, &box, [guard] {
        if (!guard)
            return;
        if (guard->isVisible())
            placeShownBox(*guard);
        guard->repaint();
        guard->setProperty("zivuPlacing", false);
    });
}

void PlacedBox::showEvent(QShowEvent* e)
{
    QMessageBox::showEvent(e); // the box's own sizing
    place(*this);
    // Once mapped, painted whole again: the server may have exposed it at another size.
    placeLater(*this);
}

void PlacedBox::resizeEvent(QResizeEvent* e)
{
    QMessageBox::resizeEvent(e);
    update();
    if (isVisible())
        placeLater(*this);
}

void placeShownBox(QMessageBox& box)
{
    place(box);
    box.update();
}

bool BoxWatch::eventFilter(QObject* watched, QEvent* e)
{
    if ((e->type() == QEvent::Show || e->type() == QEvent::Resize) && !dynamic_cast<PlacedBox*>(watched)) {
        // After the box's own handling, which sizes it.
        if (auto* box = qobject_cast<QMessageBox*>(watched);
            box && box->isWindow() && (e->type() == QEvent::Show || box->isVisible()))
            placeLater(*box);
    }
    return QObject::eventFilter(watched, e);
}

} // namespace zivu
