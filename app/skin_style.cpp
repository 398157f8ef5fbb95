// SPDX-License-Identifier: MIT
#include "app/skin_style.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

namespace zivu {

namespace {

const QColor kBlue(0x02, 0x46, 0xCF);

void glossyFill(QPainter* p, const QRectF& r, bool on, bool enabled, bool round)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    if (!enabled) {
        g.setColorAt(0, QColor(0xF4, 0xF4, 0xF4));
        g.setColorAt(1, QColor(0xD8, 0xD8, 0xD8));
    } else if (on) {
        g.setColorAt(0, QColor(0xA8, 0xCC, 0xFF));
        g.setColorAt(0.5, QColor(0x3A, 0x7A, 0xF0));
        g.setColorAt(0.51, QColor(0x1A, 0x5C, 0xE0));
        g.setColorAt(1, QColor(0x7A, 0xB4, 0xFF));
    } else {
        g.setColorAt(0, QColor(0xFF, 0xFF, 0xFF));
        g.setColorAt(0.5, QColor(0xF0, 0xF0, 0xF0));
        g.setColorAt(0.51, QColor(0xE0, 0xE0, 0xE0));
        g.setColorAt(1, QColor(0xFA, 0xFA, 0xFA));
    }
    p->setBrush(g);
    p->setPen(QPen(enabled ? kBlue : QColor(0xA0, 0xA0, 0xA0), 1));
    if (round)
        p->drawEllipse(r);
    else
        p->drawRoundedRect(r, 3, 3);
}

} // namespace

SkinStyle::SkinStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

int SkinStyle::pixelMetric(PixelMetric m, const QStyleOption* opt, const QWidget* w) const
{
    switch (m) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight:
        return 13;
    case PM_RadioButtonLabelSpacing:
    case PM_CheckBoxLabelSpacing:
        return 4;
    default:
        return QProxyStyle::pixelMetric(m, opt, w);
    }
}

void SkinStyle::drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const
{
    if (pe != PE_IndicatorCheckBox && pe != PE_IndicatorRadioButton) {
        QProxyStyle::drawPrimitive(pe, opt, p, w);
        return;
    }
    const bool on = opt->state & State_On;
    const bool enabled = opt->state & State_Enabled;
    const QRectF r = QRectF(opt->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (pe == PE_IndicatorRadioButton) {
        glossyFill(p, r, on, enabled, true);
        if (on) {
            p->setPen(Qt::NoPen);
            p->setBrush(enabled ? QColor(0x10, 0x20, 0x50) : QColor(0x80, 0x80, 0x80));
            const qreal d = r.width() * 0.36;
            p->drawEllipse(r.center(), d / 2, d / 2);
        }
    } else {
        glossyFill(p, r, on, enabled, false);
        if (on) {
            QPen tick(enabled ? QColor(0x10, 0x20, 0x50) : QColor(0x80, 0x80, 0x80), 1.8);
            tick.setCapStyle(Qt::RoundCap);
            tick.setJoinStyle(Qt::RoundJoin);
            p->setPen(tick);
            const QPointF pts[] = {{r.left() + r.width() * 0.22, r.top() + r.height() * 0.52},
                                   {r.left() + r.width() * 0.42, r.top() + r.height() * 0.74},
                                   {r.left() + r.width() * 0.80, r.top() + r.height() * 0.26}};
            p->drawPolyline(pts, 3);
        }
    }
    p->restore();
}

void applySkin(QApplication& app)
{
    // Close relatives where the fonts of the original look are not installed.
    // MS Sans Serif is narrow: a condensed face keeps the designed texts inside their places.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Arial Narrow"),
                                QStringLiteral("Liberation Sans Narrow"), QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Microsoft Sans Serif"),
                               {QStringLiteral("MS Sans Serif"), QStringLiteral("Arial Narrow"),
                                QStringLiteral("Liberation Sans Narrow"), QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"),
                                                          QStringLiteral("Liberation Sans")});
    app.setStyle(new SkinStyle);
    QFile qss(QStringLiteral(":/zivu/vexlo.qss"));
    if (qss.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(qss.readAll()));
}

} // namespace zivu
