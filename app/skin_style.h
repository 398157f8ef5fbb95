// SPDX-License-Identifier: MIT
#pragma once

#include <QProxyStyle>

namespace zivu {

// Fusion with glossy round indicators for the check box and the radio items; the style
// sheet does the rest (it has no way to draw a tick without picture files).
class SkinStyle : public QProxyStyle {
    Q_OBJECT
public:
    SkinStyle();
    void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p,
                       const QWidget* w = nullptr) const override;
    int pixelMetric(PixelMetric m, const QStyleOption* opt = nullptr, const QWidget* w = nullptr) const override;
};

// The look of the whole window, the style sheet included; also maps the window's font
// names to close fonts where they are missing.
void applySkin(class QApplication& app);

} // namespace zivu
