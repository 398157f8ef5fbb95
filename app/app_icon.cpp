// SPDX-License-Identifier: MIT
#include "app/app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QImage>
#include <QPixmap>
#include <QRadialGradient>

namespace zivu {

namespace {

// Into an image, so the icon files can be drawn at build time without a screen.
QImage drawIcon(int size)
{
    QImage pm(size, size, QImage::Format_ARGB32_Premultiplied);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    QLinearGradient tile(0, 0, 0, s);
    tile.setColorAt(0, QColor(0x4A, 0x82, 0xF0));
    tile.setColorAt(1, QColor(0x02, 0x46, 0xCF));
    p.setPen(QPen(QColor(0x01, 0x2E, 0x8A), s / 32));
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(s * 0.03, s * 0.03, s * 0.94, s * 0.94), s * 0.18, s * 0.18);

    // The disc.
    const QPointF c(s * 0.44, s * 0.56);
    const qreal r = s * 0.34;
    QRadialGradient disc(c, r);
    disc.setColorAt(0, QColor(0xFF, 0xFF, 0xFF));
    disc.setColorAt(0.7, QColor(0xE8, 0xE8, 0xE8));
    disc.setColorAt(1, QColor(0xB8, 0xC8, 0xE8));
    p.setPen(QPen(QColor(0x01, 0x2E, 0x8A), s / 40));
    p.setBrush(disc);
    p.drawEllipse(c, r, r);
    p.setBrush(QColor(0x02, 0x46, 0xCF));
    p.drawEllipse(c, r * 0.22, r * 0.22);

    // The arrow: what the program does with the disc's files.
    QPainterPath arrow;
    arrow.moveTo(s * 0.62, s * 0.10);
    arrow.lineTo(s * 0.94, s * 0.10);
    arrow.lineTo(s * 0.94, s * 0.42);
    arrow.lineTo(s * 0.83, s * 0.31);
    arrow.lineTo(s * 0.66, s * 0.48);
    arrow.lineTo(s * 0.56, s * 0.38);
    arrow.lineTo(s * 0.73, s * 0.21);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0x1B, 0x5E, 0x20), s / 40));
    p.setBrush(QColor(0x5C, 0xD6, 0x4A));
    p.drawPath(arrow);
    p.end();
    return pm;
}

} // namespace

QIcon appIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128})
        icon.addPixmap(QPixmap::fromImage(drawIcon(size)));
    return icon;
}

QImage appIconImage(int size)
{
    return drawIcon(size);
}

} // namespace zivu
