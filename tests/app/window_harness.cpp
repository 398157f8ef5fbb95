// SPDX-License-Identifier: MIT
#include "tests/app/window_harness.h"

#include "tests/support/test_support.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QFileDialog>
#include <QTest>
#include <QTextDocument>

namespace zivu::test {

WindowHarness::WindowHarness()
{
    QDir(dir_.path()).mkpath(QStringLiteral("temp"));
}

WindowOptions WindowHarness::options()
{
    WindowOptions o;
    o.programFolder = dir_.path();
    o.secretStoreTimeoutMs = 3000;
    o.chooseFile = [this](QFileDialog&) {
        ++dialogsShown;
        return nextFile;
    };
    o.answerBox = [this](QMessageBox& box) {
        boxes.push_back({box.icon(), box.windowTitle(), box.text(), box.geometry()});
        if (boxAnswers.empty())
            return true;
        const bool ok = boxAnswers.front();
        boxAnswers.pop_front();
        return ok;
    };
    return o;
}

std::unique_ptr<TForm1> WindowHarness::open(WindowOptions opts)
{
    auto w = std::make_unique<TForm1>(std::move(opts));
    w->show();
    (void)QTest::qWaitForWindowExposed(w.get(), 5000);
    return w;
}

bool WindowHarness::waitIdle(TForm1& w, int timeoutMs)
{
    return QTest::qWaitFor([&] { return !w.isBusy(); }, timeoutMs);
}

bool WindowHarness::waitSaved(TForm1& w, int timeoutMs)
{
    return QTest::qWaitFor([&] { return !w.savingPassword(); }, timeoutMs);
}

bool WindowHarness::load(TForm1& w, const QString& path)
{
    nextFile = path;
    QTest::mouseClick(w.LoadxISOButton, Qt::LeftButton);
    return waitIdle(w);
}

bool WindowHarness::extract(TForm1& w, int timeoutMs)
{
    QTest::mouseClick(w.ExtractButton, Qt::LeftButton);
    return waitIdle(w, timeoutMs);
}

FtpServer::FtpServer()
{
    port_ = server_.start(QStringLiteral("tests/support/pyftpd.py"),
                          {QStringLiteral("--root"), root_.path(), QStringLiteral("--user"), kUser,
                           QStringLiteral("--password"), kPassword});
}

QString tipText(const QString& tooltip)
{
    if (!Qt::mightBeRichText(tooltip))
        return tooltip;
    QTextDocument doc;
    doc.setHtml(tooltip);
    return doc.toPlainText();
}

QByteArray iniLine(const QString& path, const QByteArray& key)
{
    for (const QByteArray& raw : readAll(path).split('\n')) {
        if (raw.startsWith(key + '='))
            return raw.trimmed();
    }
    return {};
}

} // namespace zivu::test
