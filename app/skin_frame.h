// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QIcon>
#include <QPoint>

namespace zivu {

// A button of the title strip; draws its own face and glyph.
class TitleButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Glyph { None, Minimise, Close };
    TitleButton(Glyph glyph, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {19, 17}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    Glyph glyph_;
};

// The window's own frame: border, face and a title strip with icon, caption, and the
// minimise, close and a third (inert) button. The window is frameless, so dragging the
// strip moves it.
class SkinFrame : public QFrame {
    Q_OBJECT
public:
    static constexpr int kTitleHeight = 26;

    explicit SkinFrame(QWidget* parent = nullptr);

    QString caption() const { return caption_; }
    void setCaption(const QString& caption);
    void setIcon(const QIcon& icon);

    TitleButton* closeButton() const { return close_; }
    TitleButton* minimiseButton() const { return minimise_; }
    TitleButton* customButton() const { return custom_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    bool onStrip(const QPoint& pos) const;

    QString caption_;
    QIcon icon_;
    TitleButton* custom_;
    TitleButton* minimise_;
    TitleButton* close_;
    bool dragging_ = false;
    QPoint dragOffset_;
};

} // namespace zivu
