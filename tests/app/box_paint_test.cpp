// SPDX-License-Identifier: MIT
// The message boxes as they reach the screen: shown for real (not answered through the
// window's hook), grabbed from the screen, on the offscreen platform and on an X server.
#include "app/main_window.h"
#include "tests/app/window_harness.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace zivu::test {
namespace {

struct ShownBox {
    QString text;
    QRect frame;          // on the screen
    QPoint windowMid;     // the frame centre of the window it belongs to, when that shows
    int colours = 0;      // distinct colours of the box's pixels on the screen
    double commonest = 0; // share of the commonest one
    int textLines = 0;    // lines of the text, and as the box shows them
    int shownLines = 0;
};

// The box's client area as the screen shows it.
ShownBox measure(QMessageBox& box)
{
    const QWidget* window = box.parentWidget() ? box.parentWidget()->window() : nullptr;
    QScreen* s = box.screen();
    const QImage screen = s->grabWindow(0).toImage();
    const qreal dpr = screen.devicePixelRatio() > 0 ? screen.devicePixelRatio() : 1;
    const QRect g = box.geometry();
    const QImage part = screen.copy(QRect((g.topLeft() - s->geometry().topLeft()) * dpr, g.size() * dpr));
    QHash<QRgb, int> counts;
    for (int y = 0; y < part.height(); ++y)
        for (int x = 0; x < part.width(); ++x)
            ++counts[part.pixel(x, y)];
    int most = 0;
    for (int n : counts)
        most = std::max(most, n);
    ShownBox shown;
    shown.text = box.text();
    shown.frame = box.frameGeometry();
    shown.windowMid = window && window->isVisible() ? window->frameGeometry().center() : QPoint();
    shown.colours = int(counts.size());
    shown.commonest = part.isNull() ? 1.0 : double(most) / (double(part.width()) * part.height());
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        shown.textLines = int(label->text().count(u'\n')) + 1;
        shown.shownLines = label->height() / label->fontMetrics().lineSpacing();
    }
    return shown;
}

// Shows every box for real; each one is measured once it has been up for a while, then
// closed with its default answer. Open dialogs are given a file that is missing.
class RealBoxes {
public:
    RealBoxes()
    {
        timer_.setInterval(400);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }
    std::vector<ShownBox> seen;

private:
    void tick()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            // A loaded X server may show the box a few ticks late: one that has not painted
            // within ten is measured as it stands, and fails.
            const ShownBox shown = measure(*box);
            const int waited = box->property("zivuTicks").toInt();
            if (shown.colours < 8 && waited < 10) {
                box->setProperty("zivuTicks", waited + 1);
                return;
            }
            seen.push_back(shown);
            box->done(QMessageBox::Ok);
            return;
        }
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            if (dialog->property("zivuTried").toBool()) {
                dialog->reject();
                return;
            }
            dialog->setProperty("zivuTried", true);
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(QStringLiteral("no-such-image.iso"));
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
    }
    QTimer timer_;
};

TEST(WindowBoxes, ShownBoxesPaintAndSitOnTheWindowsCentre)
{
    WindowHarness h;
    WindowOptions o = h.options();
    o.answerBox = {};
    o.chooseFile = {};
    RealBoxes boxes;
    auto w = h.open(o); // the first-start box, before the window shows
    ASSERT_EQ(boxes.seen.size(), 1u);

    // The open dialog's own box, for a file that is not there.
    QTest::mouseClick(ui(*w).LoadxISOButton, Qt::LeftButton);
    ASSERT_TRUE(WindowHarness::waitIdle(*w));

    w->openImage(fixturePath(QStringLiteral("basic.iso")));
    ASSERT_TRUE(WindowHarness::waitIdle(*w));
    ASSERT_TRUE(w->imageLoaded());
    // The empty game folder's error box, then a Local run's report.
    QTest::mouseClick(ui(*w).RadioGroupItems[1], Qt::LeftButton);
    QTest::mouseClick(ui(*w).ExtractButton, Qt::LeftButton);
    QTest::mouseClick(ui(*w).RadioGroupItems[0], Qt::LeftButton);
    QTest::mouseClick(ui(*w).ExtractButton, Qt::LeftButton);
    ASSERT_TRUE(WindowHarness::waitIdle(*w));
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen.size() >= 4; }, 20000));

    const QRect screen = w->screen()->availableGeometry();
    ASSERT_EQ(boxes.seen.size(), 4u);
    EXPECT_TRUE(boxes.seen[1].text.contains(QStringLiteral("no-such-image.iso"))) << boxes.seen[1].text.toStdString();
    EXPECT_EQ(boxes.seen[3].text, w->messages().MessageText(QStringLiteral("Str31")));
    for (const ShownBox& b : boxes.seen) {
        SCOPED_TRACE(b.text.toStdString());
        // A box painted as the server filled it is one colour.
        EXPECT_GE(b.colours, 8);
        EXPECT_LT(b.commonest, 0.97);
        EXPECT_TRUE(screen.contains(b.frame));
        // A box narrower than the usual widest has no reason to wrap its lines.
        if (b.frame.width() < std::min(500, screen.width() - 16)) {
            EXPECT_EQ(b.shownLines, b.textLines);
        }
        const QPoint mid = b.windowMid.isNull() ? screen.center() : b.windowMid;
        EXPECT_LE(std::abs(b.frame.center().x() - mid.x()), 2);
        // A window manager's title bar is added after the box was placed.
        EXPECT_LE(std::abs(b.frame.center().y() - mid.y()), 16);
    }
}

} // namespace
} // namespace zivu::test
