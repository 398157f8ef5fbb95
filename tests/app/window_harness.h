// SPDX-License-Identifier: MIT
#pragma once

#include "app/main_window.h"
#include "tests/support/script_server.h"

#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <deque>
#include <memory>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTimer;

namespace zivu::test {

// The window's controls, found by their object names as a user's tools would see them.
// A control that is not there fails the test that asked for it.
struct Controls {
    explicit Controls(const TForm1& w);

    SkinFrame* suiForm1;
    Bevel* Bevel1;
    Bevel* Bevel2;
    Bevel* Bevel4;
    Bevel* Bevel5;
    QPushButton* LoadxISOButton;
    QPushButton* SaveButton;
    QPushButton* AbortButton;
    QPushButton* ExtractButton;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label8;
    QLabel* Label9;
    QLabel* Label10;
    QLabel* Label11;
    QLabel* Label12;
    QLabel* Label13;
    QLabel* Label14;
    QLabel* Label15;
    QLabel* Label16;
    QLabel* Label18;
    QLabel* xISOFilenameLabel;
    QLabel* HeaderIDLabel;
    QLabel* TailIDLabel;
    QLabel* NumFilesLabel;
    QLabel* NumFoldersLabel;
    QLabel* xISOSizeLabel;
    QLabel* XBETitleLabel;
    QLabel* ElapsedLabel;
    QLabel* AvSpeedLabel;
    QCheckBox* RenXBECheckBox;
    QLineEdit* RenXBEEdit;
    QGroupBox* RadioGroup;
    QRadioButton* RadioGroupItems[2];
    QButtonGroup* RadioGroupButtons;
    QLineEdit* XboxIPEdit;
    QLineEdit* PartEdit;
    QLineEdit* LoginEdit;
    QLineEdit* XboxDirEdit;
    QLineEdit* PassEdit;
    KbProgressBar* ProgressBar1;
    KbProgressBar* ProgressBar2;
    KbProgressBar* ProgressBar3;
    QStatusBar* StatusBar1;
    QLabel* StatusPanels[2];
    QFileDialog* OpenDialog1;
    QTimer* Timer1;
};

// Looked up at each call, so a test holds nothing of a window that has gone.
inline Controls ui(const TForm1& w)
{
    return Controls(w);
}

// One message box as the user would have seen it.
struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QRect geometry; // where it was placed to show
};

// A throw-away program folder (with its temp folder), the boxes the window showed and the
// files its open dialog was asked for.
class WindowHarness {
public:
    WindowHarness();

    QString folder() const { return dir_.path(); }
    QString file(const QString& name) const { return QDir(dir_.path()).filePath(name); }
    QString tempFolder() const { return file(QStringLiteral("temp")); }

    // Answers for the next boxes, in order; true (OK) once they run out.
    std::deque<bool> boxAnswers;
    std::vector<SeenBox> boxes;
    // What the open dialog yields; empty is a cancel.
    QString nextFile;
    int dialogsShown = 0;

    WindowOptions options();
    // A window on the folder, shown on the offscreen screen.
    std::unique_ptr<TForm1> open(WindowOptions opts);
    std::unique_ptr<TForm1> open() { return open(options()); }

    // Loads path through the Load button and waits for the scan; false on a time-out.
    bool load(TForm1& w, const QString& path);
    // Clicks Extract and waits for the run to end; false on a time-out.
    bool extract(TForm1& w, int timeoutMs = 30000);
    static bool waitIdle(TForm1& w, int timeoutMs = 30000);
    // Waits until Save's password has reached the store or been given up; false on a time-out.
    static bool waitSaved(TForm1& w, int timeoutMs = 30000);

private:
    QTemporaryDir dir_;
};

// The trimmed line of the file that sets key, empty when none does.
QByteArray iniLine(const QString& path, const QByteArray& key);

// What a tooltip reads as on screen (tooltips render markup).
QString tipText(const QString& tooltip);

// pyftpdlib on 127.0.0.1 serving a fresh folder.
class FtpServer {
public:
    FtpServer();
    quint16 port() const { return port_; }
    QString root() const { return root_.path(); }
    static inline const QString kUser = QStringLiteral("xbox");
    static inline const QString kPassword = QStringLiteral("s3cret pass");

private:
    QTemporaryDir root_;
    ScriptServer server_;
    quint16 port_ = 0;
};

} // namespace zivu::test
