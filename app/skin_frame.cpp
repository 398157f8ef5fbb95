// SPDX-License-Identifier: MIT
#include "app/skin_frame.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

namespace zivu {

namespace {
const QColor kBlue(0x02, 0x46, 0xCF);
const QColor kFace(0xE8, 0xE8, 0xE8);
} // namespace

TitleButton::TitleButton(Glyph glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph)
{
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(sizeHint());
    setCursor(Qt::ArrowCursor);
}

void TitleButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient g(0, 0, 0, height());
    const bool hot = underMouse() && isEnabled();
    const bool down = isDown();
    if (glyph_ == Glyph::Close) {
        g.setColorAt(0, down ? QColor(0xB0, 0x30, 0x10) : hot ? QColor(0xF0, 0x80, 0x60) : QColor(0xE0, 0x68, 0x48));
        g.setColorAt(1, down ? QColor(0x90, 0x20, 0x08) : QColor(0xC0, 0x38, 0x18));
    } else {
        g.setColorAt(0, down ? QColor(0x10, 0x40, 0xB0) : hot ? QColor(0x80, 0xA8, 0xF8) : QColor(0x5A, 0x8A, 0xF0));
        g.setColorAt(1, down ? QColor(0x08, 0x30, 0x90) : QColor(0x14, 0x50, 0xD8));
    }
    p.setPen(QPen(QColor(0xFF, 0xFF, 0xFF, 200), 1));
    p.setBrush(g);
    p.drawRoundedRect(r, 3, 3);

    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::SquareCap));
    const QRectF glyphBox = QRectF(rect()).adjusted(6, 5, -6, -5);
    switch (glyph_) {
    case Glyph::Close:
        p.drawLine(glyphBox.topLeft(), glyphBox.bottomRight());
        p.drawLine(glyphBox.topRight(), glyphBox.bottomLeft());
        break;
    case Glyph::Minimise:
        p.drawLine(QPointF(glyphBox.left(), glyphBox.bottom()), glyphBox.bottomRight());
        break;
    case Glyph::None:
        break;
    }
}

SkinFrame::SkinFrame(QWidget* parent)
    : QFrame(parent),
      custom_(new TitleButton(TitleButton::Glyph::None, this)),
      minimise_(new TitleButton(TitleButton::Glyph::Minimise, this)),
      close_(new TitleButton(TitleButton::Glyph::Close, this))
{
    custom_->setObjectName(QStringLiteral("suiForm1CustomButton"));
    minimise_->setObjectName(QStringLiteral("suiForm1MinimiseButton"));
    close_->setObjectName(QStringLiteral("suiForm1CloseButton"));
    minimise_->setToolTip(tr("Minimise"));
    close_->setToolTip(tr("Close"));
    connect(minimise_, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
    connect(close_, &QAbstractButton::clicked, this, [this] { window()->close(); });
    setAutoFillBackground(false);
}

void SkinFrame::setCaption(const QString& caption)
{
    caption_ = caption;
    update(0, 0, width(), kTitleHeight);
}

void SkinFrame::setIcon(const QIcon& icon)
{
    icon_ = icon;
    update(0, 0, width(), kTitleHeight);
}

void SkinFrame::resizeEvent(QResizeEvent*)
{
    const int top = (kTitleHeight - close_->height()) / 2;
    int x = width() - 5 - close_->width();
    close_->move(x, top);
    x -= 2 + minimise_->width();
    minimise_->move(x, top);
    x -= 2 + custom_->width();
    custom_->move(x, top);
}

void SkinFrame::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), kFace);

    // Deep blue strip with a lighter top edge.
    const QRect strip(0, 0, width(), kTitleHeight);
    QLinearGradient g(0, 0, 0, kTitleHeight);
    g.setColorAt(0, QColor(0x3C, 0x78, 0xF0));
    g.setColorAt(0.45, kBlue);
    g.setColorAt(1, QColor(0x01, 0x34, 0xA0));
    p.fillRect(strip, g);

    const int iconSize = 16;
    const int iconTop = (kTitleHeight - iconSize) / 2;
    if (!icon_.isNull())
        icon_.paint(&p, QRect(6, iconTop, iconSize, iconSize));

    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    f.setBold(true);
    p.setFont(f);
    const int textLeft = 6 + iconSize + 6;
    const QRect textRect(textLeft, 0, custom_->x() - 6 - textLeft, kTitleHeight);
    const QString shown = p.fontMetrics().elidedText(caption_, Qt::ElideRight, textRect.width());
    p.setPen(QColor(0x00, 0x20, 0x70));
    p.drawText(textRect.translated(1, 1), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
    p.setPen(Qt::white);
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);

    p.setPen(kBlue);
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void SkinFrame::mouseDoubleClickEvent(QMouseEvent* e)
{
    // A double click on the strip would maximise a native frame; this window keeps its size.
    e->accept();
}

bool SkinFrame::onStrip(const QPoint& pos) const
{
    return pos.y() >= 0 && pos.y() < kTitleHeight;
}

void SkinFrame::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !onStrip(e->position().toPoint())) {
        QFrame::mousePressEvent(e);
        return;
    }
    e->accept();
    // The window manager moves it where it can (and snaps it as users expect); else by hand.
    if (QWindow* w = window()->windowHandle(); w && w->startSystemMove())
        return;
    dragging_ = true;
    dragOffset_ = e->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void SkinFrame::mouseMoveEvent(QMouseEvent* e)
{
    if (!dragging_) {
        QFrame::mouseMoveEvent(e);
        return;
    }
    window()->move(e->globalPosition().toPoint() - dragOffset_);
    e->accept();
}

void SkinFrame::mouseReleaseEvent(QMouseEvent* e)
{
    if (dragging_ && e->button() == Qt::LeftButton) {
        dragging_ = false;
        e->accept();
        return;
    }
    QFrame::mouseReleaseEvent(e);
}

} // namespace zivu
