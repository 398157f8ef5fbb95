// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

namespace zivu {

// A separator line or an etched frame; only paints.
class Bevel : public QWidget {
    Q_OBJECT
public:
    enum class Shape { TopLine, Frame };
    Bevel(Shape shape, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Shape shape_;
};

} // namespace zivu
