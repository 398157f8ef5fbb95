// SPDX-License-Identifier: MIT
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>

namespace zivu {

// A message box that takes its final size as it shows (a message box sizes itself only
// then) and only then finds its place: centred on `centreOn` while that is visible, else on
// the screen, and never off the screen's edge. It paints itself whole after every change of
// size, so no part of it is left as the server filled it.
class PlacedBox : public QMessageBox {
public:
    PlacedBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons, QWidget* parent);

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
};

// Sizes and centres `box` as PlacedBox does, now. For boxes the window does not make
// itself (the open dialog's own).
void placeShownBox(QMessageBox& box);

// Watches every message box of the program: one that is not a PlacedBox is placed and
// painted whole once it shows.
class BoxWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
};

} // namespace zivu
