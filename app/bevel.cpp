// SPDX-License-Identifier: MIT
#include "app/bevel.h"

#include <QPainter>

namespace zivu {

namespace {
const QColor kShadow(0xA0, 0xA0, 0xA0);
const QColor kLight(0xFF, 0xFF, 0xFF);
} // namespace

Bevel::Bevel(Shape shape, QWidget* parent) : QWidget(parent), shape_(shape)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Bevel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width();
    const int h = height();
    if (shape_ == Shape::TopLine) {
        // Raised: light over shadow reads as a ridge at the top edge.
        p.setPen(kLight);
        p.drawLine(0, 0, w - 1, 0);
        p.setPen(kShadow);
        p.drawLine(0, 1, w - 1, 1);
        return;
    }
    // Etched: a shadow rectangle with a light one offset by a pixel.
    p.setPen(kLight);
    p.drawRect(1, 1, w - 2, h - 2);
    p.setPen(kShadow);
    p.drawRect(0, 0, w - 2, h - 2);
}

} // namespace zivu
