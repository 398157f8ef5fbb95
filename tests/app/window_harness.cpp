// SPDX-License-Identifier: MIT
#include "tests/app/window_harness.h"

#include "app/bevel.h"
#include "app/skin_frame.h"
#include "tests/support/test_support.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <stdexcept>

namespace zivu::test {

namespace {

template <typename T>
T* named(const QObject& in, const QString& name, Qt::FindChildOptions how = Qt::FindChildrenRecursively)
{
    T* found = in.findChild<T*>(name, how);
    if (!found)
        throw std::runtime_error("the window has no control named " + name.toStdString());
    return found;
}

} // namespace

Controls::Controls(const TForm1& w)
{
    suiForm1 = named<SkinFrame>(w, QStringLiteral("suiForm1"), Qt::FindDirectChildrenOnly);
    OpenDialog1 = named<QFileDialog>(w, QStringLiteral("OpenDialog1"), Qt::FindDirectChildrenOnly);
    Timer1 = named<QTimer>(w, QStringLiteral("Timer1"), Qt::FindDirectChildrenOnly);
    const QObject& f = *suiForm1;
    const auto name = [](const char* n) { return QString::fromLatin1(n); };
    for (auto [to, n] : {std::pair{&Bevel1, "Bevel1"}, {&Bevel2, "Bevel2"}, {&Bevel4, "Bevel4"}, {&Bevel5, "Bevel5"}})
        *to = named<Bevel>(f, name(n));
    for (auto [to, n] : {std::pair{&LoadxISOButton, "LoadxISOButton"},
                         {&SaveButton, "SaveButton"},
                         {&AbortButton, "AbortButton"},
                         {&ExtractButton, "ExtractButton"}})
        *to = named<QPushButton>(f, name(n));
    for (auto [to, n] : {std::pair{&Label1, "Label1"},
                         {&Label2, "Label2"},
                         {&Label3, "Label3"},
                         {&Label4, "Label4"},
                         {&Label5, "Label5"},
                         {&Label6, "Label6"},
                         {&Label7, "Label7"},
                         {&Label8, "Label8"},
                         {&Label9, "Label9"},
                         {&Label10, "Label10"},
                         {&Label11, "Label11"},
                         {&Label12, "Label12"},
                         {&Label13, "Label13"},
                         {&Label14, "Label14"},
                         {&Label15, "Label15"},
                         {&Label16, "Label16"},
                         {&Label18, "Label18"},
                         {&xISOFilenameLabel, "xISOFilenameLabel"},
                         {&HeaderIDLabel, "HeaderIDLabel"},
                         {&TailIDLabel, "TailIDLabel"},
                         {&NumFilesLabel, "NumFilesLabel"},
                         {&NumFoldersLabel, "NumFoldersLabel"},
                         {&xISOSizeLabel, "xISOSizeLabel"},
                         {&XBETitleLabel, "XBETitleLabel"},
                         {&ElapsedLabel, "ElapsedLabel"},
                         {&AvSpeedLabel, "AvSpeedLabel"},
                         {&StatusPanels[0], "StatusBar1Panel0"},
                         {&StatusPanels[1], "StatusBar1Panel1"}})
        *to = named<QLabel>(f, name(n));
    for (auto [to, n] : {std::pair{&RenXBEEdit, "RenXBEEdit"},
                         {&XboxIPEdit, "XboxIPEdit"},
                         {&PartEdit, "PartEdit"},
                         {&LoginEdit, "LoginEdit"},
                         {&XboxDirEdit, "XboxDirEdit"},
                         {&PassEdit, "PassEdit"}})
        *to = named<QLineEdit>(f, name(n));
    for (auto [to, n] :
         {std::pair{&ProgressBar1, "ProgressBar1"}, {&ProgressBar2, "ProgressBar2"}, {&ProgressBar3, "ProgressBar3"}})
        *to = named<KbProgressBar>(f, name(n));
    RenXBECheckBox = named<QCheckBox>(f, name("RenXBECheckBox"));
    RadioGroup = named<QGroupBox>(f, name("RadioGroup"));
    RadioGroupButtons = named<QButtonGroup>(f, name("RadioGroupButtons"));
    RadioGroupItems[0] = named<QRadioButton>(f, name("RadioGroupItem0"));
    RadioGroupItems[1] = named<QRadioButton>(f, name("RadioGroupItem1"));
    StatusBar1 = named<QStatusBar>(f, name("StatusBar1"));
}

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
    QTest::mouseClick(ui(w).LoadxISOButton, Qt::LeftButton);
    return waitIdle(w);
}

bool WindowHarness::extract(TForm1& w, int timeoutMs)
{
    QTest::mouseClick(ui(w).ExtractButton, Qt::LeftButton);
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
